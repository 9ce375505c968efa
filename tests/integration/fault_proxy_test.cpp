// The fault-injecting proxy the scenario tests put between the server and
// Redis or PostgreSQL: that it forwards, and that each fault does what the
// scenarios rely on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fault_proxy.hpp"

namespace {

using qm_test::FaultProxy;

// How long a test waits for bytes it expects, and for bytes it expects not
// to come.
constexpr int kArriveMs = 5000;
constexpr int kQuietMs = 300;

// Reads whatever arrives on fd within ms: "" when nothing did, or the
// connection ended or failed (errno tells which).
std::string readSome(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) {
    errno = EAGAIN;
    return {};
  }
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n == 0) errno = 0;
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Reads until want bytes have come (or the deadline passed).
std::string readExactly(int fd, std::size_t want) {
  std::string got;
  while (got.size() < want) {
    std::string more = readSome(fd, kArriveMs);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

void sendText(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

int connectToProxy(const FaultProxy& proxy) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// What the proxy forwards to: a listening Unix socket in a temporary
// directory, or a TCP socket on 127.0.0.1.
class Target {
 public:
  explicit Target(bool overTCP) {
    if (overTCP) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      where_ = FaultProxy::tcp("127.0.0.1", ntohs(a.sin_port));
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "qm-proxy-XXXXXX").string();
      EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string path = dir_ + "/target.sock";
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      where_ = FaultProxy::unixSocket(path);
    }
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~Target() {
    ::close(fd_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const FaultProxy::Target& where() const { return where_; }
  // The next connection the proxy opened to us, or -1 when none came within ms.
  int accept(int ms = kArriveMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  std::string dir_;
  FaultProxy::Target where_;
};

// A client connected through the proxy, and the target's end of it.
struct Pair {
  int client = -1, server = -1;
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

class FaultProxyTest : public ::testing::TestWithParam<bool> {
 protected:
  Target target{GetParam()};
  FaultProxy proxy{target.where()};

  void open(Pair& p) {
    p.client = connectToProxy(proxy);
    p.server = target.accept();
    ASSERT_GE(p.server, 0) << "the proxy reached the target";
  }
};

TEST_P(FaultProxyTest, ForwardsBothWays) {
  Pair p;
  open(p);
  sendText(p.client, "PING\r\n");
  EXPECT_EQ(readExactly(p.server, 6), "PING\r\n");
  const std::string big(300'000, 'x');  // more than one read, in both directions
  sendText(p.server, big);
  EXPECT_EQ(readExactly(p.client, big.size()), big);
  EXPECT_EQ(proxy.connections(), 1u);

  // An end on one side reaches the other.
  ::close(p.client);
  p.client = -1;
  EXPECT_EQ(readSome(p.server, kArriveMs), "");
  EXPECT_EQ(errno, 0) << "an orderly end";
}

TEST_P(FaultProxyTest, PauseHoldsBytesInOrderUntilResume) {
  Pair p;
  open(p);
  sendText(p.client, "a");
  ASSERT_EQ(readExactly(p.server, 1), "a");

  proxy.pause();
  sendText(p.client, "b");
  sendText(p.server, "reply");
  sendText(p.client, "c");
  EXPECT_EQ(readSome(p.server, kQuietMs), "") << "nothing passes while paused";
  EXPECT_EQ(readSome(p.client, kQuietMs), "");
  // A connection made meanwhile is accepted, and reaches the target later.
  Pair late;
  late.client = connectToProxy(proxy);
  sendText(late.client, "late");
  EXPECT_EQ(target.accept(kQuietMs), -1);
  EXPECT_EQ(proxy.connections(), 2u);

  proxy.resume();
  EXPECT_EQ(readExactly(p.server, 2), "bc");
  EXPECT_EQ(readExactly(p.client, 5), "reply");
  late.server = target.accept();
  ASSERT_GE(late.server, 0);
  EXPECT_EQ(readExactly(late.server, 4), "late");
}

TEST_P(FaultProxyTest, BlackholeDropsWhatArrivesUntilResume) {
  Pair p;
  open(p);
  proxy.blackhole();
  sendText(p.client, "lost");
  sendText(p.server, "lost too");
  EXPECT_EQ(readSome(p.server, kQuietMs), "");
  EXPECT_EQ(readSome(p.client, kQuietMs), "");
  Pair late;
  late.client = connectToProxy(proxy);
  sendText(late.client, "unheard");
  EXPECT_EQ(target.accept(kQuietMs), -1) << "the target never hears of it meanwhile";

  proxy.resume();
  sendText(p.client, "kept");
  EXPECT_EQ(readExactly(p.server, 4), "kept") << "what was sent during the blackhole never arrives";
  sendText(p.server, "back");
  EXPECT_EQ(readExactly(p.client, 4), "back");
  late.server = target.accept();
  ASSERT_GE(late.server, 0);
  sendText(late.client, "heard");
  EXPECT_EQ(readExactly(late.server, 5), "heard");
}

TEST_P(FaultProxyTest, CutResetsEveryConnectionAndKeepsListening) {
  Pair a, b;
  open(a);
  open(b);
  EXPECT_EQ(proxy.connections(), 2u);

  proxy.cut();
  EXPECT_EQ(proxy.connections(), 0u);
  for (Pair* p : {&a, &b}) {
    EXPECT_EQ(readSome(p->client, kArriveMs), "");
    EXPECT_EQ(errno, ECONNRESET) << "the client sees a reset, not an orderly end";
    EXPECT_EQ(readSome(p->server, kArriveMs), "");
    EXPECT_NE(errno, EAGAIN) << "the target's end is closed too";
  }

  Pair again;
  open(again);
  sendText(again.client, "again");
  EXPECT_EQ(readExactly(again.server, 5), "again");
}

INSTANTIATE_TEST_SUITE_P(Targets, FaultProxyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "UnixSocket"; });

}  // namespace
