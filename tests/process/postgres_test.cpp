// The built server on a PostgreSQL location: what the process log shows of
// it, and the start-up rule when the server cannot be reached.
#include <gtest/gtest.h>

#include <filesystem>

#include "child.hpp"
#include "support/postgres_server.hpp"

namespace fs = std::filesystem;
using testproc::Child;

namespace {

constexpr const char* kSecret = "Str0ng-Secret-For-Process-Tests-0123456789";

std::map<std::string, std::string> env() {
  return {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"QUILLMESH_MODE", "release"}, {"JWT_SECRET", kSecret}};
}

// Asks for a free port on each call, so a test that later matches the address in the log must keep
// the result in a variable.
std::string addr() { return "127.0.0.1:" + std::to_string(testproc::freePort()); }

}  // namespace

TEST(PostgresProcess, UnreachableServerFailsTheBuildWithoutThePassword) {
  const fs::path dir = fs::temp_directory_path() / ("qm-proc-pg-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // libpq reads a host that starts with a slash as a Unix socket directory. Nothing creates this
  // one, so the connection fails without any server, and the password is there to be searched for
  // in the output.
  const std::string location = "postgresql://app:s3cret-pw@/accounts?host=" + (dir / "nothing-here").string();
  Child c({"-db", location, "-addr", addr()}, env(), dir);
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.err().find("build application failed: "), std::string::npos) << c.err();
  EXPECT_EQ(c.err().find("s3cret-pw"), std::string::npos) << c.err();
  EXPECT_EQ(c.err().find("HTTP server started"), std::string::npos);
  fs::remove_all(dir);
}

TEST(PostgresProcess, LogShowsHostAndDatabaseOnlyAndShutsDownCleanly) {
  std::string whyNot;
  auto* server = qm_test::PostgresServer::Shared(&whyNot);
  if (!server) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
  ASSERT_TRUE(server->Reset());
  const std::string a = addr();
  // URI() already ends in a query string, hence the "&". The cluster uses trust authentication, so
  // the server connects whatever the password is.
  const std::string location = server->URI() + "&password=s3cret-pw";
  Child c({"-db", location, "-addr", a}, env(), server->Dir());
  // The newline right after dbname matters: a user or password field added at the end of the line
  // would break the match.
  ASSERT_TRUE(c.waitForStderr("config: addr=" + a + " db=postgres host=" + server->Dir() + " dbname=postgres\n"))
      << c.err();
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_NE(c.err().find("database schema initialized successfully\n"), std::string::npos) << c.err();
  EXPECT_EQ(c.err().find("s3cret-pw"), std::string::npos) << c.err();
}

// A role that may connect but not create tables: the schema step fails with
// a warning and the server still starts, as with a read-only SQLite file.
TEST(PostgresProcess, SchemaFailureIsOnlyAWarning) {
  std::string whyNot;
  auto* server = qm_test::PostgresServer::Shared(&whyNot);
  if (!server) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
  // Roles belong to the cluster and survive Reset, so a reader from an earlier pass is dropped
  // next. Reset has by then removed the schema holding its grant, which would block that drop.
  ASSERT_TRUE(server->Reset());
  (void)server->Run("DROP ROLE IF EXISTS reader");
  // A newly created schema gives other roles no rights. USAGE alone lets reader see it but not
  // create tables.
  ASSERT_TRUE(server->Run("CREATE ROLE reader LOGIN; GRANT USAGE ON SCHEMA public TO reader"));
  const std::string a = addr();
  std::string location = server->URI();
  // 7 is the length of "user=qm".
  location.replace(location.find("user=qm"), 7, "user=reader");
  Child c({"-db", location, "-addr", a}, env(), server->Dir());
  ASSERT_TRUE(c.waitForStderr("HTTP server started on " + a + "\n")) << c.err();
  EXPECT_NE(c.err().find("warning: database schema init failed: permission denied for schema public"),
            std::string::npos)
      << c.err();
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0);
}
