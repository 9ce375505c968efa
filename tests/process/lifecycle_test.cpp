/*
 * Starts the built server as a child process and checks it from outside: exit status, log texts
 * and their order, reaction to signals, and the files it leaves. Each test runs in a directory of
 * its own with an environment made up from scratch, so nothing from the developer's shell gets in.
 * Tests that need a running server wait for a line on standard error before they send a signal or
 * a request, then stop the server and look at the collected output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "child.hpp"

namespace fs = std::filesystem;
using testproc::Child;

namespace {

// Satisfies both the length rule and the character class rule, which the first two tests break on
// purpose.
constexpr const char* kSecret = "Str0ng-Secret-For-Process-Tests-0123456789";

// The child's working directory is dir_, so the default ./quillmesh.db lands there and is removed
// with it.
class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates runs going on at the same time, and the test name separates the
    // tests of one run.
    dir_ = fs::temp_directory_path() / ("qm-proc-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Runs after the test body, whose Child objects have by then killed and reaped any process that
  // was still running.
  void TearDown() override { fs::remove_all(dir_); }

  // Entries in extra replace the defaults. There is no JWT_SECRET among them, so a test that wants
  // a complete start has to add it.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e{{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"QUILLMESH_MODE", "release"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // The port is released again before the child binds it, so it is free only as of this call.
  std::string addr() { return "127.0.0.1:" + std::to_string(testproc::freePort()); }

  fs::path dir_;
};

// Every process-log line starts with the local date and time.
void expectLogPrefix(const std::string& err) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*$)");
  std::size_t start = 0;
  while (start < err.size()) {
    const auto end = err.find('\n', start);
    // On a last line without a line feed, end is npos and the count is still large enough to take
    // the rest, so a partial line is checked too. An empty text passes unchecked.
    const std::string l = err.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

TEST_F(Process, NoSecretStopsAfterTheSchemaLine) {
  Child c({}, env(), dir_);
  EXPECT_EQ(c.wait(), 1);
  const std::string err = c.err();
  const auto schema = err.find("database schema initialized successfully\n");
  const auto fatal = err.find(
      "failed to create token manager: JWT secret key must be at least 32 characters long for security\n");
  ASSERT_NE(schema, std::string::npos) << err;
  ASSERT_NE(fatal, std::string::npos) << err;
  // The database is prepared before the secret is looked at, which is why the file exists although
  // the start fails.
  EXPECT_LT(schema, fatal);
  EXPECT_TRUE(fs::exists(dir_ / "quillmesh.db"));
  expectLogPrefix(err);
}

TEST_F(Process, WeakSecretNamesTheCharacterClassRule) {
  // Exactly 32 characters, so the length rule passes; with lowercase letters only, 1 of the 3
  // required kinds is present.
  Child c({"-jwt-secret", std::string(32, 'a')}, env(), dir_);
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.err().find("failed to create token manager: JWT secret key should contain at least 3 different "
                         "character types (uppercase, lowercase, numbers, special characters)"),
            std::string::npos)
      << c.err();
}

// Asking for help counts as success with status 0, while an unknown flag and a flag without its
// value both give 2.
TEST_F(Process, CommandLineStatuses) {
  {
    Child c({"-h"}, env(), dir_);
    EXPECT_EQ(c.wait(), 0);
    EXPECT_NE(c.err().find("Usage of "), std::string::npos);
  }
  {
    Child c({"-bogus"}, env(), dir_);
    EXPECT_EQ(c.wait(), 2);
    EXPECT_NE(c.err().find("flag provided but not defined: -bogus"), std::string::npos);
  }
  {
    Child c({"-addr"}, env(), dir_);
    EXPECT_EQ(c.wait(), 2);
  }
}

TEST_F(Process, UnknownModeStopsBeforeStartUp) {
  Child c({}, env({{"QUILLMESH_MODE", "turbo"}, {"JWT_SECRET", kSecret}}), dir_);
  EXPECT_EQ(c.wait(), 1);
  const std::string err = c.err();
  EXPECT_NE(err.find("turbo"), std::string::npos) << err;
  EXPECT_NE(err.find("debug"), std::string::npos) << err;
  // The secret is good here, so the mode alone stops the start, and does so before the database is
  // touched.
  EXPECT_EQ(err.find("database schema"), std::string::npos) << err;
}

TEST_F(Process, DatabaseInMissingDirectoryFailsTheBuild) {
  Child c({"-db", (dir_ / "missing" / "x.db").string(), "-addr", addr()}, env({{"JWT_SECRET", kSecret}}), dir_);
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.err().find("build application failed: "), std::string::npos) << c.err();
  EXPECT_EQ(c.err().find("HTTP server started"), std::string::npos);
}

TEST_F(Process, InterruptShutsDownInOrder) {
  const std::string a = addr();
  Child c({"-addr", a}, env({{"JWT_SECRET", kSecret}}), dir_);
  // This is the last of the start-up lines, so the signals reach a server that is fully up. Were
  // one to kill the process by its default action, wait would give 128 + 2 = 130 instead of 0.
  ASSERT_TRUE(c.waitForStderr("config: addr=" + a + " db=./quillmesh.db\n")) << c.err();
  c.signal(SIGINT);
  c.signal(SIGINT);  // absorbed: the first signal already started the shutdown
  EXPECT_EQ(c.wait(), 0);
  const std::string err = c.err();
  const std::vector<std::string> lines = {
      "database schema initialized successfully\n", "HTTP server started on " + a + "\n",
      "config: addr=" + a + " db=./quillmesh.db\n", "received signal: interrupt, shutting down...\n"};
  std::size_t at = 0;
  for (const auto& l : lines) {
    // Each search begins where the previous match ended, so the lines must appear in this order,
    // though others may stand between them.
    const auto found = err.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << l << "\n" << err;
    at = found + l.size();
  }
  expectLogPrefix(err);
}

TEST_F(Process, TerminateNamesTheSignal) {
  const std::string a = addr();
  // Also covers the spelling with two dashes and an equals sign.
  Child c({"--addr=" + a}, env({{"JWT_SECRET", kSecret}}), dir_);
  ASSERT_TRUE(c.waitForStderr("config: addr="));
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_NE(c.err().find("received signal: terminated, shutting down...\n"), std::string::npos) << c.err();
}

TEST_F(Process, UserSignalLogsHubsInUseAndKeepsServing) {
  const std::string a = addr();
  Child c({"-addr", a}, env({{"JWT_SECRET", kSecret}}), dir_);
  ASSERT_TRUE(c.waitForStderr("config: addr="));
  c.signal(SIGUSR1);
  // The default action of SIGUSR1 ends a process, so this line and the orderly stop after it show
  // that the signal is handled.
  ASSERT_TRUE(c.waitForStderr("hubs in use: 0\n")) << c.err();
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0);
  const std::string err = c.err();
  EXPECT_NE(err.find("received signal: terminated, shutting down...\n", err.find("hubs in use: 0\n")),
            std::string::npos)
      << err;
  expectLogPrefix(err);
}

TEST_F(Process, ListenFailureExitsWithStatusOne) {
  const std::string a = addr();
  // The two processes have separate databases, so the shared address is the only thing they can
  // clash over.
  Child first({"-addr", a, "-db", (dir_ / "one.db").string()}, env({{"JWT_SECRET", kSecret}}), dir_);
  ASSERT_TRUE(first.waitForStderr("config: addr="));
  Child second({"-addr", a, "-db", (dir_ / "two.db").string()}, env({{"JWT_SECRET", kSecret}}), dir_);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("http server listen error: "), std::string::npos) << second.err();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(Process, EnvironmentSuppliesAddressAndSecret) {
  const std::string a = addr();
  Child c({}, env({{"ADDR", a}, {"JWT_SECRET", kSecret}, {"SQLITE_DSN", "ignored.db"}}), dir_);
  ASSERT_TRUE(c.waitForStderr("config: addr=" + a + " db=./quillmesh.db\n")) << c.err();
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0);
  // SQLITE_DSN has no effect: the log shows the default path and no file of the other name
  // appears.
  EXPECT_FALSE(fs::exists(dir_ / "ignored.db"));
  EXPECT_EQ(c.err().find(kSecret), std::string::npos);
}

TEST_F(Process, BadLimitSettingsStopStartUp) {
  // A bad flag ends with status 2 and the usage text; a bad variable ends with status 1 and an
  // ordinary log line with date and time.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    int status;
    std::string message;
  } cases[] = {
      {{"-max-conns-per-ip", "lots"}, {}, 2, "invalid value \"lots\" for flag -max-conns-per-ip: not a whole number\n"},
      {{"-trusted-proxies=10.0.0.0/40"}, {}, 2, "invalid value \"10.0.0.0/40\" for flag -trusted-proxies: "},
      {{}, {{"LOGIN_FAIL_LIMIT", "ten"}}, 1, "invalid value \"ten\" for LOGIN_FAIL_LIMIT: want two whole numbers"},
      {{}, {{"ROOM_CREATE_LIMIT", "-1"}}, 1, "invalid value \"-1\" for ROOM_CREATE_LIMIT: not a whole number\n"},
      // The flag wins, so a bad variable behind a good flag is never read.
      {{"-max-conns-per-ip", "x"}, {{"MAX_CONNS_PER_IP", "9"}}, 2, "for flag -max-conns-per-ip"},
  };
  for (const auto& c : cases) {
    auto vars = c.vars;
    // With a good secret, the bad setting is the only reason left to stop.
    vars["JWT_SECRET"] = kSecret;
    Child child(c.args, env(vars), dir_);
    EXPECT_EQ(child.wait(), c.status) << c.message;
    const std::string err = child.err();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("database schema"), std::string::npos) << err;
    if (c.status == 2) {
      EXPECT_NE(err.find("Usage of "), std::string::npos) << err;
    } else {
      expectLogPrefix(err);
    }
  }
  // The counterpart: "none", zero and a pair such as 3,30 are accepted values and the server
  // starts.
  const std::string a = addr();
  Child good({"-addr", a, "-trusted-proxies", "none"}, env({{"JWT_SECRET", kSecret}, {"MAX_CONNS_PER_IP", "0"},
                                                             {"LOGIN_FAIL_LIMIT", "3,30"}}),
             dir_);
  ASSERT_TRUE(good.waitForStderr("config: addr=" + a)) << good.err();
  good.signal(SIGTERM);
  EXPECT_EQ(good.wait(), 0);
}

TEST_F(Process, MetricsListenerStaysOutOfTheAccessLog) {
  const int port = testproc::freePort();
  const int metricsPort = testproc::freePort();
  const std::string m = "127.0.0.1:" + std::to_string(metricsPort);
  constexpr const char* kTurnSecret = "turn-secret-never-in-the-log";
  Child c({"-addr", "127.0.0.1:" + std::to_string(port), "-metrics-addr", m},
          env({{"JWT_SECRET", kSecret}, {"TURN_SECRET", kTurnSecret}, {"TURN_URIS", "turn:127.0.0.1:3478"}}), dir_);
  ASSERT_TRUE(c.waitForStderr("metrics server started on " + m + "\n")) << c.err();
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(testproc::httpRequest(port, "GET", "/health").rfind("HTTP/1.0 200 ", 0), 0u);
  const std::string scrape = testproc::httpRequest(metricsPort, "GET", "/metrics");
  EXPECT_EQ(scrape.rfind("HTTP/1.0 200 ", 0), 0u) << scrape;
  // Exactly one /health request was made before the scrape, hence the count of 1.
  EXPECT_NE(scrape.find("quillmesh_http_requests_total{route=\"/health\",status=\"2xx\"} 1\n"), std::string::npos);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0);
  // Read after the exit, when the access log on standard output is complete. The scrape was
  // answered, yet it must not show up there.
  EXPECT_NE(c.out().find("\"/health\""), std::string::npos) << c.out();
  EXPECT_EQ(c.out().find("/metrics"), std::string::npos) << c.out();
  EXPECT_EQ(c.err().find(kTurnSecret), std::string::npos) << c.err();
  EXPECT_EQ(c.out().find(kTurnSecret), std::string::npos);
}

TEST_F(Process, MetricsListenFailureExitsWithStatusOne) {
  const std::string a = addr();
  // Both listeners are given the same address, and the metrics one is expected to report the
  // clash.
  Child c({"-addr", a, "-metrics-addr", a}, env({{"JWT_SECRET", kSecret}}), dir_);
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.err().find("metrics server listen error: "), std::string::npos) << c.err();
}
