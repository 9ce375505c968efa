#include "websocket/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
namespace ws = quillmesh::websocket;
using asio::ip::tcp;

namespace {

std::string masked(int b0, std::string_view payload) {
  std::string f{static_cast<char>(b0), static_cast<char>(0x80 | payload.size())};
  f += std::string("\x01\x02\x03\x04", 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ (1 + i % 4)));
  return f;
}

// A server-side Connection with a reading task that records what it reads
// and a writing task that only flushes control frames.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer_ = std::make_unique<tcp::socket>(io_);
    peer_->connect(acceptor.local_endpoint());
    tcp::socket server(asio::make_strand(io_));
    acceptor.accept(server);
    conn_ = std::make_shared<ws::Connection>(std::move(server), 64);
    conn_->startReading(recorder_);
    conn_->startWriting();
  }
  void TearDown() override {
    conn_->closeQueue();
    conn_->close();
    run();
  }

  void run(int ms = 50) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(ms));
  }
  void send(std::string_view bytes) { asio::write(*peer_, asio::buffer(bytes)); }
  std::string received() {
    std::string got;
    char buf[512];
    pollfd p{peer_->native_handle(), POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::recv(peer_->native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Records what the reading side delivers.
  struct Recorder : ws::Connection::Listener {
    std::vector<std::string> messages;
    bool ended = false;
    void onMessage(std::string_view m) override { messages.emplace_back(m); }
    void onEnd() override { ended = true; }
  };

  asio::io_context io_;
  std::unique_ptr<tcp::socket> peer_;
  std::shared_ptr<ws::Connection> conn_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::vector<std::string>& messages_ = recorder_->messages;
  bool& ended_ = recorder_->ended;
};

}  // namespace

TEST_F(ConnectionTest, FramesSplitAcrossReadsAreAssembled) {
  const std::string frames = masked(0x81, "hello") + masked(0x01, "wor") + masked(0x80, "ld");
  for (char ch : frames) {
    send(std::string_view(&ch, 1));
    run(2);
  }
  run();
  EXPECT_EQ(messages_, (std::vector<std::string>{"hello", "world"}));
  EXPECT_FALSE(ended_);
}

TEST_F(ConnectionTest, PeerVanishingMidFrameEndsTheRead) {
  send(masked(0x81, "complete") + masked(0x81, "partial").substr(0, 5));
  run();
  peer_->close();
  run();
  EXPECT_EQ(messages_, std::vector<std::string>{"complete"});
  EXPECT_TRUE(ended_);
}

TEST_F(ConnectionTest, PingIsAnsweredAndCloseIsEchoed) {
  send(masked(0x89, "hb") + masked(0x8A, "ignored") + masked(0x81, "after"));
  run();
  EXPECT_EQ(received(), "\x8a\x02hb");
  EXPECT_EQ(messages_, std::vector<std::string>{"after"});
  send(masked(0x88, std::string("\x0f\xa0", 2) + "app reason"));  // 4000
  run();
  EXPECT_EQ(received(), std::string("\x88\x02\x0f\xa0", 4));
  EXPECT_TRUE(ended_);
}

TEST_F(ConnectionTest, TooBigAndBadFramesCloseWithTheirCode) {
  send(masked(0x81, std::string(65, 'x')).substr(0, 8));  // the limit here is 64
  run();
  EXPECT_EQ(received(), std::string("\x88\x02\x03\xf1", 4));
  EXPECT_TRUE(ended_);
}

TEST_F(ConnectionTest, NoDataFrameAfterACloseFrame) {
  send(masked(0x88, ""));
  run();
  EXPECT_EQ(received(), std::string("\x88\x00", 2));
  conn_->enqueue(std::make_shared<const std::string>("late"));
  run();
  EXPECT_EQ(received(), "");
  EXPECT_EQ(conn_->queued(), 0u);  // discarded
}

TEST_F(ConnectionTest, CloseFromAnotherThreadEndsAPendingRead) {
  run();
  std::thread([c = conn_] { c->close(); }).join();
  run();
  EXPECT_TRUE(ended_);
  char c;
  EXPECT_EQ(::recv(peer_->native_handle(), &c, 1, 0), 0);  // TCP closed, no close frame
}

namespace {

std::shared_ptr<const std::string> payloadOf(std::size_t n, char c = 'p') {
  return std::make_shared<const std::string>(n, c);
}

std::string numbered(int i) {
  std::string s(1, 'a');
  s.append(std::to_string(i));
  return s;
}

std::string backlogOf(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += masked(0x81, numbered(i));
  return out;
}

}  // namespace

TEST_F(ConnectionTest, QueueIsBoundedInBytesAsWellAsInMessages) {
  // Nothing runs the loop here, so nothing is written: everything stays held.
  const std::size_t mib = std::size_t{1} << 20;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(conn_->enqueue(payloadOf(mib))) << i;
  EXPECT_FALSE(conn_->enqueue(payloadOf(mib)));
  EXPECT_FALSE(conn_->enqueue(payloadOf(1)));  // exactly full
  EXPECT_EQ(conn_->queued(), 4u);
  EXPECT_EQ(conn_->heldBytes(), 4 * mib);

  // Dropping on close gives every byte back.
  conn_->close();
  run();
  EXPECT_EQ(conn_->queued(), 0u);
  EXPECT_EQ(conn_->heldBytes(), 0u);
}

TEST_F(ConnectionTest, OneMessageLargerThanTheByteBoundStillGoesOut) {
  const std::string big(ws::Connection::queueByteLimit + 1000, '<');
  EXPECT_TRUE(conn_->enqueue(std::make_shared<const std::string>(big)));
  EXPECT_FALSE(conn_->enqueue(payloadOf(10)));  // behind it, nothing more fits
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    pollfd p{peer_->native_handle(), POLLIN, 0};
    while (got.size() < big.size() + 10 && ::poll(&p, 1, 2000) > 0) {
      const ssize_t n = ::recv(peer_->native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  for (int i = 0; i < 250 && conn_->heldBytes() > 0; ++i) run(20);
  reader.join();
  ASSERT_EQ(got.size(), big.size() + 10);  // a 64-bit length header
  EXPECT_EQ(got.substr(10), big);
  EXPECT_EQ(conn_->heldBytes(), 0u);
  EXPECT_TRUE(conn_->enqueue(payloadOf(10)));  // room again once written
}

// A peer that never reads: what the connection holds stays near the bound
// however much is offered, and all of it is given back when the connection
// goes.
TEST_F(ConnectionTest, SlowReaderHoldsNoMoreThanTheBoundAndReleasesItOnClose) {
  const std::size_t offer = 6 * (std::size_t{1} << 20);  // a 1 MiB offer after escaping
  int accepted = 0;
  std::size_t mostHeld = 0;
  for (int i = 0; i < 40; ++i) {
    if (conn_->enqueue(payloadOf(offer, '<'))) ++accepted;
    run(5);
    mostHeld = std::max(mostHeld, conn_->heldBytes());
  }
  EXPECT_LE(mostHeld, offer);
  EXPECT_LT(accepted, 40);
  peer_->close();
  conn_->close();
  run();
  EXPECT_EQ(conn_->heldBytes(), 0u);
  EXPECT_EQ(conn_->queued(), 0u);
}

// Two connections served by one thread, the first with a long backlog of
// buffered messages: the second is served between batches of the first.
class SharedLoopTest : public ::testing::Test {
 protected:
  struct Log : ws::Connection::Listener {
    std::vector<std::string>* log;
    std::function<void(std::size_t)> onEach;
    bool ended = false;
    void onMessage(std::string_view m) override {
      log->emplace_back(m);
      if (onEach) onEach(log->size());
    }
    void onEnd() override { ended = true; }
  };
  struct Side {
    std::unique_ptr<tcp::socket> peer;
    std::shared_ptr<ws::Connection> conn;
    std::shared_ptr<Log> listener = std::make_shared<Log>();
  };

  Side open() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Side s;
    s.peer = std::make_unique<tcp::socket>(io_);
    s.peer->connect(acceptor.local_endpoint());
    tcp::socket server(io_);
    acceptor.accept(server);
    s.conn = std::make_shared<ws::Connection>(std::move(server));
    s.listener->log = &log_;
    s.conn->startReading(s.listener);
    s.conn->startWriting();
    return s;
  }
  void run(int ms = 50) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(ms));
  }
  void TearDown() override {
    for (Side* s : {&busy_, &quiet_}) {
      if (!s->conn) continue;
      s->conn->closeQueue();
      s->conn->close();
    }
    run();
  }

  asio::io_context io_;
  std::vector<std::string> log_;
  Side busy_, quiet_;
};

