// A database that goes away under a running server: clients get the bare 500
// answer, and the process log says what failed and why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "child.hpp"

namespace fs = std::filesystem;
using testproc::Child;

namespace {

// Meets the server's length and character rules for the JWT secret, so start-up succeeds.
constexpr const char* kSecret = "Str0ng-Secret-For-Process-Tests-0123456789";

// One request with "Connection: close"; the whole raw answer.
std::string post(int port, const std::string& path, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  // When connecting or sending fails, raw stays empty and the caller's search for a status line
  // fails with it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Limits each recv to ten seconds, so a server that stops answering ends the read loop instead
    // of hanging the test.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the server into an error result. Otherwise SIGPIPE
    // would end the whole test program.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return raw;
}

TEST(InternalErrors, ALostDatabaseDirectoryIsLoggedAndAnswered500) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*breakIt)(const fs::path& dataDir);
    bool needsNonRoot;  // permissions do not stop root
  };
  const Case cases[] = {
      {"directory removed", [](const fs::path& d) { fs::remove_all(d); }, false},
      {"directory moved", [](const fs::path& d) { fs::rename(d, d.parent_path() / "moved"); }, false},
      {"directory read-only",
       [](const fs::path& d) { fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec); }, true},
  };
  const std::string password = "Pa55word-Not-In-Logs";
  auto creds = [&](const std::string& name) {
    return R"({"username":")" + name + R"(","password":")" + password + R"("})";
  };
  // The exact body a client may see: a general message with no hint of the database or the path.
  // The details belong in the process log.
  const std::string bare500 =
      R"({"success":false,"code":"INTERNAL_SERVER_ERROR",)"
      R"("error":{"code":"INTERNAL_SERVER_ERROR","message":"服务器内部错误，请稍后重试"}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root can write to a read-only directory, so the break would have no effect there.
    if (c.needsNonRoot && geteuid() == 0) continue;
    // The name depends only on the process id, so all cases use the same directory and each must
    // clean up before the next.
    const fs::path dir = fs::temp_directory_path() / ("qm-interr-" + std::to_string(getpid()));
    const fs::path data = dir / "data";
    fs::create_directories(data);
    const int port = testproc::freePort();
    {
      Child child({"-addr", "127.0.0.1:" + std::to_string(port), "-db", (data / "quillmesh.db").string()},
                  {{"PATH", "/usr/bin:/bin"}, {"QUILLMESH_MODE", "release"}, {"JWT_SECRET", kSecret}}, dir);
      // This line is logged after the one saying that the server has started, so requests can be
      // sent from here on.
      ASSERT_TRUE(child.waitForStderr("config: addr=")) << child.err();
      // A registration that succeeds first shows that the database worked, so the later 500 is due
      // to the break.
      const std::string first = post(port, "/api/auth/register", creds("alice"));
      ASSERT_NE(first.find(" 200 OK"), std::string::npos) << first;

      // Done while the server is running and has already used the database.
      c.breakIt(data);
      // Another user name, so that a duplicate cannot be the reason for the refusal.
      const std::string answer = post(port, "/api/auth/register", creds("bobby"));
      EXPECT_NE(answer.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << answer;
      // The blank line before the text ties the match to the start of the body.
      EXPECT_NE(answer.find("\r\n\r\n" + bare500), std::string::npos) << answer;

      // The log names the operation that failed, while the check below keeps the submitted
      // password out of it.
      EXPECT_TRUE(child.waitForStderr("internal error: register: ")) << child.err();
      EXPECT_EQ(child.err().find(password), std::string::npos) << child.err();
      child.signal(SIGTERM);
      // Losing the database must not prevent a clean shutdown.
      EXPECT_EQ(child.wait(), 0);
    }
    std::error_code ec;
    // Entries of a read-only directory cannot be deleted, so its permissions are restored first.
    // The other two cases leave no data directory at this path and skip this.
    if (fs::exists(data)) fs::permissions(data, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
}

}  // namespace
