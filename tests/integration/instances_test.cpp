// Several instances of the service sharing one PostgreSQL database, as
// behind a load balancer: what one instance stores, the other serves.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "app_fixture.hpp"

using namespace testapp;

namespace {

// Both applications are built over one PostgreSQL server with the same kSecret, so a token signed
// by one instance is accepted by the other. Index i in ports_ and apps_ means the same instance,
// since both are filled in the same pass of the loop.
class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLMESH_MODE", "test", 1);
    std::string whyNot;
    server_ = qm_test::PostgresServer::Shared(&whyNot);
    // A skip ends SetUp here and the test body is not run, but TearDown still is, with server_
    // null and no applications.
    if (!server_) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
    ASSERT_TRUE(server_->Reset());
    for (int i = 0; i < 2; ++i) {
      // Port 0 lets the system pick a free port, so the two instances cannot collide; the real
      // number is known only after Start.
      quillmesh::app::AppConfig cfg{"127.0.0.1:0", server_->URI(), kSecret};
      auto built = quillmesh::app::NewApplication(cfg);
      ASSERT_TRUE(built) << built.error().message;
      ASSERT_TRUE((*built)->Start(false));
      ports_.push_back((*built)->Port());
      apps_.push_back(std::move(*built));
    }
  }
  void TearDown() override {
    if (server_) {
      // A test may end early with the shared server stopped. Starting it here leaves it running
      // for the next test, and lets the applications stop with their database present.
      EXPECT_TRUE(server_->Start());
    }
    for (auto& a : apps_) EXPECT_TRUE(a->Stop());
    apps_.clear();
  }

  static std::string creds(const std::string& name) {
    return R"({"username":")" + name + R"(","password":"passw0rd"})";
  }

  qm_test::PostgresServer* server_ = nullptr;
  std::vector<std::unique_ptr<quillmesh::app::Application>> apps_;
  std::vector<unsigned short> ports_;
};

}  // namespace

TEST_F(Instances, WhatOneStoresTheOtherServes) {
  ASSERT_EQ(request(ports_[0], "POST", "/api/auth/register", creds("alice")).status, 200);
  auto login = request(ports_[1], "POST", "/api/auth/login", creds("alice"));
  ASSERT_EQ(login.status, 200) << login.raw;
  const std::string token = field(login.body, "token");

  auto created = request(ports_[0], "POST", "/api/rooms/create", "", bearer(token));
  ASSERT_EQ(created.status, 200) << created.raw;
  const std::string room = field(created.body, "id");
  const std::string createdAt = field(created.body, "created_at");

  auto valid = request(ports_[1], "GET", "/api/rooms/" + room + "/validate");
  EXPECT_NE(valid.body.find(R"("valid":true)"), std::string::npos) << valid.body;
  EXPECT_NE(valid.body.find(R"("created_at":")" + createdAt + "\""), std::string::npos) << valid.body;
  auto mine = request(ports_[1], "GET", "/api/rooms/my", "", bearer(token));
  EXPECT_NE(mine.body.find(room), std::string::npos) << mine.body;
  EXPECT_NE(mine.body.find(R"("total":1)"), std::string::npos) << mine.body;

  // And the reverse direction.
  ASSERT_EQ(request(ports_[1], "POST", "/api/auth/register", creds("bob")).status, 200);
  EXPECT_EQ(request(ports_[0], "POST", "/api/auth/login", creds("bob")).status, 200);
}

TEST_F(Instances, OneNameRegisteredAtOnceOverBothGetsOneAccount) {
  constexpr int kRequests = 20;
  std::vector<std::future<HttpResponse>> answers;
  for (int i = 0; i < kRequests; ++i) {
    // Without std::launch::async the library may defer each call until get(), and the requests
    // would run one after another. The index is captured by value because the loop goes on
    // changing it; i % 2 sends ten requests to each instance.
    answers.push_back(std::async(std::launch::async, [this, i] {
      return request(ports_[i % 2], "POST", "/api/auth/register", creds("racer"));
    }));
  }
  int ok = 0, taken = 0;
  for (auto& a : answers) {
    const HttpResponse r = a.get();
    if (r.status == 200) {
      ++ok;
    } else if (r.status == 403 && field(r.body, "code") == "USERNAME_EXISTS") {
      ++taken;
    } else {
      // Any third answer, such as a 500 from an insert that lost the race, fails the test with its
      // raw response.
      ADD_FAILURE() << r.raw;
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(taken, kRequests - 1);
}

// The database going away under a running instance is an internal error for
// the requests in the gap, logged with its cause; afterwards the instance
// works again by itself, with every row kept.
TEST_F(Instances, DatabaseRestartUnderARunningInstance) {
  ASSERT_EQ(request(ports_[0], "POST", "/api/auth/register", creds("carol")).status, 200);
  server_->Stop();
  ::testing::internal::CaptureStderr();
  auto during = request(ports_[0], "POST", "/api/auth/login", creds("carol"));
  // The capture spans just the one request. It sees the server's log because the application runs
  // inside the test process.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(during.status, 500) << during.raw;
  EXPECT_NE(log.find("internal error: login: "), std::string::npos) << log;
  EXPECT_NE(log.find(server_->Dir()), std::string::npos) << "the cause names the server: " << log;

  ASSERT_TRUE(server_->Start());
  auto after = request(ports_[0], "POST", "/api/auth/login", creds("carol"));
  EXPECT_EQ(after.status, 200) << after.raw;
  // This instance got no request from the test during the gap, so this login shows it too recovers
  // from the restart.
  EXPECT_EQ(request(ports_[1], "POST", "/api/auth/login", creds("carol")).status, 200);
}
