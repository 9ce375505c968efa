// The whole server over a PostgreSQL that misbehaves: reached through a
// fault-injecting proxy that can go silent, and with a table locked by
// another session. Requests get an answer either way, liveness never
// changes, and once the database is back everything is served again.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <thread>

#include "integration/app_fixture.hpp"
#include "support/fault_proxy.hpp"

using namespace testapp;
using namespace std::chrono_literals;

namespace {

// Routes the server's database connection through proxy_, so a test can silence the database while
// the PostgreSQL server itself keeps running. server_ is a borrowed pointer to the shared
// instance; proxy_ is owned.
class DatabaseFaults : public App {
 protected:
  // The proxy has to exist before App::SetUp(), because configure() reads its port. A skip returns
  // early and leaves proxy_ null.
  void SetUp() override {
    std::string whyNot;
    server_ = qm_test::PostgresServer::Shared(&whyNot);
    if (!server_) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
    ASSERT_TRUE(server_->Reset());
    proxy_ = std::make_unique<qm_test::FaultProxy>(qm_test::FaultProxy::unixSocket(server_->Dir() + "/.s.PGSQL.5432"));
    App::SetUp();
  }
  void TearDown() override {
    // TearDown also runs after a skip, hence the null check. Resuming first lets the server stop
    // with a reachable database even if a test ended during the blackhole.
    if (proxy_) proxy_->resume();
    App::TearDown();
  }
  void configure(quillmesh::app::AppConfig& cfg) override {
    // A short statement timeout keeps the reply deadline (it plus 5 s) short.
    cfg.DBPath = "postgresql://qm@127.0.0.1:" + std::to_string(proxy_->port()) +
                 "/postgres?options=-c%20statement_timeout%3D1s";
  }
  // Polls up to 200 times with 100 ms between tries, about 20 s of waiting. When the body never
  // matches, the last answer is returned and the caller's status check reports it.
  HttpResponse readyUntil(const std::string& body) {
    HttpResponse r;
    for (int i = 0; i < 200 && r.body != body; ++i) {
      if (i) std::this_thread::sleep_for(100ms);
      r = get("/ready");
    }
    return r;
  }

  qm_test::PostgresServer* server_ = nullptr;
  std::unique_ptr<qm_test::FaultProxy> proxy_;
};

constexpr const char* kHealthy = R"({"message":"服务运行正常","status":"ok"})";
constexpr const char* kReady = R"({"status":"ready"})";
constexpr const char* kInternal =
    R"({"success":false,"code":"INTERNAL_SERVER_ERROR","error":{"code":"INTERNAL_SERVER_ERROR","message":"服务器内部错误，请稍后重试"}})";

TEST_F(DatabaseFaults, SilentDatabaseFailsRequestsWithinTheDeadlineAndRecovers) {
  const auto alice = signUp("alice");
  ASSERT_EQ(get("/api/auth/me", bearer(alice.token)).status, 200);

  proxy_->blackhole();
  // This request waits on a database that stays silent, so it returns once the reply deadline ends
  // it, about 1 + 5 = 6 s.
  const auto during = get("/api/auth/me", bearer(alice.token));
  EXPECT_EQ(during.status, 500) << during.raw;
  EXPECT_EQ(during.body, kInternal);
  EXPECT_EQ(get("/health").body, kHealthy);
  EXPECT_EQ(readyUntil(R"({"reason":"database","status":"not ready"})").status, 503);

  proxy_->resume();
  EXPECT_EQ(readyUntil(kReady).status, 200);
  const auto after = get("/api/auth/me", bearer(alice.token));
  EXPECT_EQ(after.status, 200) << after.raw;
}

TEST_F(DatabaseFaults, LockedRoomsTableHoldsUpOnlyTheRequestsThatNeedIt) {
  const auto alice = signUp("alice");
  const std::string room = createRoom(alice.token);
  PGconn* locker = PQconnectdb(server_->Conninfo().c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  // The lock lasts as long as its transaction, hence the BEGIN. ACCESS EXCLUSIVE blocks even plain
  // reads of rooms.
  PGresult* locked = PQexec(locker, "BEGIN; LOCK TABLE rooms IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK);
  PQclear(locked);

  const auto validate = get("/api/rooms/" + room + "/validate");
  const auto me = get("/api/auth/me", bearer(alice.token));
  const auto health = get("/health");
  // The answers were collected under the lock and are judged after its release.
  PQclear(PQexec(locker, "COMMIT"));
  PQfinish(locker);

  EXPECT_EQ(validate.status, 500) << validate.raw;
  EXPECT_EQ(validate.body, kInternal);
  EXPECT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(health.body, kHealthy);
  const auto after = get("/api/rooms/" + room + "/validate");
  EXPECT_EQ(after.status, 200) << after.raw;
}

}  // namespace
