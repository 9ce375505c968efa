#include "websocket/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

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