TEST_F(SharedLoopTest, BusyConnectionGivesTheThreadBackBetweenBatches) {
  busy_ = open();
  quiet_ = open();
  run();  // both wait for data
  const std::string backlog = backlogOf(500);
  // The quiet peer speaks while the busy one's backlog is being handed over.
  busy_.listener->onEach = [this](std::size_t n) {
    if (n == 1) asio::write(*quiet_.peer, asio::buffer(masked(0x81, "quiet")));
  };
  asio::write(*busy_.peer, asio::buffer(backlog));
  run(200);

  ASSERT_EQ(log_.size(), 501u);
  const auto quiet = std::find(log_.begin(), log_.end(), "quiet");
  ASSERT_NE(quiet, log_.end());
  EXPECT_LT(quiet - log_.begin(), 100) << "the quiet connection waited for most of the backlog";
  // The busy connection's messages all came, in order.
  log_.erase(quiet);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(log_[static_cast<std::size_t>(i)], numbered(i));
}

TEST_F(SharedLoopTest, BusyConnectionClosedOnOurSideStopsHandingOverItsBacklog) {
  busy_ = open();
  run();
  const std::string backlog = backlogOf(500);
  // Say a newer connection of the same user replaced this one.
  busy_.listener->onEach = [this](std::size_t n) {
    if (n == 1) busy_.conn->close();
  };
  asio::write(*busy_.peer, asio::buffer(backlog));
  run(200);
  EXPECT_TRUE(busy_.listener->ended);
  EXPECT_LT(log_.size(), 100u);
}

