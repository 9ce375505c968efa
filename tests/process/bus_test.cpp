// The built server with a bus location: start-up refusals, what the process
// log shows of the location, and where BUS_URL and INSTANCE_ID come in.
#include <gtest/gtest.h>

#include <filesystem>

#include "child.hpp"
#include "support/redis_server.hpp"

namespace fs = std::filesystem;
using testproc::Child;

namespace {

// Long enough, at 42 characters, and mixed enough to pass the rules for secrets, so that a start
// is not refused on its account.
constexpr const char* kSecret = "Str0ng-Secret-For-Process-Tests-0123456789";

std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) {
  std::map<std::string, std::string> e{
      {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"QUILLMESH_MODE", "release"}, {"JWT_SECRET", kSecret}};
  // merge adds only keys that are not there yet, so the four defaults win over an entry of the
  // same name in more. BUS_URL or INSTANCE_ID get in; another TZ would be dropped.
  e.merge(more);
  return e;
}

std::string addr() { return "127.0.0.1:" + std::to_string(testproc::freePort()); }

}  // namespace

TEST(BusProcess, BadOrUnreachableBusFailsTheStartWithoutThePassword) {
  // The process id keeps test runs that go on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("qm-proc-bus-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string logged;
  };
  const std::string nowhere = "unix://" + (dir / "nothing-here.sock").string();
  // Where a location carries a password, the expected text shows the location without it. The last
  // two cases expect a complaint about the instance name, once from the flag and once from the
  // variable.
  const Case cases[] = {
      {{"-bus", "redis://:s3cret-pw@127.0.0.1:1/0"}, {}, "bus: cannot connect to Redis at redis://127.0.0.1:1/0: "},
      {{}, {{"BUS_URL", "redis://:s3cret-pw@127.0.0.1:1/2"}}, "at redis://127.0.0.1:1/2: "},
      {{"-bus", nowhere}, {}, "at " + nowhere + ": "},
      {{"-bus", "rediss://:s3cret-pw@127.0.0.1:6380/0"}, {}, "rediss:// (TLS) is not supported"},
      {{"-bus", "redis://127.0.0.1:1/0", "-instance", "two words"}, {}, "instance id: "},
      {{"-bus", "redis://127.0.0.1:1/0"}, {{"INSTANCE_ID", "tab\there"}}, "instance id: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    // Appended after the case's own flags, so that args[0] and args[1] in the trace name the case.
    // The BUS_URL case has no flags and is traced by -db instead.
    args.insert(args.end(), {"-db", (dir / "q.db").string(), "-addr", addr()});
    Child child(args, env(c.env), dir);
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    // A child that keeps running makes wait return -1, so it fails here as well.
    EXPECT_EQ(child.wait(), 1);
    EXPECT_NE(child.err().find("build application failed: "), std::string::npos) << child.err();
    EXPECT_NE(child.err().find(c.logged), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find("s3cret-pw"), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find("HTTP server started"), std::string::npos);
  }
  fs::remove_all(dir);
}

TEST(BusProcess, InstanceNameIsLoggedClaimedAndGivenUp) {
  qm_test::RedisServer redis;
  const std::string whyNot = redis.Start();
  // Start returns an empty text on success and otherwise the reason, which becomes the skip
  // message.
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  const fs::path dir = fs::temp_directory_path() / ("qm-proc-bus2-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Flag over variable, for both settings.
  Child c({"-db", (dir / "q.db").string(), "-addr", addr(), "-bus", redis.URL() + "?db=3", "-instance", "web-7"},
          env({{"BUS_URL", "redis://:s3cret-pw@127.0.0.1:1/0"}, {"INSTANCE_ID", "ignored"}}), dir);
  // The log must name the flag's location and instance, not those of the variables. The holder
  // also has to be up before the twin is launched.
  ASSERT_TRUE(c.waitForStderr("HTTP server started")) << c.err();
  EXPECT_NE(c.err().find("bus: connected to Redis at " + redis.URL() + "?db=3 as instance web-7"), std::string::npos)
      << c.err();

  // A second process with the same name would get the first one's
  // members' messages: it waits out a claim's lifetime (the holder might
  // have been its own dead predecessor), then refuses to start.
  const std::vector<std::string> twin{"-db", (dir / "q.db").string(), "-addr", addr(), "-bus", redis.URL() + "?db=3",
                                      "-instance", "web-7"};
  Child second(twin, env(), dir);
  // The 15 seconds that wait allows must be longer than a claim's lifetime, since the twin sits
  // that out before it gives up.
  EXPECT_EQ(second.wait(), 1) << second.err();
  EXPECT_NE(second.err().find("build application failed: bus: cannot connect to Redis at " + redis.URL() +
                              "?db=3: the instance name web-7 is in use by another instance"),
            std::string::npos)
      << second.err();

  c.signal(SIGTERM);
  // Waiting for the exit makes sure that the name has been given up before the third process asks
  // for it.
  EXPECT_EQ(c.wait(), 0) << c.err();
  EXPECT_EQ(c.err().find("s3cret-pw"), std::string::npos) << c.err();

  // Stopping gave the name up: the next process with it starts at once.
  Child third(twin, env(), dir);
  ASSERT_TRUE(third.waitForStderr("HTTP server started")) << third.err();
  // Without this text in the log, the third process did not find the name still claimed.
  EXPECT_EQ(third.err().find("held by another process"), std::string::npos) << third.err();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(), 0) << third.err();
  fs::remove_all(dir);
}
