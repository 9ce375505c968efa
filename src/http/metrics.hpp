#pragma once
// Requests counted by route pattern and status class, and timed by route
// pattern, as a middleware. Route patterns, never raw paths, name the series
// so ids in paths cannot multiply them; requests that match no route share
// the series of route "unmatched". Every series exists from bind() on, so
// counting is a relaxed atomic add into a series found by index.
#include <array>
#include <chrono>
#include <cstddef>
#include <vector>

#include "base/metrics.hpp"
#include "http/context.hpp"
#include "http/engine.hpp"

namespace quillmesh::http {

// quillmesh_http_requests_rejected_total{reason}: requests and connections
// turned away before their work, by reason: "busy" (a line of waiting work
// was full), "throttled" (a client limit), "connection_limit" (a peer
// already at its connection limit). Start-up thread only.
base::metrics::Counter& rejectedRequests(base::metrics::Registry& registry, std::string_view reason);

class RouteMetrics {
 public:
  // Start-up thread only.
  explicit RouteMetrics(base::metrics::Registry& registry);
  RouteMetrics(const RouteMetrics&) = delete;
  RouteMetrics& operator=(const RouteMetrics&) = delete;

  // Start-up thread only, once every route is registered and before serving:
  // creates the series of the engine's routes.
  void bind(const Engine& engine);

  // The middleware; any thread runs it. Install it ahead of every other
  // middleware, the recovery handler included, so that it sees the final
  // status of every request. The latency counts from the end of the
  // request's head when the server recorded it, as the access log does. An
  // upgraded connection counts as 1xx, its latency ending at the upgrade.
  Handler middleware();

 private:
  struct Series {
    std::array<base::metrics::Counter*, 5> byClass{};  // 1xx .. 5xx
    base::metrics::Histogram* duration = nullptr;
  };
  Series makeSeries(const std::string& route);
  void record(const Context& c, std::chrono::steady_clock::time_point started) const;

  base::metrics::Registry& registry_;
  std::vector<Series> routes_;  // by route index
  Series unmatched_;
};

}  // namespace quillmesh::http