namespace {

struct Frame {
  int opcode = 0;
  std::string payload;
};

// The unmasked frames a server sends, in order; `rest` counts the bytes of a
// last frame that has not fully arrived.
std::vector<Frame> framesOf(std::string_view b, std::size_t& rest) {
  std::vector<Frame> out;
  for (;;) {
    rest = b.size();
    if (b.size() < 2) return out;
    std::size_t len = static_cast<unsigned char>(b[1]) & 0x7F;
    std::size_t head = 2;
    if (len == 126 || len == 127) {
      const std::size_t ext = len == 126 ? 2 : 8;
      if (b.size() < 2 + ext) return out;
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(b[2 + i]);
      head += ext;
    }
    if (b.size() < head + len) return out;
    out.push_back({static_cast<unsigned char>(b[0]) & 0x0F, std::string(b.substr(head, len))});
    b.remove_prefix(head + len);
  }
}

// Reads everything the peer gets until `until` holds or a second passes
// with nothing new.
std::string readUntil(tcp::socket& peer, const std::function<bool(const std::string&)>& until) {
  std::string got;
  char buf[65536];
  pollfd p{peer.native_handle(), POLLIN, 0};
  while (!until(got) && ::poll(&p, 1, 1000) > 0) {
    const ssize_t n = ::recv(peer.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

// Another thread writes the waiting frames itself while the connection's own
// loop stays asleep; the writer, never woken, is still there for the next
// message.
TEST_F(ConnectionTest, FramesFlushedFromAnotherThreadGoOutWholeAndInOrder) {
  run();  // the writer has found nothing and waits
  std::thread([c = conn_] {
    bool owes = false;
    int owed = 0;
    for (const char* m : {"one", "two", "three"}) {
      EXPECT_TRUE(c->enqueueHeld(std::make_shared<const std::string>(m), owes));
      owed += owes ? 1 : 0;
    }
    EXPECT_EQ(owed, 1) << "only the first wakes nobody and owes the flush";
    c->flushHere();
  }).join();
  EXPECT_EQ(received(), "\x81\x03one\x81\x03two\x81\x05three");  // the loop never ran
  EXPECT_EQ(conn_->heldBytes(), 0u);

  conn_->enqueue(std::make_shared<const std::string>("four"));
  run();
  EXPECT_EQ(received(), "\x81\x04" "four");
}

// A frame the socket takes only part of is finished by the writer before
// anything else, a pong included, and the bound counts its rest until then.
TEST_F(ConnectionTest, AFrameCutShortIsFinishedBeforeAnythingElse) {
  run();
  const std::string big(16 << 20, 'b');  // more than the socket buffers take at once
  bool owes = false;
  ASSERT_TRUE(conn_->enqueueHeld(std::make_shared<const std::string>(big), owes));
  ASSERT_TRUE(owes);
  conn_->flushHere();
  EXPECT_GT(conn_->heldBytes(), 0u);
  send(masked(0x89, "hi"));  // a ping while the frame is unfinished

  std::string got;
  std::thread reader([&] {
    got = readUntil(*peer_, [](const std::string& g) {
      std::size_t rest = 0;
      return framesOf(g, rest).size() >= 2 && rest == 0;
    });
  });
  for (int i = 0; i < 250 && conn_->heldBytes() > 0; ++i) run(20);
  run();
  reader.join();
  std::size_t rest = 0;
  const auto frames = framesOf(got, rest);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(rest, 0u);
  EXPECT_EQ(frames[0].opcode, 0x1);
  EXPECT_TRUE(frames[0].payload == big) << frames[0].payload.size() << " bytes";
  EXPECT_EQ(frames[1].opcode, 0xA);
  EXPECT_EQ(frames[1].payload, "hi");
  EXPECT_EQ(conn_->heldBytes(), 0u);
}

// Producers flushing from their own threads while the loop answers pings:
// the peer reads one clean stream of frames, every message whole, in order.
TEST_F(ConnectionTest, ThreadsFlushingThemselvesNeverCutIntoTheWritersFrames) {
  constexpr int kMessages = 3000;
  constexpr int kPings = 200;
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) run(10);
  });
  std::thread pinger([&] {
    for (int i = 0; i < kPings; ++i) send(masked(0x89, std::string("p").append(std::to_string(i))));
  });
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto m = std::make_shared<const std::string>(numbered(i) + std::string(static_cast<std::size_t>(i % 300), '.'));
      bool owes = false;
      // A full queue drops, as for any producer; try again until taken.
      while (!conn_->enqueueHeld(m, owes)) std::this_thread::yield();
      if (owes || i % 7 == 0) conn_->flushHere();
    }
    conn_->flushHere();
  });
  std::string got = readUntil(*peer_, [&](const std::string& g) {
    std::size_t rest = 0;
    const auto frames = framesOf(g, rest);
    return rest == 0 && !frames.empty() && frames.back().opcode == 0x1 &&
           frames.back().payload.starts_with(numbered(kMessages - 1));
  });
  producer.join();
  pinger.join();
  done = true;
  loop.join();

  std::size_t rest = 0;
  int next = 0, pongs = 0, lastPing = -1;
  for (const Frame& f : framesOf(got, rest)) {
    if (f.opcode == 0xA) {
      // A pong stuck behind data for a second is given up, so some may be
      // missing; those that came are whole and in order.
      ASSERT_EQ(f.payload[0], 'p');
      const int ping = std::stoi(f.payload.substr(1));
      EXPECT_GT(ping, lastPing);
      lastPing = ping;
      ++pongs;
      continue;
    }
    ASSERT_EQ(f.opcode, 0x1);
    ASSERT_EQ(f.payload.substr(0, f.payload.find('.')), numbered(next)) << "message " << next;
    ++next;
  }
  EXPECT_EQ(rest, 0u);
  EXPECT_EQ(next, kMessages);
  EXPECT_GT(pongs, 0);
}
