// HandleWS with fake services, so that failing lookups can be arranged; the
// connection it takes over is one end of a loopback pair.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "http/hijack.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "signalling/hubs.hpp"

namespace asio = boost::asio;
namespace base = quillmesh::base;
namespace http = quillmesh::http;
namespace room = quillmesh::usecase::room;
namespace user = quillmesh::usecase::user;
namespace ctl = quillmesh::interfaces::rest::controllers;
using asio::ip::tcp;

namespace {

// The one room of these tests: route parameter, part of the expected join broadcast and key of the
// hub lookup, so all three must keep the same spelling.
constexpr const char* kRoom = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Answers Validate from a field that a test may overwrite before the handler starts; by default
// the room exists. The other calls fail.
struct FakeRooms : room::Contract {
  base::Result<room::ValidateResult> validate = room::ValidateResult{true, std::nullopt};
  base::Result<room::CreateResult> Create(const room::CreateParams&) override { return base::fail("unused"); }
  base::Result<room::ListMyResult> ListMy(const room::ListMyParams&) override { return base::fail("unused"); }
  base::Result<room::ValidateResult> Validate(const room::ValidateParams&) override { return validate; }
};

struct FakeUsers : user::Contract {
  base::Result<user::MeResult> me = user::MeResult{"u1", "alice", std::nullopt};
  base::Result<user::RegisterResult> Register(const user::RegisterParams&) override { return base::fail("unused"); }
  base::Result<user::LoginResult> Login(const user::LoginParams&) override { return base::fail("unused"); }
  base::Result<user::MeResult> GetCurrentUser(std::string_view) override { return me; }
};

// Hands its connection out by move, so a second call gives null. A pointer still set after the
// handler has ended shows that the connection was left with the HTTP side.
struct FakeTransport : http::Transport {
  std::unique_ptr<http::Hijacked> taken;
  std::unique_ptr<http::Hijacked> hijack() override { return std::move(taken); }
};

// Members are destroyed in reverse order of declaration: the controllers go before the services,
// pool and hubs they were built from, and the sockets go before the io_context they belong to.
// Keep that order when adding fields.
class HandleWSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = quillmesh::jwt::DefaultJWTOptions();
    opts.BlacklistCleanInterval = std::chrono::nanoseconds(0);
    auto tm = quillmesh::jwt::NewTokenManager("Handler-Test-Secret-0123456789abcdef", &opts);
    ASSERT_TRUE(tm);
    tokens_ = std::move(*tm);
    controllers_ = std::make_unique<ctl::Controllers>(users_, rooms_, *tokens_, pool_, hubs_);

    // Port 0 lets the system pick a free port. The connect completes in the listen backlog, so one
    // thread can connect first and accept afterwards without blocking.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_ = std::make_unique<tcp::socket>(io_);
    client_->connect(acceptor.local_endpoint());
    tcp::socket server(asio::make_strand(io_));
    acceptor.accept(server);
    transport_.taken.reset(new http::Hijacked{std::move(server)});

    req_.method = "GET";
    // The key is the sample from RFC 6455; kUpgrade holds the accept value that belongs to it, so
    // the two must change together.
    req_.headers = {{"Connection", "Upgrade"},
                    {"Upgrade", "websocket"},
                    {"Sec-WebSocket-Version", "13"},
                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    ctx_ = std::make_unique<http::Context>(req_, &transport_);
    ctx_->setParams({{"roomId", kRoom}});
    ctx_->set("user_id", std::string("u1"));
  }

  // Only tests that called start() have a thread to end. Closing the client should make the
  // handler return, which is given 500 waits of 10 ms. The io_context is stopped before the join,
  // so a handler that hangs fails the expectation instead of blocking the run.
  void TearDown() override {
    if (runner_.joinable()) {
      boost::system::error_code ec;
      client_->close(ec);
      for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(done_) << "the handler must return once the peer is gone";
      io_.stop();
      runner_.join();
    }
    pool_.join();
  }

  // Runs the handler on the connection's strand in the background.
  void start() {
    // Spawned before the thread starts, because run() returns at once when it finds no work. The
    // flag is atomic: it is set on that thread and read by the test.
    asio::co_spawn(asio::make_strand(io_), controllers_->HandleWS(*ctx_), [this](std::exception_ptr) { done_ = true; });
    runner_ = std::thread([this] { io_.run(); });
  }
  // Runs the handler to completion when it answers without upgrading.
  void runToEnd() {
    asio::co_spawn(io_, controllers_->HandleWS(*ctx_), [this](std::exception_ptr) { done_ = true; });
    // Returns as soon as the work runs out; the five seconds are only a ceiling for a handler that
    // hangs.
    io_.run_for(std::chrono::seconds(5));
  }

