#pragma once
// Runs blocking work (SQLite, Argon2id) on the blocking pool and resumes the
// awaiting coroutine on its own executor, so I/O threads never block.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmesh::http {

// A plain post there and back: no coroutine of its own on the pool. An
// exception thrown by f (the random source failing) resumes the caller by
// rethrowing it there.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> offload(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  using Box = std::optional<std::conditional_t<std::is_void_v<R>, int, R>>;
  Box box = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Box)>(
      [&pool](auto handler, F fn) {
        boost::asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
          std::exception_ptr failure;
          Box result;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace(0);
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*box);
}

}  // namespace quillmesh::http
