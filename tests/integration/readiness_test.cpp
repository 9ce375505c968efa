// GET /ready beside the liveness answers, and the drain of a stopping
// instance: what a balancer probing readiness sees, and what the signalling
// clients see, with a drain and without one.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/uuid.hpp"
#include "integration/app_fixture.hpp"
#include "integration/ws_client.hpp"
#include "support/redis_server.hpp"

using namespace testapp;
using namespace std::chrono_literals;

namespace {

constexpr const char* kReady = R"({"status":"ready"})";

std::string notReady(const char* reason) {
  return std::string(R"({"reason":")") + reason + R"(","status":"not ready"})";
}

// The value of one series in a scrape of the metrics listener.
std::optional<double> sample(unsigned short metricsPort, const std::string& series) {
  const std::string text = "\n" + request(metricsPort, "GET", "/metrics").body;
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + series.size() + 2));
}

// Asks /ready until it answers `body` (the database is asked about once a
// second, the bus reconnects every second); the last answer.
HttpResponse readyUntil(unsigned short port, const std::string& body) {
  HttpResponse r;
  for (int i = 0; i < 100; ++i) {
    r = request(port, "GET", "/ready");
    if (r.body == body) break;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

void expectLivenessUnchanged(unsigned short port) {
  const auto health = request(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"message":"服务运行正常","status":"ok"})");
  const auto ping = request(port, "GET", "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"message":"pong"})");
}

class Ready : public EngineApp {
 protected:
  void configure(quillmesh::app::AppConfig& cfg) override {
    EngineApp::configure(cfg);
    cfg.MetricsAddr = "127.0.0.1:0";
  }
};

}  // namespace

// Probed every second on every instance, the probe must cost the database
// next to nothing: however many probes, about one statement a second.
TEST_P(Ready, AnswersReadyAndAsksTheDatabaseAtMostAboutOnceASecond) {
  const auto r = get("/ready");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, kReady);
  expectLivenessUnchanged(port_);

  const std::string statements = "quillmesh_db_statement_duration_seconds_count";
  const double before = sample(app_->MetricsPort(), statements).value_or(-1);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(get("/ready").body, kReady);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double asked = sample(app_->MetricsPort(), statements).value_or(-1) - before;
  EXPECT_LE(asked, seconds + 1) << "30 probes in " << seconds << " s";
  EXPECT_EQ(sample(app_->MetricsPort(), "quillmesh_ready"), 1);
}

// A database that stops answering makes the instance unready within about
// a second, and ready again once it is back; liveness never changes.
TEST_P(Ready, DatabaseGoneIsNotReadyButStillAlive) {
  if (GetParam() != Engine::Postgres) GTEST_SKIP() << "a SQLite file cannot go away under its connection";
  ASSERT_EQ(get("/ready").body, kReady);
  server_->Stop();
  const auto down = readyUntil(port_, notReady("database"));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, notReady("database"));
  EXPECT_EQ(down.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(sample(app_->MetricsPort(), "quillmesh_ready"), 0);
  expectLivenessUnchanged(port_);

  ASSERT_TRUE(server_->Start());
  const auto up = readyUntil(port_, kReady);
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, kReady);
}

INSTANTIATE_TEST_SUITE_P(Engines, Ready, ::testing::Values(Engine::SQLite, Engine::Postgres), engineName);

namespace {

// An instance whose rooms live in a Redis of the test's own.
class ReadyOnBus : public App {
 protected:
  void SetUp() override {
    whyNot_ = redis_.Start();
    if (!whyNot_.empty()) GTEST_SKIP() << "Redis cases skipped: " << whyNot_;
    App::SetUp();
  }
  void TearDown() override {
    if (whyNot_.empty()) (void)redis_.Start();
    App::TearDown();
  }
  void configure(quillmesh::app::AppConfig& cfg) override {
    cfg.MetricsAddr = "127.0.0.1:0";
    cfg.BusURL = redis_.URL();
    cfg.InstanceID = "ready-" + std::to_string(getpid());
  }
  qm_test::RedisServer redis_;
  std::string whyNot_;
};

}  // namespace

