// The built server on a PostgreSQL location: what the process log shows of
// it, and the start-up rule when the server cannot be reached.
#include <gtest/gtest.h>

#include <filesystem>

#include "child.hpp"
#include "support/postgres_server.hpp"

namespace fs = std::filesystem;
using testproc::Child;

namespace {

// Starts the server with different -db locations and checks its exit status and stderr, and in the
// last test its HTTP answers too. The unreachable case needs no database; the other two use the
// shared PostgreSQL server, skip when it is not available, and reset it before starting any child.
// Children that come up are stopped with SIGINT and waited for, while those expected to fail are
// simply waited for.
constexpr const char* kSecret = "Str0ng-Secret-For-Process-Tests-0123456789";

std::map<std::string, std::string> env() {
  return {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"QUILLMESH_MODE", "release"}, {"JWT_SECRET", kSecret}};
}

// Each call asks for a port anew, so a caller that also needs the address for a log line must keep
// the result instead of calling twice.
std::string addr() { return "127.0.0.1:" + std::to_string(testproc::freePort()); }

}  // namespace

TEST(PostgresProcess, UnreachableServerFailsTheBuildWithoutThePassword) {
  const fs::path dir = fs::temp_directory_path() / ("qm-proc-pg-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A host that begins with a slash is taken as a Unix socket directory. This one is never
  // created, so the connection fails locally without depending on any network or port.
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
  // The password is added only so that the log check at the end has a known word to look for.
  // Appending with & relies on the URI already having a query part.
  const std::string location = server->URI() + "&password=s3cret-pw";
  Child c({"-db", location, "-addr", a}, env(), server->Dir());
  // Matching through to the newline proves that nothing else from the location, such as the user
  // or password, follows the database name.
  ASSERT_TRUE(c.waitForStderr("config: addr=" + a + " db=postgres host=" + server->Dir() + " dbname=postgres\n"))
      << c.err();
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_NE(c.err().find("database schema initialized successfully\n"), std::string::npos) << c.err();
  EXPECT_EQ(c.err().find("s3cret-pw"), std::string::npos) << c.err();
}

// What a role needs to start: one that may not create tables stops start-up
// when they are missing (with the cause and what to do), and one with only
// the rights to read and write them starts, and serves, once the owner has
// made them. The owner makes them by starting once itself.
TEST(PostgresProcess, SchemaIsMadeOrFoundPresentOrStartUpStops) {
  std::string whyNot;
  auto* server = qm_test::PostgresServer::Shared(&whyNot);
  if (!server) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
  const auto as = [&](const std::string& role) {
    std::string location = server->URI();
    // Replaces the seven characters of "user=qm" and keeps the rest, so "worker" gives
    // "user=worker". The URI must contain that text: with no match, replace() would throw
    // std::out_of_range.
    return location.replace(location.find("user=qm"), 7, "user=" + role);
  };
  const struct {
    const char* name;
    bool ownerStartsFirst;
    // USAGE on a schema lets a role reach the objects in it but does not include CREATE, hence the
    // permission error in the first case.
    const char* grants;
    bool starts;
  } cases[] = {
      {"no tables, no right to create them", false, "GRANT USAGE ON SCHEMA public TO worker", false},
      {"tables made by the owner, rights to use them only", true,
       "GRANT USAGE ON SCHEMA public TO worker; "
       "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO worker",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->Reset());
    (void)server->Run("DROP ROLE IF EXISTS worker");
    // This fails if a worker role is still there, so it also vouches for the drop above, whose own
    // result is ignored.
    ASSERT_TRUE(server->Run("CREATE ROLE worker LOGIN"));
    if (c.ownerStartsFirst) {
      const std::string a = addr();
      Child owner({"-db", server->URI(), "-addr", a}, env(), server->Dir());
      ASSERT_TRUE(owner.waitForStderr("HTTP server started on " + a + "\n")) << owner.err();
      owner.signal(SIGINT);
      ASSERT_EQ(owner.wait(), 0);
    }
    std::string err;
    // ON ALL TABLES covers only the tables that exist when the statement runs, so the grants must
    // come after the owner's start.
    ASSERT_TRUE(server->Run(c.grants, &err)) << err;

    const int port = testproc::freePort();
    const std::string a = "127.0.0.1:" + std::to_string(port);
    Child worker({"-db", as("worker"), "-addr", a}, env(), server->Dir());
    if (!c.starts) {
      EXPECT_EQ(worker.wait(), 1);
      EXPECT_NE(worker.err().find("build application failed: database schema init failed: permission denied for "
                                  "schema public (SQLSTATE 42501); create the tables once as a role that may"),
                std::string::npos)
          << worker.err();
      EXPECT_EQ(worker.err().find("HTTP server started"), std::string::npos) << worker.err();
      continue;
    }
    ASSERT_TRUE(worker.waitForStderr("HTTP server started on " + a + "\n")) << worker.err();
    EXPECT_NE(worker.err().find("database schema initialized successfully\n"), std::string::npos) << worker.err();
    // Registering, signing in and creating a room put the worker's rights to use after start-up,
    // which the log lines alone would not show.
    const std::string creds = R"({"username":"worker1","password":"passw0rd"})";
    EXPECT_EQ(testproc::httpRequest(port, "POST", "/api/auth/register", creds).rfind("HTTP/1.0 200 ", 0), 0u);
    const std::string login = testproc::httpRequest(port, "POST", "/api/auth/login", creds);
    const auto at = login.find(R"("token":")");
    ASSERT_NE(at, std::string::npos) << login;
    // The needle "token":" is 9 characters long, so the value starts at at + 9. With at = 10 and
    // the closing quote at 50, the length is 50 - 10 - 9 = 31.
    const std::string token = login.substr(at + 9, login.find('"', at + 9) - at - 9);
    const std::string room =
        testproc::httpRequest(port, "POST", "/api/rooms/create", "", "Authorization: Bearer " + token + "\r\n");
    EXPECT_EQ(room.rfind("HTTP/1.0 200 ", 0), 0u) << room;
    worker.signal(SIGINT);
    EXPECT_EQ(worker.wait(), 0);
  }
  // The server is shared with other tests, so the tables and then the role are cleared away once
  // the last case is done.
  ASSERT_TRUE(server->Reset());
  (void)server->Run("DROP ROLE IF EXISTS worker");
}
