// Register and Login in front of the password pool, and the current user in
// front of the blocking pool: the bounded lines and the requests whose client
// has gone, with a user service that holds each call until the test lets it
// go.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/metrics.hpp"
#include "http/hijack.hpp"
#include "http/metrics.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "interfaces/rest/dto/responses/envelope.hpp"
#include "signalling/hubs.hpp"

namespace asio = boost::asio;
namespace base = quillmesh::base;
namespace http = quillmesh::http;
namespace room = quillmesh::usecase::room;
namespace user = quillmesh::usecase::user;
namespace ctl = quillmesh::interfaces::rest::controllers;
namespace resp = quillmesh::interfaces::rest::dto::responses;
using namespace std::chrono_literals;

namespace {

// Fills the room slot of the controllers' constructor; no test here starts a room endpoint.
struct FakeRooms : room::Contract {
  base::Result<room::CreateResult> Create(const room::CreateParams&) override { return base::fail("unused"); }
  base::Result<room::ListMyResult> ListMy(const room::ListMyParams&) override { return base::fail("unused"); }
  base::Result<room::ValidateResult> Validate(const room::ValidateParams&) override { return base::fail("unused"); }
};

// Every call counts itself, then waits until the gate opens.
struct GatedUsers : user::Contract {
  // Guards open. calls is atomic instead, because the test thread polls it while pool threads may
  // be held in pass().
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};

  void pass() {
    // Counted before the wait, so a test that sees the count rise knows the call is inside the
    // service and holding its pool thread.
    ++calls;
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
  void release() { setOpen(true); }
  void close() { setOpen(false); }
  void setOpen(bool value) {
    std::lock_guard lock(mu);
    open = value;
    cv.notify_all();
  }
  // The three fixed failures give each endpoint its own status once a call gets through: 403 here,
  // 401 for Login, 404 for GetCurrentUser.
  base::Result<user::RegisterResult> Register(const user::RegisterParams&) override {
    pass();
    return base::fail("USERNAME_EXISTS");
  }
  base::Result<user::LoginResult> Login(const user::LoginParams&) override {
    pass();
    return base::fail("INVALID_CREDENTIALS");
  }
  base::Result<user::MeResult> GetCurrentUser(std::string_view) override {
    pass();
    return base::fail("USER_NOT_FOUND");
  }
};

struct FakeTransport : http::Transport {
  std::atomic<bool> gone{false};
  std::unique_ptr<http::Hijacked> hijack() override { return nullptr; }
  bool clientGone() override { return gone; }
};

// One request in flight through a handler.
struct Call {
  // ctx is built from req and transport, so both must stay declared before it.
  http::Request req;
  FakeTransport transport;
  http::Context ctx{req, &transport};
  std::atomic<bool> done{false};

  // Polls for about five seconds (500 times 10 ms) and then reports false, so a stuck request
  // fails an assertion instead of hanging the test. Read the response in ctx only after done is
  // seen.
  bool awaitDone() {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
    return done;
  }
};

enum class Endpoint { Register, Login, Me };

class AuthHandlerTest : public ::testing::Test {
 protected:
  // Given for both bounds: with one thread per pool it leaves room for one running and one waiting
  // request, and a third is over the line.
  static constexpr std::size_t kLine = 2;

  void SetUp() override {
    auto opts = quillmesh::jwt::DefaultJWTOptions();
    opts.BlacklistCleanInterval = std::chrono::nanoseconds(0);
    tokens_ = std::move(quillmesh::jwt::NewTokenManager("Handler-Test-Secret-0123456789abcdef", &opts).value());
    controllers_ = std::make_unique<ctl::Controllers>(users_, rooms_, *tokens_, blocking_, hubs_, &passwords_,
                                                      std::vector<asio::io_context*>{}, kLine, kLine);
    controllers_->instrument(metrics_);
    // Started last, when the controllers and their metrics are in place. work_ keeps run() from
    // returning while no request is pending.
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The gate opens first, since a call still held would never finish. The handlers must be done
    // before work_ goes and the io thread is joined, because their completion runs on io_.
    users_.release();
    for (auto& c : calls_) EXPECT_TRUE(c->awaitDone());
    work_.reset();
    runner_.join();
    passwords_.join();
    blocking_.join();
  }

