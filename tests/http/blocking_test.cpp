#include "http/blocking.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;

// Runs body as a coroutine on its own io_context until it finishes, then
// joins the pool before the io_context goes: a pool thread may still be
// inside its post() back to the loop after the loop has run out of work.
template <class Body>
void runOnLoop(asio::thread_pool& pool, Body body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  pool.join();
  if (failure) std::rethrow_exception(failure);
}

TEST(Offload, RunsOnThePoolAndResumesOnTheCallersLoop) {
  asio::thread_pool pool(2);
  runOnLoop(pool, [&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    const auto worker = co_await quillmesh::http::offload(pool, [] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    int touched = 0;
    co_await quillmesh::http::offload(pool, [&] { touched = 7; });
    EXPECT_EQ(touched, 7);
  });
}

TEST(Offload, AFailureUnwindsIntoTheCaller) {
  asio::thread_pool pool(1);
  bool caught = false;
  runOnLoop(pool, [&]() -> asio::awaitable<void> {
    try {
      co_await quillmesh::http::offload(pool, []() -> int { throw std::runtime_error("random source failed"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "random source failed";
    }
  });
  EXPECT_TRUE(caught);
}

}  // namespace
