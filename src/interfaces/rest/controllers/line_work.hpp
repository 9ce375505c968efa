#pragma once
// Work a request hands to a thread pool through a line of bounded length.
// Included by the handler files only: it brings Asio with it.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/line.hpp"
#include "base/metrics.hpp"
#include "http/blocking.hpp"
#include "http/context.hpp"
#include "interfaces/rest/controllers/common.hpp"
#include "interfaces/rest/controllers/controllers.hpp"

namespace quillmesh::interfaces::rest::controllers {

// Runs work on pool if line has room. Empty when the request was answered
// here instead: the line was full, or the client had gone by the time its
// turn came (so no work is spent on an answer nobody reads; `gone` goes to
// its access-log line).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> lineWork(http::Context& c, boost::asio::thread_pool& pool,
                                                                        base::Line& line, base::metrics::Counter* busy,
                                                                        std::string_view gone, F work) {
  using R = std::invoke_result_t<F>;
  const auto place = line.enter();
  if (!place) {
    count(busy);
    serverBusy(c);
    co_return std::nullopt;
  }
  auto result = co_await http::offload(pool, [&c, &work]() -> std::optional<R> {
    if (c.clientGone()) return std::nullopt;
    return work();
  });
  if (!result) {
    c.recordError(std::string(gone));
    serverBusy(c);
  }
  co_return result;
}

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> Controllers::databaseWork(http::Context& c, F work) {
  co_return co_await lineWork(c, blocking_, databaseLine_, instruments_.rejected[Instruments::RejectedBusy],
                              "client gone before its turn for the database", std::move(work));
}

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> Controllers::passwordWork(http::Context& c, F work) {
  co_return co_await lineWork(c, passwords_, passwordLine_, instruments_.rejected[Instruments::RejectedBusy],
                              "client gone before its password hash", [this, &work] {
                                // `hashing_` counts the requests whose hash is running.
                                struct Running {
                                  std::atomic<std::size_t>& n;
                                  explicit Running(std::atomic<std::size_t>& count) : n(count) {
                                    n.fetch_add(1, std::memory_order_relaxed);
                                  }
                                  ~Running() { n.fetch_sub(1, std::memory_order_relaxed); }
                                } running(hashing_);
                                return work();
                              });
}

}  // namespace quillmesh::interfaces::rest::controllers
