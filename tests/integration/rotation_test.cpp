// Rotating the token secret across instances: one on the new secret with the
// old one as previous accepts what an instance on the old secret issued, and
// signs only with the new one; once the previous is dropped, the old tokens
// are refused and everyone holding a new one stays signed in.
#include "app_fixture.hpp"

using namespace testapp;

namespace {

constexpr const char* kOld = "Old-Rotation-Secret-0123456789-abc";
constexpr const char* kNew = "New-Rotation-Secret-0123456789-abc";

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLMESH_MODE", "test", 1);
    dir_ = std::filesystem::temp_directory_path() / ("qm-rotation-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An instance on the shared database file.
  std::unique_ptr<quillmesh::app::Application> start(const char* secret, const char* previous = "") {
    quillmesh::app::AppConfig cfg{"127.0.0.1:0", (dir_ / "shared.db").string(), secret};
    cfg.JWTSecretPrevious = previous;
    auto built = quillmesh::app::NewApplication(cfg);
    EXPECT_TRUE(built) << built.error().message;
    if (!built) return nullptr;
    EXPECT_TRUE((*built)->Start(false));
    return std::move(*built);
  }
  static int me(const quillmesh::app::Application& app, const std::string& token) {
    return request(app.Port(), "GET", "/api/auth/me", "", bearer(token)).status;
  }
  static std::string login(const quillmesh::app::Application& app) {
    auto r = request(app.Port(), "POST", "/api/auth/login", R"({"username":"alice","password":"passw0rd"})");
    EXPECT_EQ(r.status, 200) << r.raw;
    return field(r.body, "token");
  }

  std::filesystem::path dir_;
};

}  // namespace

TEST_F(Rotation, OldTokensValidateUntilThePreviousSecretIsDropped) {
  auto old = start(kOld);
  ASSERT_TRUE(old);
  ASSERT_EQ(request(old->Port(), "POST", "/api/auth/register", R"({"username":"alice","password":"passw0rd"})").status,
            200);
  const std::string oldToken = login(*old);

  // Step 1: the new secret, with the old one as previous, beside the old instance.
  auto rotating = start(kNew, kOld);
  ASSERT_TRUE(rotating);
  EXPECT_EQ(me(*rotating, oldToken), 200);
  const std::string newToken = login(*rotating);
  EXPECT_EQ(me(*rotating, newToken), 200);
  EXPECT_EQ(me(*old, newToken), 401) << "signed with the previous secret";
  EXPECT_TRUE(old->Stop());
  EXPECT_TRUE(rotating->Stop());

  // Step 2: after the token lifetime, the previous secret goes.
  auto rotated = start(kNew);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(me(*rotated, oldToken), 401);
  EXPECT_EQ(me(*rotated, newToken), 200);
  EXPECT_TRUE(rotated->Stop());
}
