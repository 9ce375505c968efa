/*
 * Counts and times requests through series pointers looked up ahead of time. bind() builds one set
 * per route in the order engine.routes() lists them, and the middleware, once the rest of the
 * chain returns, lets record() pick a set by the context's route index. Those two orders must
 * agree, or requests land under another route's pattern.
 */
#include "http/metrics.hpp"

#include <algorithm>
#include <string>

namespace quillmesh::http {

namespace {

constexpr const char* kRequests = "quillmesh_http_requests_total";
constexpr const char* kRequestsHelp = "HTTP requests answered, by route pattern and status class.";
constexpr const char* kDuration = "quillmesh_http_request_duration_seconds";
constexpr const char* kDurationHelp = "Time from the end of a request's head to its answer, by route pattern.";
constexpr std::array<const char*, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

base::metrics::Counter& rejectedRequests(base::metrics::Registry& registry, std::string_view reason) {
  return registry.counter("quillmesh_http_requests_rejected_total",
                          "Requests and connections turned away before their work, by reason (busy: a line of "
                          "waiting work was full; throttled: a client limit; connection_limit: the peer's "
                          "connection limit).",
                          {{"reason", std::string(reason)}});
}

// makeSeries() reads registry_, so registry_ must stay declared before unmatched_.
RouteMetrics::RouteMetrics(base::metrics::Registry& registry)
    : registry_(registry), unmatched_(makeSeries("unmatched")) {}

RouteMetrics::Series RouteMetrics::makeSeries(const std::string& route) {
  Series s;
  // Slot i holds the class named by kClasses[i]; record() relies on that order.
  for (std::size_t i = 0; i < kClasses.size(); ++i)
    s.byClass[i] = &registry_.counter(kRequests, kRequestsHelp, {{"route", route}, {"status", kClasses[i]}});
  s.duration = &registry_.histogram(kDuration, kDurationHelp, base::metrics::latencyBuckets(), {{"route", route}});
  return s;
}

void RouteMetrics::bind(const Engine& engine) {
  routes_.clear();
  // Routes of one pattern under several methods share their series.
  for (const auto& info : engine.routes()) routes_.push_back(makeSeries(info.path));
}

void RouteMetrics::record(const Context& c, std::chrono::steady_clock::time_point started) const {
  const auto route = c.route();
  // An index past the end, as before bind(), also falls back to unmatched_.
  const Series& s = route && *route < routes_.size() ? routes_[*route] : unmatched_;
  const int status = c.hijacked() ? 101 : c.status();
  // 404 / 100 = 4 gives slot 3, "4xx"; the clamp keeps a status such as 0 or 700 inside the array.
  const auto cls = static_cast<std::size_t>(std::clamp(status / 100, 1, 5) - 1);
  s.byClass[cls]->inc();
  const auto& head = c.request().headComplete;
  const auto from = head == std::chrono::steady_clock::time_point{} ? started : head;
  s.duration->observe(std::chrono::steady_clock::now() - from);
}

Handler RouteMetrics::middleware() {
  // Captures this, so the object must outlive the handler. An exception leaving c.next() skips
  // record().
  return [this](Context& c) -> boost::asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    co_await c.next();
    record(c, started);
  };
}

}  // namespace quillmesh::http
