/*
 * Drives rooms, their registry and each member's send queue over real loopback sockets, and checks
 * the raw bytes that arrive at the remote end. connect() pairs a blocking remote socket with a
 * server-side Connection wrapped in a wsClient, startWriter() sets going what empties that
 * client's queue, and run() gives the io_context a bounded turn. A test therefore queues messages
 * or changes membership, calls run(), and only then drains or inspects the remote end. The two
 * multi-threaded tests use clients with a null connection and no writer, so they exercise
 * membership alone.
 */
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "signalling/hubs.hpp"
#include "websocket/connection.hpp"

namespace asio = boost::asio;
namespace ws = quillmesh::signalling;
using asio::ip::tcp;

namespace {

// Hub operations over real loopback connections; the io_context runs only
// when a test lets it.
class HubTest : public ::testing::Test {
 protected:
  struct Peer {
    std::shared_ptr<ws::wsClient> client;
    std::shared_ptr<quillmesh::websocket::Connection> conn;
    std::unique_ptr<tcp::socket> remote;  // the browser's end

    // What the browser received: bytes until EOF, or what came within 300 ms.
    std::string drain() {
      std::string got;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(remote->native_handle(), buf, sizeof buf, 0);
        // Both an orderly end (0) and the receive timeout (-1) stop the loop, so a drain of a
        // connection that stays open costs one 300 ms wait after the last byte.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      return got;
    }
    // True when the browser sees the TCP connection end.
    bool closed() {
      char c;
      // Peeking leaves the byte in place for a later drain(). Unread data makes this return 1 and
      // so report "not closed", hence tests drain first. On a quiet open connection the timeout
      // gives EAGAIN, which is also "not closed".
      const ssize_t n = ::recv(remote->native_handle(), &c, 1, MSG_PEEK);
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  };