  Call& start(Endpoint e, bool clientGone = false) {
    // The Call sits behind a unique_ptr, so the returned reference and the one in the completion
    // lambda stay valid when calls_ grows.
    auto& c = *calls_.emplace_back(std::make_unique<Call>());
    c.req.method = e == Endpoint::Me ? "GET" : "POST";
    c.req.body = R"({"username":"alice","password":"passw0rd"})";
    c.ctx.set("user_id", std::string("0b7e3a4c-1d2f-4a5b-8c6d-7e8f9a0b1c2d"));
    // Set before co_spawn, after which the io thread may ask for it at once.
    c.transport.gone = clientGone;
    auto handler = e == Endpoint::Register ? controllers_->Register(c.ctx)
                   : e == Endpoint::Login  ? controllers_->Login(c.ctx)
                                           : controllers_->GetCurrentUser(c.ctx);
    // The exception is dropped but done is still set, so a handler that throws ends the wait and
    // is judged by its status.
    asio::co_spawn(io_, std::move(handler), [&c](std::exception_ptr) { c.done = true; });
    return c;
  }
  // Requests answered 503 SERVER_BUSY because the line was full.
  std::uint64_t rejectedBusy() { return http::rejectedRequests(metrics_, "busy").value(); }
  void awaitCalls(int n) {
    for (int i = 0; i < 500 && users_.calls < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(users_.calls.load(), n);
  }

  FakeRooms rooms_;
  GatedUsers users_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  asio::thread_pool blocking_{1};
  asio::thread_pool passwords_{1};
  quillmesh::signalling::Hubs hubs_;
  std::unique_ptr<quillmesh::jwt::TokenManager> tokens_;
  base::metrics::Registry metrics_;
  std::unique_ptr<ctl::Controllers> controllers_;
  std::thread runner_;
  std::vector<std::unique_ptr<Call>> calls_;
};

const std::string kBusyBody = resp::errorBody("SERVER_BUSY", "Server is busy, please retry shortly");

TEST_F(AuthHandlerTest, AFullLineIsAnsweredBusyAtOnce) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    int status;  // of the requests that got in
  };
  // Carried across the cases because the registry lives for the whole test: the count is expected
  // at 1, 2, then 3.
  std::uint64_t turnedAwayBefore = 0;
  for (const Case c : {Case{"register", Endpoint::Register, 403}, Case{"login", Endpoint::Login, 401},
                       Case{"me", Endpoint::Me, 404}}) {
    SCOPED_TRACE(c.name);
    // The previous round left the gate open.
    users_.close();
    users_.calls = 0;
    Call& hashing = start(c.endpoint);
    awaitCalls(1);
    Call& waiting = start(c.endpoint);  // queued behind it on the one-thread pool

    // The third request for a line of two. One io thread starts the handlers in the order given,
    // so waiting already has its place. This one must finish while the gate is still shut, without
    // a turn on the pool.
    Call& turnedAway = start(c.endpoint);
    ASSERT_TRUE(turnedAway.awaitDone());
    EXPECT_EQ(turnedAway.ctx.status(), 503);
    EXPECT_EQ(turnedAway.ctx.response().body, kBusyBody);
    ASSERT_NE(turnedAway.ctx.responseHeader("Retry-After"), nullptr);
    EXPECT_EQ(*turnedAway.ctx.responseHeader("Retry-After"), "2");
    EXPECT_EQ(users_.calls.load(), 1);
    EXPECT_EQ(rejectedBusy(), ++turnedAwayBefore);

    users_.release();
    ASSERT_TRUE(hashing.awaitDone() && waiting.awaitDone());
    EXPECT_EQ(hashing.ctx.status(), c.status);
    EXPECT_EQ(waiting.ctx.status(), c.status);
    EXPECT_EQ(users_.calls.load(), 2);

    // The places are free again.
    Call& later = start(c.endpoint);
    ASSERT_TRUE(later.awaitDone());
    EXPECT_EQ(later.ctx.status(), c.status);
  }
}

TEST_F(AuthHandlerTest, AClientGoneBeforeItsTurnIsDropped) {
  // Open from the start, so nothing queues behind a held call and a 503 here comes from the
  // missing client alone.
  users_.release();
  struct Case {
    const char* name;
    Endpoint endpoint;
    bool gone;
    int calls;
    int status;
  };
  const Case cases[] = {
      {"register, client here", Endpoint::Register, false, 1, 403},
      {"register, client gone", Endpoint::Register, true, 0, 503},
      {"login, client here", Endpoint::Login, false, 1, 401},
      {"login, client gone", Endpoint::Login, true, 0, 503},
      {"me, client here", Endpoint::Me, false, 1, 404},
      {"me, client gone", Endpoint::Me, true, 0, 503},
  };
  for (const auto& c : cases) {
    users_.calls = 0;
    Call& call = start(c.endpoint, c.gone);
    ASSERT_TRUE(call.awaitDone()) << c.name;
    EXPECT_EQ(users_.calls.load(), c.calls) << c.name;
    EXPECT_EQ(call.ctx.status(), c.status) << c.name;
    // A dropped request leaves one error in its context, while a service failure that was answered
    // leaves none.
    EXPECT_EQ(call.ctx.errors().size(), c.gone ? 1u : 0u) << c.name;
  }
  // Not turned away by a full line: nothing counted as busy.
  EXPECT_EQ(rejectedBusy(), 0u);
}

}  // namespace
