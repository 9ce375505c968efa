// The connection limit per peer address at accept, on the server alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/metrics.hpp"
#include "http/engine.hpp"
#include "http/peer_counts.hpp"
#include "http/server.hpp"
#include "support.hpp"

namespace quillmesh::http {
namespace {

namespace asio = boost::asio;
using testing::Client;

TEST(PeerLimit, ExtraConnectionsAreClosedUnlessThePeerIsExempt) {
  const struct {
    const char* name;
    std::size_t limit;
    std::function<bool(std::string_view)> unlimited;
    bool secondServed;
  } cases[] = {
      {"limited", 1, nullptr, false},
      {"other peers exempt", 1, [](std::string_view p) { return p != "127.0.0.1"; }, false},
      {"loopback exempt", 1, [](std::string_view p) { return p == "127.0.0.1"; }, true},
      {"no limit", 0, nullptr, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    Engine engine{EngineOptions{Mode::Test, {}}};
    engine.GET("/ping", [](Context& ctx) -> asio::awaitable<void> {
      ctx.write(200, "text/plain; charset=utf-8", "pong");
      co_return;
    }, "ping");
    base::metrics::Counter refused;
    ServerSettings s;
    s.addr = "127.0.0.1:0";
    s.maxConnsPerIP = c.limit;
    s.unlimitedPeer = c.unlimited;
    s.refusedConnections = &refused;
    Server server(io, engine, s);
    ASSERT_TRUE(server.listen()) << c.name;
    server.start();
    std::thread loop([&] { io.run(); });

    Client first(server.port());
    first.send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
    // The answer is awaited before the second client connects, so the first connection is surely
    // counted by then.
    EXPECT_TRUE(first.readResponse()) << c.name;
    Client second(server.port());
    second.send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto answer = second.readResponse();
    EXPECT_EQ(answer.has_value(), c.secondServed) << c.name;
    if (!c.secondServed) {
      bool closed = false;
      second.readUntilClose(&closed);
      EXPECT_TRUE(closed) << c.name << ": closed, not left waiting";
    }
    EXPECT_EQ(refused.value(), c.secondServed ? 0u : 1u) << c.name;

    (void)server.shutdown(std::chrono::seconds(1));
    // The shutdown above needs the loop thread running. After it the loop is stopped and joined,
    // so that no thread still runs io when the round's locals go.
    work.reset();
    io.stop();
    loop.join();
  }
}

// With a limit of 2, the first two addresses in 2001:db8:0:2 fill that /64, and
// 2001:db8:0:2:ffff::3, equal in its first 64 bits, is refused. The exempt address takes no place:
// after three admissions of it, ::2 and ::3 in the same /64 still get in and ::4 is refused.
TEST(PeerCounts, IPv6PeersCountPerSlash64) {
  auto counts = std::make_shared<PeerCounts>(2, [](std::string_view p) { return p == "2001:db8:0:1::1"; });
  const struct {
    const char* peer;
    bool admitted;
  } cases[] = {
      {"2001:db8:0:2::1", true},
      {"2001:db8:0:2::2", true},
      {"2001:db8:0:2:ffff::3", false},  // the /64 is at its limit
      {"2001:db8:0:3::1", true},
      {"2001:db8:0:1::1", true},  // exempt by its own address...
      {"2001:db8:0:1::1", true},
      {"2001:db8:0:1::1", true},
      {"2001:db8:0:1::2", true},  // ...which exempts no neighbour
      {"2001:db8:0:1::3", true},
      {"2001:db8:0:1::4", false},
      {"198.51.100.1", true},
      {"198.51.100.1", true},
      {"198.51.100.2", true},  // IPv4 counts per address
      {"198.51.100.1", false},
  };
  // A slot counts for as long as it is held. Dropping it at the end of its round would free the
  // place, and the limit would not be reached.
  std::vector<std::shared_ptr<void>> held;
  for (const auto& c : cases) {
    auto slot = counts->admit(c.peer);
    EXPECT_EQ(slot != nullptr, c.admitted) << c.peer;
    if (slot) held.push_back(std::move(slot));
  }
  held.clear();
  EXPECT_TRUE(counts->admit("2001:db8:0:2::5")) << "closed connections are uncounted";
}

}  // namespace
}  // namespace quillmesh::http
