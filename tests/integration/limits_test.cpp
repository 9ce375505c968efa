// Limits per client address through the whole server: sign-in failures and
// room creations counted per forwarded client behind a trusted (loopback)
// proxy, and open connections per peer with no proxy trusted.
#include <poll.h>

#include <chrono>
#include <thread>

#include "app_fixture.hpp"

using namespace testapp;

namespace {

const std::string kTooMany =
    R"({"success":false,"code":"TOO_MANY_ATTEMPTS","error":{"code":"TOO_MANY_ATTEMPTS","message":"too many attempts, try again later"}})";

std::string creds(const std::string& user, const std::string& password) {
  return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}
std::string from(const std::string& client) { return "X-Forwarded-For: " + client + "\r\n"; }

// Loopback is the trusted proxy (the default), and the limits are as small
// as they go so that few slow password hashes are needed.
class Limits : public App {
 protected:
  void configure(quillmesh::app::AppConfig& cfg) override {
    cfg.LoginFailsPerAccount = 2;
    cfg.LoginFailsPerAddress = 4;
    cfg.RoomCreateLimit = 2;
  }
  HttpResponse login(const std::string& user, const std::string& password, const std::string& client) {
    return post("/api/auth/login", creds(user, password), client.empty() ? "" : from(client));
  }
  static void expectTooMany(const HttpResponse& r, int maxSeconds) {
    EXPECT_EQ(r.status, 429) << r.raw;
    EXPECT_EQ(r.body, kTooMany);
    ASSERT_TRUE(r.headers.count("retry-after")) << r.raw;
    const int wait = std::atoi(r.headers.at("retry-after").c_str());
    EXPECT_GE(wait, 1) << r.raw;
    EXPECT_LE(wait, maxSeconds) << r.raw;
  }
};

TEST_F(Limits, FailedLoginsRefuseThatAccountFromThatClientOnly) {
  signUp("alice", "passw0rd");
  EXPECT_EQ(login("alice", "wrong1", "203.0.113.10").status, 401);
  EXPECT_EQ(login("alice", "wrong1", "203.0.113.10").status, 401);
  // Refused before the password is looked at: the right one is refused too.
  expectTooMany(login("alice", "passw0rd", "203.0.113.10"), 16 * 60);
  // Our proxy appends the address it saw; what the client wrote to the left
  // of it, a loopback address to pass for a local tool, is not believed.
  expectTooMany(login("alice", "passw0rd", "127.0.0.1, 203.0.113.10"), 16 * 60);

  EXPECT_EQ(login("alice", "passw0rd", "203.0.113.11").status, 200) << "another client is not affected";
  EXPECT_EQ(login("alice", "passw0rd", "").status, 200) << "the trusted proxy itself is never limited";
}

TEST_F(Limits, SuccessfulLoginResetsTheAccountCount) {
  signUp("bob", "passw0rd");
  const std::string client = "2001:db8::5";
  EXPECT_EQ(login("bob", "wrong1", client).status, 401);
  EXPECT_EQ(login("bob", "passw0rd", client).status, 200);
  EXPECT_EQ(login("bob", "wrong1", client).status, 401);
  EXPECT_EQ(login("bob", "wrong1", client).status, 401) << "the failure before the success was forgotten";
  expectTooMany(login("bob", "wrong1", client), 16 * 60);
}

TEST_F(Limits, FailuresAcrossAccountsRefuseTheAddress) {
  const std::string client = "198.51.100.20";
  for (const char* user : {"nobody1", "nobody2", "nobody3", "nobody4"})
    EXPECT_EQ(login(user, "wrong1", client).status, 401) << user;
  expectTooMany(login("nobody5", "wrong1", client), 16 * 60);
  EXPECT_EQ(login("nobody5", "wrong1", "198.51.100.21").status, 401);
}

TEST_F(Limits, RoomCreationsPerUser) {
  const auto carol = signUp("carol", "passw0rd");
  const auto dave = signUp("dave", "passw0rd");
  const std::string viaProxy = bearer(carol.token) + from("203.0.113.30");
  EXPECT_EQ(post("/api/rooms/create", "", viaProxy).status, 200);
  EXPECT_EQ(post("/api/rooms/create", "", bearer(carol.token) + from("203.0.113.31")).status, 200);
  expectTooMany(post("/api/rooms/create", "", viaProxy), 64);
  EXPECT_EQ(post("/api/rooms/create", "", bearer(dave.token) + from("203.0.113.30")).status, 200);
  EXPECT_EQ(post("/api/rooms/create", "", bearer(carol.token)).status, 200) << "local tools are not limited";
  EXPECT_EQ(post("/api/rooms/create", "", from("203.0.113.30")).status, 401) << "no user, nothing counted";
}

// No proxy is trusted, so loopback peers are limited like any other.
class ConnLimit : public App {
 protected:
  void configure(quillmesh::app::AppConfig& cfg) override {
    cfg.TrustedProxies = *quillmesh::base::AddressSet::parse("none");
    cfg.MaxConnsPerIP = 2;
  }

  // True when the server closed fd without answering a request sent on it.
  static bool closedAtOnce(int fd) {
    sendAll(fd, "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // A new connection that has been served once, or -1. The server learns of
  // a client's close asynchronously, so a place freed a moment ago may still
  // be held; keep trying for a while.
  int servedConnection() {
    for (int i = 0; i < 200; ++i) {
      const int fd = connectTo(port_);
      char buf[512];
      if (fd >= 0 && sendAll(fd, "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n") &&
          ::recv(fd, buf, sizeof buf, 0) > 0)
        return fd;
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  bool servedSoon() {
    const int fd = servedConnection();
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
};

TEST_F(ConnLimit, ConnectionsPastTheLimitAreClosed) {
  const int a = connectTo(port_), b = connectTo(port_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Both are served: one request on a proves the server has accepted them.
  ASSERT_TRUE(sendAll(a, "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  char buf[512];
  ASSERT_GT(::recv(a, buf, sizeof buf, 0), 0);

  const int c = connectTo(port_);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(closedAtOnce(c));
  ::close(c);

  ::close(a);
  EXPECT_TRUE(servedSoon()) << "a closed connection frees its place";
  ::close(b);
}

TEST_F(ConnLimit, UpgradedConnectionsCountUntilTheyClose) {
  const auto erin = signUp("erin", "passw0rd");
  const std::string room = createRoom(erin.token);
  ASSERT_FALSE(room.empty());
  ASSERT_TRUE(servedSoon()) << "the sign-up's connections are gone";

  const int ws = connectTo(port_);
  ASSERT_GE(ws, 0);
  sendAll(ws, "GET /api/ws/" + room + "?token=" + erin.token +
                  " HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string head;
  char buf[512];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(ws, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << head;
    head.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;

  const int plain = servedConnection();
  ASSERT_GE(plain, 0);

  const int extra = connectTo(port_);
  EXPECT_TRUE(closedAtOnce(extra)) << "the session still holds its place after the upgrade";
  ::close(extra);

  ::close(ws);
  EXPECT_TRUE(servedSoon()) << "the session's end frees its place";
  ::close(plain);
}

}  // namespace