TEST_F(ReadyOnBus, BusLostIsNotReadyUntilItIsBack) {
  EXPECT_EQ(get("/ready").body, kReady);
  EXPECT_EQ(sample(app_->MetricsPort(), "quillmesh_bus_connected"), 1);
  redis_.Kill();
  const auto down = readyUntil(port_, notReady("bus"));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, notReady("bus"));
  EXPECT_EQ(sample(app_->MetricsPort(), "quillmesh_bus_connected"), 0);
  EXPECT_EQ(sample(app_->MetricsPort(), "quillmesh_ready"), 0);
  expectLivenessUnchanged(port_);

  ASSERT_EQ(redis_.Start(), "");
  EXPECT_EQ(readyUntil(port_, kReady).body, kReady);
  EXPECT_EQ(sample(app_->MetricsPort(), "quillmesh_bus_connected"), 1);
}

namespace {

// One instance alone, with or without a drain delay; Stop runs on a thread
// of its own, as the signal's would.
class Drain : public App {
 protected:
  void configure(quillmesh::app::AppConfig& cfg) override {
    cfg.MetricsAddr = "127.0.0.1:0";
    cfg.DrainDelay = delay_;
  }
  // A signed-in member joined to a room of its own.
  std::unique_ptr<WsConn> member() {
    const auto who = signUp("member");
    auto ws = std::make_unique<WsConn>();
    const std::string head =
        ws->open(port_, "/api/ws/" + createRoom(who.token) + "?access_token=" + who.token, kHandshakeHeaders);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
    ws->text(R"({"type":"join"})");
    EXPECT_NE(ws->message(5000).find(R"("type":"join")"), std::string::npos);
    return ws;
  }
  // The first frame that is not a text message, or nullopt when the
  // connection ends (or stays silent) without one.
  static std::optional<Frame> nextControl(WsConn& ws, int timeoutMs) {
    for (auto f = ws.read(timeoutMs); f; f = ws.read(timeoutMs))
      if (f->opcode() != 1) return f;
    return std::nullopt;
  }

  std::chrono::milliseconds delay_{1500};
};

class NoDrain : public Drain {
 protected:
  NoDrain() { delay_ = 0ms; }
};

}  // namespace

// Behind a balancer: unready at once, serving normally for the delay, then
// the listener closes and every session is closed with 1012 so that its
// client comes back at once, elsewhere.
TEST_F(Drain, UnreadyAtOnceThenServesForTheDelayThenClosesSessionsWithServiceRestart) {
  auto ws = member();
  std::thread stopping([this] { EXPECT_TRUE(app_->Stop()); });
  const auto ready = readyUntil(port_, notReady("draining"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, notReady("draining"));
  EXPECT_EQ(sample(app_->MetricsPort(), "quillmesh_draining"), 1);
  EXPECT_EQ(sample(app_->MetricsPort(), "quillmesh_ready"), 0);
  EXPECT_EQ(get("/api/rooms/" + quillmesh::base::newUUIDv4() + "/validate").status, 200);
  expectLivenessUnchanged(port_);
  ws->text(R"({"type":"ping","data":{"timestamp":7}})");
  EXPECT_NE(ws->message(5000).find(R"("type":"pong")"), std::string::npos) << "sessions go on during the delay";

  const auto closing = nextControl(*ws, 5000);
  ASSERT_TRUE(closing) << "no close frame";
  EXPECT_EQ(closing->opcode(), 8);
  EXPECT_EQ(closing->closeCode(), 1012);
  EXPECT_TRUE(ws->ended(3000));
  stopping.join();
  app_.reset();  // stopped already
}

// Alone, a stop is what it always was: sessions end with the process,
// without a close frame.
TEST_F(NoDrain, SessionsEndWithTheProcessWithoutACloseFrame) {
  auto ws = member();
  EXPECT_TRUE(app_->Stop());
  EXPECT_EQ(nextControl(*ws, 500), std::nullopt) << "nothing before the process ends";
  app_.reset();
  EXPECT_EQ(nextControl(*ws, 3000), std::nullopt);
  EXPECT_TRUE(ws->ended(100));
}