  // Polls the raw descriptor, so the wait is bounded to 3 seconds without needing the io_context.
  // An empty string means timeout, error or a closed peer alike.
  std::string readSome() {
    pollfd p{client_->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return {};
    char buf[4096];
    const ssize_t n = ::recv(client_->native_handle(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // May return more than n bytes, since each read takes whatever has arrived, or fewer once a read
  // comes back empty. Callers compare the whole result, so surplus bytes show up as well.
  std::string readUntil(std::size_t n) {
    std::string got;
    while (got.size() < n) {
      std::string more = readSome();
      if (more.empty()) break;
      got += more;
    }
    return got;
  }

  FakeRooms rooms_;
  FakeUsers users_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  quillmesh::signalling::Hubs hubs_;
  std::unique_ptr<quillmesh::jwt::TokenManager> tokens_;
  std::unique_ptr<ctl::Controllers> controllers_;
  FakeTransport transport_;
  std::unique_ptr<tcp::socket> client_;
  http::Request req_;
  std::unique_ptr<http::Context> ctx_;
  std::thread runner_;
  std::atomic<bool> done_{false};
};

const std::string kUpgrade =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

}  // namespace

// A lookup that fails is not a refusal: the upgrade goes ahead and the member joins with an empty
// name. Contrast the next test, where the lookup succeeds and says the room does not exist.
TEST_F(HandleWSTest, FailedLookupsStillUpgradeAndJoinWithoutAName) {
  rooms_.validate = base::fail("database is locked");
  users_.me = base::fail("database is locked");
  start();
  EXPECT_EQ(readUntil(kUpgrade.size()), kUpgrade);
  // A masked client text frame: 0x81 is final plus text, 0x8f is the mask bit plus length 15, and
  // a mask of four zero bytes leaves the payload as written. The length 2 + 4 + 15 = 21 is passed
  // because the literal contains zero bytes.
  const std::string join("\x81\x8f\0\0\0\0{\"type\":\"join\"}", 21);
  asio::write(*client_, asio::buffer(join));
  const std::string want = std::string(R"({"type":"join","room_id":")") + kRoom +
                           R"(","user_id":"u1","data":{"username":"","participants":[{"user_id":"u1","username":""}]}})";
  const std::string frame = readUntil(4 + want.size());
  ASSERT_GE(frame.size(), 4u);
  // 0x7e announces a 16-bit length. The payload is 150 bytes, so the high byte is 0 and the low
  // byte carries it all; this check works for payloads of 126 to 255 bytes.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x81\x7e\x00", 3) + static_cast<char>(want.size()));
  EXPECT_EQ(frame.substr(4), want);
  EXPECT_EQ(hubs_.getHub(kRoom)->size(), 1u);
}

TEST_F(HandleWSTest, MissingRoomIsRefusedBeforeTheHandshakeIsLookedAt) {
  rooms_.validate = room::ValidateResult{false, std::nullopt};
  // Without these headers the handshake could not succeed either, so a 404 shows that the room is
  // checked first.
  req_.headers.clear();
  runToEnd();
  EXPECT_TRUE(done_);
  EXPECT_EQ(ctx_->status(), 404);
  EXPECT_EQ(ctx_->response().body,
            R"({"code":"NOT_FOUND","error":{"code":"NOT_FOUND","message":"房间不存在"},"success":false})");
  EXPECT_NE(transport_.taken, nullptr);  // not taken over
}

TEST_F(HandleWSTest, AdmissionOrder) {
  struct Case {
    const char* roomId;
    const char* userId;
    int status;
    const char* code;
  };
  // The first case breaks both rules and gets 400, so the id is checked before the user. The id in
  // braces passes the id check and falls through to 401, while the one in parentheses does not.
  const std::vector<Case> cases = {
      {"nope", "", 400, "INVALID_ROOM_ID"},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", "u1", 400, "INVALID_ROOM_ID"},
      {kRoom, "", 401, "UNAUTHORIZED"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "", 401, "UNAUTHORIZED"},
  };
  for (const auto& c : cases) {
    http::Context ctx(req_, &transport_);
    ctx.setParams({{"roomId", c.roomId}});
    ctx.set("user_id", std::string(c.userId));
    bool finished = false;
    asio::co_spawn(io_, controllers_->HandleWS(ctx), [&](std::exception_ptr) { finished = true; });
    // The io_context counts as stopped once it has run out of work. Without the restart, the
    // second case would return at once with its coroutine unfinished.
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(finished);
    EXPECT_EQ(ctx.status(), c.status) << c.roomId;
    EXPECT_NE(ctx.response().body.find(std::string(R"({"code":")") + c.code), std::string::npos) << ctx.response().body;
  }
}

TEST_F(HandleWSTest, RoomHubIsFreedWhenItsLastSessionEnds) {
  start();
  EXPECT_EQ(readUntil(kUpgrade.size()), kUpgrade);
  const std::string join("\x81\x8f\0\0\0\0{\"type\":\"join\"}", 21);
  asio::write(*client_, asio::buffer(join));
  EXPECT_FALSE(readSome().empty());  // the join broadcast: the member is in
  EXPECT_EQ(hubs_.size(), 1u);
  boost::system::error_code ec;
  client_->close(ec);
  // The session ends on the runner thread some time after the close, so the count is polled for up
  // to 3 seconds.
  for (int i = 0; i < 300 && hubs_.size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hubs_.size(), 0u);
}
