// The watch that follows the life-cycle changes in the shared database, over
// a real SQLite file: what it hands on, once each, including a change that
// reaches the database long after the instant it carries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/lifecycle_watch.hpp"
#include "infrastructure/persistence/sqlite/db.hpp"
#include "infrastructure/persistence/sqlite/repository/lifecycle_repository.hpp"
#include "infrastructure/persistence/sqlite/schema.hpp"

namespace {

namespace sqlite = quillmesh::infrastructure::persistence::sqlite;
using quillmesh::app::LifecycleWatch;
using quillmesh::base::Time;
using quillmesh::domain::repositories::LifecycleChanges;

Time secondsAgo(double s) {
  return Time::fromUnixNanos(Time::nowUTC().unixNanos() - static_cast<int64_t>(s * 1e9));
}

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qm-watch-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    auto db = sqlite::OpenDB((dir_ / "watch.db").string());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(sqlite::InitSchema(db->get()));
    repo_ = sqlite::repository::NewLifecycleRepository(*db);
    watch_ = std::make_unique<LifecycleWatch>(*repo_, [this](const LifecycleChanges& c) {
      std::lock_guard lock(mu_);
      for (const auto& r : c.revocations) handed_.push_back("revoked " + r.tokenID);
      for (const auto& b : c.bars) handed_.push_back("barred " + b.userID);
    });
    watch_->Start(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    if (watch_) watch_->Stop();
    watch_.reset();
    repo_.reset();
    std::filesystem::remove_all(dir_);
  }

  void revoke(const std::string& id, Time at) {
    ASSERT_TRUE(repo_->RevokeToken({id, "user", secondsAgo(-3600), {}}, at));
  }
  // Waits until `what` has been handed on, or a few seconds have passed.
  bool handedOn(const std::string& what) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (std::find(handed_.begin(), handed_.end(), what) != handed_.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<std::string> handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }

  std::filesystem::path dir_;
  std::unique_ptr<quillmesh::domain::repositories::LifecycleRepository> repo_;
  std::unique_ptr<LifecycleWatch> watch_;
  std::mutex mu_;
  std::vector<std::string> handed_;
};

TEST_F(Watch, HandsEachChangeOnOnceEvenWhenItArrivesLate) {
  revoke("first", Time::nowUTC());
  ASSERT_TRUE(handedOn("revoked first"));

  // Stamped well before the last few seconds (its writer was held up before
  // it committed): the cursor, not the clock, says where to read from.
  revoke("late", secondsAgo(7));
  EXPECT_TRUE(handedOn("revoked late"));
  ASSERT_TRUE(repo_->BarFromRoom({"room", "guest", secondsAgo(-600), {}}, secondsAgo(6)));
  EXPECT_TRUE(handedOn("barred guest"));

  // Many reads later, each still once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(handed(), (std::vector<std::string>{"revoked first", "revoked late", "barred guest"}));
}

}  // namespace
