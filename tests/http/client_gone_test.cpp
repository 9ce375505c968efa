// Context::clientGone on a real connection: what a handler learns about a
// client that closes, resets or stays while the handler runs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/engine.hpp"
#include "http/server.hpp"
#include "support.hpp"

namespace quillmesh::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ClientGoneTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so io, declared first, outlives the guard, the engine
  // and the server that refer to it.
  asio::io_context io;
  // Keeps io.run() from returning while no connection gives it work; TearDown releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner;
  Engine engine{EngineOptions{Mode::Test, {}}};
  std::unique_ptr<Server> server;
  // 0: the handler has not finished; 1: it saw the client gone; 2: it did not.
  std::atomic<int> verdict{0};

  void SetUp() override {
    // Watches for up to 400 ms, asking from another thread as a worker pool would.
    engine.GET("/watch", [this](Context& c) -> asio::awaitable<void> {
      const auto until = Clock::now() + 400ms;
      bool gone = false;
      while (!gone && Clock::now() < until) {
        // The join makes the handler wait for the answer, so the plain bool needs no atomic. It
        // also holds up the thread running this coroutine, so the answer has to come without that
        // thread's help.
        std::thread([&] { gone = c.clientGone(); }).join();
        // The 5 ms wait suspends the handler and lets the loop do other work between two
        // questions.
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      // Stored before the answer is written, so a client that has read the answer finds the
      // verdict already set.
      verdict = gone ? 1 : 2;
      c.write(200, "text/plain; charset=utf-8", gone ? "gone" : "here");
    }, "watch");
    engine.GET("/echo", [](Context& c) -> asio::awaitable<void> {
      c.write(200, "text/plain; charset=utf-8", "echo");
      co_return;
    }, "echo");
    ServerSettings s;
    // Port 0 lets the system pick a free port; the tests read it back with server->port().
    s.addr = "127.0.0.1:0";
    server = std::make_unique<Server>(io, engine, s);
    ASSERT_TRUE(server->listen().has_value());
    server->start();
    runner = std::thread([this] { io.run(); });
  }

  // The shutdown comes first, while the runner still drives the loop. Then the guard goes, the
  // loop stops and the thread is joined, because destroying a joinable std::thread ends the
  // process.
  void TearDown() override {
    (void)server->shutdown(1s);
    work.reset();
    io.stop();
    runner.join();
  }

  // Polls for up to 300 x 10 ms = 3 s, well beyond the handler's 400 ms watch. A result of 0 means
  // the handler did not finish in that time.
  int awaitVerdict() {
    for (int i = 0; i < 300 && verdict.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    return verdict.load();
  }
};

constexpr std::string_view kWatch = "GET /watch HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(ClientGoneTest, ClosedOrResetClientsAreSeenGone) {
  struct Case {
    const char* name;
    bool reset;  // an abortive close (RST) instead of an orderly one (FIN)
  };
  for (const Case c : {Case{"closed", false}, Case{"reset", true}}) {
    // Both cases share the fixture's server, so the verdict of the previous one must be cleared
    // first.
    verdict = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server->port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::send(fd, kWatch.data(), kWatch.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kWatch.size()));
    // 50 ms of the 400 ms watch pass before the close, which leaves about 350 ms for the handler
    // to notice it.
    std::this_thread::sleep_for(50ms);  // the handler is running
    if (c.reset) {
      // Lingering switched on with a time of zero makes close() drop the connection with a RST.
      const linger abortive{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(fd);
    EXPECT_EQ(awaitVerdict(), 1) << c.name;
  }
}

TEST_F(ClientGoneTest, AClientThatStaysOrPipelinesIsNotGone) {
  struct Case {
    const char* name;
    std::string after;  // sent right behind the watched request
  };
  const Case cases[] = {
      {"waits quietly", ""},
      {"pipelines the next request", "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const auto& c : cases) {
    verdict = 0;
    testing::Client client(server->port(), 5s);
    // The second request arrives in the same send and waits unread while /watch runs. Those
    // waiting bytes must not be taken for a closed connection, nor be used up by the check.
    ASSERT_TRUE(client.send(std::string(kWatch) + c.after));
    auto r = client.readResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->body, "here") << c.name;
    if (!c.after.empty()) {
      auto next = client.readResponse();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->body, "echo") << c.name << ": the peeked request is still read";
    }
  }
}

}  // namespace
}  // namespace quillmesh::http