  Peer connect(const std::string& userID, const std::string& username = "") {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Peer p;
    p.remote = std::make_unique<tcp::socket>(io_);
    // One thread can play both ends: the kernel completes this connect against the listening
    // socket's backlog, before accept() is called below.
    p.remote->connect(acceptor.local_endpoint());
    timeval tv{0, 300000};
    setsockopt(p.remote->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    tcp::socket server(asio::make_strand(io_));
    acceptor.accept(server);
    p.conn = std::make_shared<quillmesh::websocket::Connection>(std::move(server));
    p.client = std::make_shared<ws::wsClient>(userID, username, "R", p.conn);
    return p;
  }

  void startWriter(Peer& p) { ws::wsClient::writeLoop(p.client); }
  void run() {
    // A run_for() that runs out of work leaves the context stopped, and the next one would return
    // at once without running any handler; restart() clears that state.
    io_.restart();
    io_.run_for(std::chrono::milliseconds(50));
  }
  static ws::Message msg(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

  asio::io_context io_;
  ws::Hubs hubs_;
};

}  // namespace

TEST_F(HubTest, RegistryKeepsOneHubPerExactRoomIDWhileItIsHeld) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto a = hubs_.getHub(id);
  EXPECT_EQ(a, hubs_.getHub(id));
  // The same UUID in capitals is another key, since room ids are compared as they are written;
  // with both handles held the registry counts two hubs.
  auto upper = hubs_.getHub("0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_NE(a, upper);
  EXPECT_EQ(hubs_.size(), 2u);
  upper.reset();
  EXPECT_EQ(hubs_.size(), 1u);

  // The last holder gone, the hub is unlinked; the room then gets a new,
  // empty one.
  Peer p = connect("u1");
  a->addClient(p.client);
  EXPECT_EQ(a->removeClient(*p.client), ws::roomHub::Removal::Removed);
  EXPECT_EQ(a->size(), 0u);
  auto none = a->listParticipants();
  EXPECT_EQ(*ws::presenceMessage(ws::Presence::Leave, "R", "u1", "", none),
            R"({"type":"leave","room_id":"R","user_id":"u1","data":{"username":"","participants":[]}})");
  // A weak handle watches the hub without keeping it. That it expires on a.reset() shows that the
  // registry itself holds no owning reference.
  std::weak_ptr<ws::roomHub> old = a;
  a.reset();
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(hubs_.size(), 0u);
  EXPECT_EQ(hubs_.getHub(id)->size(), 0u);
}

TEST_F(HubTest, HandlesOutliveTheRegistry) {
  std::shared_ptr<ws::roomHub> kept;
  {
    ws::Hubs hubs;
    kept = hubs.getHub("R");
  }
  Peer p = connect("u");
  kept->addClient(p.client);
  EXPECT_EQ(kept->size(), 1u);
  kept.reset();  // lets go of the gone registry's hub without touching freed memory
}

// Sessions of a few rooms come and go on many threads at once. Whoever holds
// a handle must find its hub still registered: a join never lands in a hub
// that a newcomer to the room cannot see. When all have gone, no hub is left.
TEST_F(HubTest, ConcurrentJoinsAndLeavesNeverSplitARoom) {
  // Room choice is (i + t) % 3, so in round 0 threads 0, 3 and 6 meet in R1 and then each thread
  // moves on to the next room. Rooms thus keep emptying and refilling while other threads look
  // them up.
  constexpr int threads = 8, rounds = 20000;
  const std::vector<std::string> rooms = {"R1", "R2", "R3"};
  std::atomic<int> split{0}, unseen{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string user = std::to_string(t) + "u";
      for (int i = 0; i < rounds; ++i) {
        const std::string& room = rooms[static_cast<std::size_t>(i + t) % rooms.size()];
        auto mine = hubs_.getHub(room);
        auto client = std::make_shared<ws::wsClient>(user, user, room, nullptr);
        mine->addClient(client);
        // Looked up while mine is still held, so it must be the same hub, and the member just
        // added must be in its list.
        auto newcomer = hubs_.getHub(room);
        if (newcomer != mine) ++split;
        bool listed = false;
        for (const auto& m : newcomer->listParticipants()) listed = listed || m.UserID == user;
        if (!listed) ++unseen;
        // Released first so that mine, dropped at the end of the round after the member is
        // removed, may be the room's last handle, just as another thread asks for that room.
        newcomer.reset();
        mine->broadcast(msg("x"));
        mine->removeClient(*client);
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(split.load(), 0);
  EXPECT_EQ(unseen.load(), 0);
  EXPECT_EQ(hubs_.size(), 0u);
}

TEST_F(HubTest, FullQueueDropsForThatMemberOnly) {
  auto hub = hubs_.getHub("R");
  Peer a = connect("a", "alice"), b = connect("b", "bob");  // no writers: nothing drains
  hub->addClient(a.client);
  hub->addClient(b.client);
  // The queue takes 16 messages. With no writer to empty it, the 17th is refused and the count
  // stays at 16.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(a.client->trySend(msg("m"))) << i;
  EXPECT_FALSE(a.client->trySend(msg("17th")));
  EXPECT_EQ(a.client->queued(), 16u);

  // The broadcast is lost for a, whose queue is full, yet still reaches b, whose count goes from 0
  // to 1.
  hub->broadcast(msg("everyone"));
  EXPECT_EQ(a.client->queued(), 16u);
  EXPECT_EQ(b.client->queued(), 1u);
  hub->sendTo("a", msg("to a"));
  hub->sendTo("nobody", msg("to nobody"));
  EXPECT_EQ(a.client->queued(), 16u);
  EXPECT_EQ(b.client->queued(), 1u);

  auto list = hub->listParticipants();
  ASSERT_EQ(list.size(), 2u);
  // The order of the list is not relied upon, so a is put first before the names are compared.
  if (list[0].UserID != "a") std::swap(list[0], list[1]);
  EXPECT_EQ(list[0].Username, "alice");
  EXPECT_EQ(list[1].UserID, "b");
  EXPECT_EQ(list[1].Username, "bob");
}

TEST_F(HubTest, WriterSendsOneFramePerMessageInOrder) {
  auto hub = hubs_.getHub("R");
  Peer a = connect("a");
  hub->addClient(a.client);
  startWriter(a);
  // Gives the writer a turn while the queue is empty, so the messages below have to reach a writer
  // that is already started.
  run();
  hub->sendTo("a", msg("hello"));
  hub->broadcast(msg(std::string(200, 'x')));
  run();
  // 0x81 is a final text frame. "hello" has its length, 5, in the second byte; 200 is above 125,
  // so 0x7e announces a 16-bit length, 0x00c8. The explicit 4 keeps the zero byte inside the
  // string.
  EXPECT_EQ(a.drain(), "\x81\x05hello" + std::string("\x81\x7e\x00\xc8", 4) + std::string(200, 'x'));
  a.client->closeSend();
  run();
  EXPECT_TRUE(a.closed());
}

TEST_F(HubTest, ReplacedConnectionIsClosedAsReplacedAndKeepsTheNewOneRegistered) {
  using Removal = ws::roomHub::Removal;
  auto hub = hubs_.getHub("R");
  Peer first = connect("u"), second = connect("u"), other = connect("v");
  startWriter(first);
  startWriter(second);
  hub->addClient(first.client);
  hub->addClient(other.client);
  // Same user id as first, so this takes over the entry for u instead of adding one: the room
  // holds u and v, two members. In the close frame below, 0x0a counts 10 bytes, two of status
  // (0x0fa1 is 4001) and eight of text.
  hub->addClient(second.client);
  run();
  EXPECT_EQ(first.drain(), std::string("\x88\x0a\x0f\xa1replaced", 12));  // close 4001 "replaced"
  EXPECT_TRUE(first.closed());
  EXPECT_FALSE(second.closed());
  EXPECT_EQ(hub->size(), 2u);
  hub->sendTo("u", msg("x"));
  run();
  EXPECT_EQ(second.drain(), "\x81\x01x");

  // The first session's teardown leaves the second connection's entry alone.
  EXPECT_EQ(hub->removeClient(*first.client), Removal::HeldByOther);
  EXPECT_EQ(hub->size(), 2u);
  EXPECT_EQ(hub->removeClient(*second.client), Removal::Removed);
  EXPECT_EQ(hub->size(), 1u);
  EXPECT_EQ(hub->listParticipants()[0].UserID, "v");
  // Removal looks at which client holds the entry, not only at the user id: another holder gives
  // HeldByOther, the holder itself Removed, and no entry at all Absent.
  EXPECT_EQ(hub->removeClient(*second.client), Removal::Absent);
}

// What the room hears when a session leaves: a leave unless the user is
// still here on another connection.
TEST_F(HubTest, LeaveIsAnnouncedUnlessAnotherConnectionHoldsTheUser) {
  auto hub = hubs_.getHub("R");
  Peer watcher = connect("w", "wat"), old = connect("u", "old"), now = connect("u", "new"), never = connect("n");
  startWriter(watcher);
  hub->addClient(watcher.client);
  hub->addClient(old.client);
  hub->addClient(now.client);
  run();
  // Discards anything the joins sent to the watcher, so that each row below sees only what its own
  // leave produced.
  watcher.drain();
  // The rows share one hub and must run in this order: the third removes u's entry, which the
  // fourth needs gone. The return value tells only whether an entry was removed; a leave can
  // return false and still be announced.
  const struct {
    const char* what;
    std::shared_ptr<ws::wsClient> client;
    bool removed, announced;
  } cases[] = {
      {"replaced connection", old.client, false, false},
      {"never joined", never.client, false, true},
      {"holder", now.client, true, true},
      {"holder again, after leaving", now.client, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub->leave(c.client), c.removed) << c.what;
    run();
    EXPECT_EQ(watcher.drain().find("\"type\":\"leave\"") != std::string::npos, c.announced) << c.what;
  }
}

// A reconnecting user's old session ends while its new one joins, in either
// order and on different threads: the user always ends up registered.
TEST_F(HubTest, OldTeardownRacingTheNewJoinNeverUnregistersTheUser) {
  constexpr int users = 4, rounds = 3000;
  auto hub = hubs_.getHub("R");
  std::atomic<int> unregistered{0};
  std::vector<std::thread> pool;
  for (int u = 0; u < users; ++u) {
    // The barrier also guards old, a plain shared_ptr: it is written before the first meeting,
    // read between the two, and written again only after the second.
    struct Pair {
      std::barrier<> sync{2};
      std::shared_ptr<ws::wsClient> old;
    };
    auto pair = std::make_shared<Pair>();
    const std::string user = "u" + std::to_string(u);
    pool.emplace_back([hub, pair, rounds] {  // the old session's teardown
      for (int i = 0; i < rounds; ++i) {
        pair->sync.arrive_and_wait();
        hub->leave(pair->old);
        pair->sync.arrive_and_wait();
      }
    });
    pool.emplace_back([hub, pair, user, rounds, &unregistered] {  // the new connection
      for (int i = 0; i < rounds; ++i) {
        pair->old = std::make_shared<ws::wsClient>(user, "old", "R", nullptr);
        hub->join(pair->old);
        auto fresh = std::make_shared<ws::wsClient>(user, "new" + std::to_string(i), "R", nullptr);
        pair->sync.arrive_and_wait();
        // Races with leave(pair->old). If the leave comes first, old is removed and fresh joins an
        // empty place; if the join comes first, fresh replaces old and the leave finds the entry
        // held by another client. Either way fresh must be listed.
        hub->join(fresh);
        pair->sync.arrive_and_wait();
        bool found = false;
        // The name carries the round number, so an entry left by old or by an earlier round does
        // not count as found.
        for (const auto& p : hub->listParticipants()) found = found || (p.UserID == user && p.Username == fresh->username);
        if (!found) ++unregistered;
        hub->leave(fresh);
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(unregistered.load(), 0);
  EXPECT_EQ(hub->size(), 0u);
}

TEST_F(HubTest, SecondJoinOfTheSameClientClosesItsOwnConnection) {
  auto hub = hubs_.getHub("R");
  Peer p = connect("u");
  startWriter(p);
  hub->addClient(p.client);
  // The client counts as its own replacement: it gets the 4001 close, but its entry stays.
  hub->addClient(p.client);
  run();
  EXPECT_EQ(p.drain(), std::string("\x88\x0a\x0f\xa1replaced", 12));
  EXPECT_TRUE(p.closed());
  EXPECT_EQ(hub->size(), 1u);  // registered until its session tears down
}

TEST_F(HubTest, WriterDiscardsAfterFailedWriteAndClosesOnlyWhenQueueCloses) {
  Peer p = connect("u");
  // The browser resets the connection, so our next write fails.
  linger lg{1, 0};
  // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
  // end.
  setsockopt(p.remote->native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  p.remote->close();
  run();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(p.client->trySend(msg(std::string(100000, 'z'))));
  startWriter(p);
  run();
  // The writer goes on taking messages after a failed write; otherwise the queue would fill up and
  // refuse further sends.
  EXPECT_EQ(p.client->queued(), 0u);
  bool open = false;
  // The state is read on the connection's own executor, so the answer is there only after the next
  // run(). open starts out false, so a handler that never ran would fail the check.
  asio::post(p.conn->executor(), [&] { open = p.conn->isOpen(); });
  run();
  EXPECT_TRUE(open);
  EXPECT_TRUE(p.client->trySend(msg("later")));
  run();
  EXPECT_EQ(p.client->queued(), 0u);
  p.client->closeSend();
  EXPECT_FALSE(p.client->trySend(msg("after close")));
  run();
  asio::post(p.conn->executor(), [&] { open = p.conn->isOpen(); });
  run();
  EXPECT_FALSE(open);
}

TEST_F(HubTest, WriterKeepsItsConnectionAliveUntilItEnds) {
  Peer p = connect("u");
  startWriter(p);
  run();
  EXPECT_TRUE(p.client->trySend(msg("last words")));
  // Closing the queue refuses new messages but keeps those already accepted: the frame below still
  // arrives, its length byte 0x0a being the 10 bytes of "last words".
  p.client->closeSend();
  std::weak_ptr<quillmesh::websocket::Connection> weak = p.conn;
  p.client.reset();  // the session is gone; only the writer holds the connection
  p.conn.reset();
  EXPECT_FALSE(weak.expired());
  run();
  EXPECT_EQ(p.drain(), "\x81\x0alast words");
  EXPECT_TRUE(p.closed());
  EXPECT_TRUE(weak.expired());
}
