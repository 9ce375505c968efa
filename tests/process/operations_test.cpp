// The built server's day-two settings: the drain on SIGTERM behind a
// balancer (and a second signal cutting it short), and a previous token
// secret that must be as strong as the secret and never shows in the log.
#include <gtest/gtest.h>

#include <filesystem>

#include "child.hpp"

namespace fs = std::filesystem;
using testproc::Child;

namespace {

// Runs the server as a child process with a controlled environment and judges it from outside, by
// its exit status, its stderr and its HTTP answers. The fixture gives each test a directory of its
// own, and env() supplies the base variables, to which a case may add. The drain test moves from
// ready to draining to exited, and waits on stderr before the probes that depend on the state
// reached. The other test expects the process to end by itself.
constexpr const char* kSecret = "Str0ng-Secret-For-Process-Tests-0123456789";

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps concurrent runs apart and the test name keeps the tests of one run apart, so
    // removing the directory in TearDown touches nobody else's files.
    dir_ = fs::temp_directory_path() / ("qm-ops-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> e{
        {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"QUILLMESH_MODE", "release"}, {"JWT_SECRET", kSecret}};
    // Assignment lets a case's value replace a base one; insert() would keep the base value.
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }

  fs::path dir_;
};

// One HTTP/1.0 GET to 127.0.0.1:port; the whole answer, or "" on failure.
std::string httpGet(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 without keep-alive has the server close after its answer, so the read loop can take
    // end of stream as the end of the answer.
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return answer;
}

}  // namespace

// SIGTERM behind a balancer: /ready turns 503 at once and the instance keeps
// serving for the delay, then stops as usual. A second signal meanwhile
// ends the process at once.
TEST_F(Operations, DrainOnTerminateAndASecondSignalCutsItShort) {
  const struct {
    const char* name;
    bool second;
    int status;
    const char* lastLine;
  } cases[] = {
      {"drained", false, 0, "draining: /ready answers 503; serving for 2s more\n"},
      {"cut short", true, 1, "received signal: terminated again, stopping at once\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testproc::freePort();
    Child child({"-addr", "127.0.0.1:" + std::to_string(port), "-drain-delay", "2s"}, env(), dir_);
    ASSERT_TRUE(child.waitForStderr("config: addr=")) << child.err();
    EXPECT_NE(httpGet(port, "/ready").find("\r\n\r\n{\"status\":\"ready\"}"), std::string::npos);
    child.signal(SIGTERM);
    // Probing before this line appears could reach the server before it has handled the signal,
    // and /ready might still answer 200.
    ASSERT_TRUE(child.waitForStderr("draining: ")) << child.err();
    const std::string ready = httpGet(port, "/ready");
    EXPECT_EQ(ready.rfind("HTTP/1.0 503 ", 0), 0u) << ready;
    EXPECT_NE(ready.find("\r\n\r\n{\"reason\":\"draining\",\"status\":\"not ready\"}"), std::string::npos) << ready;
    EXPECT_EQ(httpGet(port, "/health").rfind("HTTP/1.0 200 ", 0), 0u) << "still serving during the delay";
    // The clock starts after both probes, when part of the 2 s has already gone. Had the probes
    // taken 100 ms, an uncut drain would still need about 1900 ms, well over the 1500 ms bound.
    const auto signalled = std::chrono::steady_clock::now();
    if (c.second) child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), c.status);
    const auto took = std::chrono::steady_clock::now() - signalled;
    if (c.second) {
      EXPECT_LT(took, std::chrono::milliseconds(1500)) << "did not wait out the delay";
    }
    const std::string err = child.err();
    EXPECT_NE(err.find("received signal: terminated, shutting down...\n"), std::string::npos) << err;
    // The end of the log tells the two ways out apart: an undisturbed drain logs nothing after its
    // draining line, while a second signal adds one more.
    EXPECT_TRUE(err.ends_with(c.lastLine)) << err;
    EXPECT_EQ(httpGet(port, "/health"), "") << "nothing listens any more";
  }
}

TEST_F(Operations, WeakPreviousSecretStopsStartUpWithoutShowingIt) {
  // The cases cover both sources, flag and variable, and two kinds of weakness: 12 characters of
  // mixed kinds, and 36 characters with only lowercase letters and hyphens.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string secret;
  } cases[] = {
      {{"-jwt-secret-previous", "short-Prev-1"}, {}, "short-Prev-1"},
      {{}, {{"JWT_SECRET_PREVIOUS", "onlylowercaseletters-but-long-enough"}}, "onlylowercaseletters-but-long-enough"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-addr", "127.0.0.1:" + std::to_string(testproc::freePort())});
    Child child(args, env(c.vars), dir_);
    EXPECT_EQ(child.wait(), 1) << c.secret;
    const std::string err = child.err();
    // The expected text stops before the reason, which may differ between a short secret and a
    // plain one.
    EXPECT_NE(err.find("failed to create token manager: previous secret: JWT secret key "), std::string::npos) << err;
    EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
    EXPECT_EQ(err.find("HTTP server started"), std::string::npos) << err;
  }
}
