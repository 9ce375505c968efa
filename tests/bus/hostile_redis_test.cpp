// The bus against a server that speaks Redis's protocol but misbehaves in
// ways a real one only does when something is badly wrong: replies that
// make no sense, replies without end, a connection that dies while its
// partner is still connecting. The bus must drop what it cannot trust, stay
// within its memory bounds, and come back once the server behaves.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/bus/redis/redis_bus.hpp"

namespace bus = quillmesh::infrastructure::bus::redis;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Answers what the bus sends like a Redis that refuses CLIENT REPLY SKIP
// (so every command gets its reply), and lets the test reach into any
// connection. One thread of its own.
class ScriptedRedis {
 public:
  ScriptedRedis() {
    char tmpl[] = "/tmp/qm-fake-redis-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/redis.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("fake Redis: cannot listen");
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedRedis() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }

  std::string url() const { return "unix://" + path_; }
  // Connections accepted so far.
  int accepted() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }
  // Runs f on the server's thread with the connections accepted so far
  // (index = order of arrival); f may write to or close them.
  void with(std::function<void(std::vector<int>& fds)> f) {
    std::lock_guard lock(mu_);
    std::vector<int> fds;
    for (auto& c : conns_) fds.push_back(c.fd);
    f(fds);
  }
  // When connection number `index` (counted from 0) arrives, the one that
  // arrived before it is closed, and the newcomer's first answer is held
  // back a little, so the bus hears of the first one's end while the second
  // is still connecting.
  void dropPartnerOf(int index) { dropPartnerOf_ = index; }
  // Whether a connection accepted at or after index `from` has sent name.
  bool heard(int from, const std::string& name) {
    std::lock_guard lock(mu_);
    for (std::size_t i = static_cast<std::size_t>(from); i < conns_.size(); ++i)
      if (conns_[i].heard.find("|" + name + "|") != std::string::npos) return true;
    return false;
  }

 private:
  struct Conn {
    int fd;
    std::string in;
    std::string heard;  // command names, "|"-separated
    std::chrono::steady_clock::time_point quietUntil{};
  };

  // One command (an array of bulk strings) off the front of in.
  static bool takeCommand(std::string& in, std::vector<std::string>& args) {
    std::size_t pos = 0;
    auto number = [&](char lead, long long& n) {
      if (pos >= in.size() || in[pos] != lead) return false;
      const auto end = in.find("\r\n", pos);
      if (end == std::string::npos) return false;
      std::from_chars(in.data() + pos + 1, in.data() + end, n);
      pos = end + 2;
      return true;
    };
    long long count = 0;
    if (!number('*', count)) return false;
    args.clear();
    for (long long i = 0; i < count; ++i) {
      long long len = 0;
      if (!number('$', len) || in.size() < pos + static_cast<std::size_t>(len) + 2) return false;
      args.emplace_back(in, pos, static_cast<std::size_t>(len));
      pos += static_cast<std::size_t>(len) + 2;
    }
    in.erase(0, pos);
    return true;
  }

  static std::string answer(const std::vector<std::string>& args) {
    const std::string& name = args[0];
    if (name == "CLIENT") return "-NOPERM this user has no permissions to run the 'client|reply' command\r\n";
    if (name == "PING") return "+PONG\r\n";
    if (name == "SUBSCRIBE") {
      const std::string& ch = args[1];
      return "*3\r\n$9\r\nsubscribe\r\n$" + std::to_string(ch.size()) + "\r\n" + ch + "\r\n:1\r\n";
    }
    if (name == "SCRIPT") return "$40\r\n" + std::string(40, 'f') + "\r\n";
    // The heartbeat (the script on the claim with the most arguments:
    // EVALSHA, its hash, 1, the claim, then five) answers its renewal and
    // the instances reading concatenated relays.
    const bool heartbeat = args.size() == 9 && args[3].starts_with("qm:hb:");
    if (name == "EVALSHA" && heartbeat) return "*1\r\n:1\r\n";
    if (name == "EVALSHA" || name == "EVAL" || name == "SADD" || name == "PUBLISH") return ":1\r\n";
    return "+OK\r\n";
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      std::lock_guard lock(mu_);
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          Conn c{fd, {}, "|", {}};
          if (static_cast<int>(conns_.size()) == dropPartnerOf_ && !conns_.empty()) {
            ::shutdown(conns_.back().fd, SHUT_RDWR);
            c.quietUntil = std::chrono::steady_clock::now() + 300ms;
          }
          conns_.push_back(std::move(c));
        }
      }
      for (auto& c : conns_) {
        char buf[65536];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
        if (std::chrono::steady_clock::now() < c.quietUntil) continue;
        std::vector<std::string> args;
        while (takeCommand(c.in, args)) {
          c.heard += args[0] + "|";
          const std::string out = answer(args);
          (void)::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  std::string dir_, path_;
  int listener_ = -1;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::atomic<int> dropPartnerOf_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool eventually(const std::function<bool()>& what, std::chrono::milliseconds within = 15s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (what()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return what();
}

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The bus connected to a fresh fake, with its two connections made.
struct Connected {
  ScriptedRedis redis;
  std::unique_ptr<bus::RedisBus> bus;
  Connected() {
    auto opened = bus::RedisBus::Open({redis.url(), "hostile-test"});
    if (!opened) throw std::runtime_error(opened.error().message);
    bus = std::move(*opened);
  }
  ~Connected() { bus->Stop(); }
};

}  // namespace

// What arrives on the subscriber's connection in place of a reply: each
// drops the connection (the bus is briefly unavailable, never crashed), and
// the bus reconnects and registers again.
TEST(HostileRedis, UntrustworthyRepliesDropTheConnectionAndTheBusComesBack) {
  const std::string endless = "$99999999999\r\n";
  const struct {
    const char* what;
    std::string bytes;
    std::size_t streamMiB;  // then this much filler, in pieces
  } cases[] = {
      {"a subscription confirmed for a channel shorter than the prefix", "*3\r\n$9\r\nsubscribe\r\n$1\r\nx\r\n:1\r\n", 0},
      {"a subscription confirmation without its count", "*2\r\n$9\r\nsubscribe\r\n$2\r\nqm\r\n", 0},
      {"a string announced at 100 GB and streamed", endless, 64},
      {"not the protocol at all", "HTTP/1.1 200 OK\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connected conn;
    ASSERT_TRUE(conn.bus->available());
    const int before = conn.redis.accepted();
    const long rssBefore = residentKiB();
    conn.redis.with([&](std::vector<int>& fds) {
      // The subscriber is the second connection of the pair.
      (void)::send(fds[1], c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    });
    const std::string filler(1 << 20, 'x');
    for (std::size_t i = 0; i < c.streamMiB; ++i) {
      bool open = true;
      conn.redis.with([&](std::vector<int>& fds) {
        open = ::send(fds[1], filler.data(), filler.size(), MSG_NOSIGNAL) > 0;
      });
      if (!open) break;
    }
    // Dropped, and made again: two new connections, the name claimed anew.
    EXPECT_TRUE(eventually([&] { return conn.redis.accepted() >= before + 2 && conn.bus->available(); }))
        << "accepted " << conn.redis.accepted();
    EXPECT_TRUE(conn.redis.heard(before, "EVALSHA"));
    // Whatever was sent, what the bus held of it stayed within its bound
    // (16 MiB), well short of what came. (AddressSanitizer holds freed
    // memory back on purpose, so the figure means nothing there.)
    if (!kSanitized) {
      EXPECT_LT(residentKiB() - rssBefore, 48 * 1024) << "KiB";
    }
  }
}

// The publishing connection dies while the subscriber is still connecting:
// the bus must not count itself connected with a dead publisher (upgrades
// admitted, joins never answered); it starts over instead.
TEST(HostileRedis, PublisherLostWhileTheSubscriberConnectsIsNotLeftForDead) {
  Connected conn;
  ASSERT_TRUE(conn.bus->available());
  conn.redis.dropPartnerOf(3);  // the subscriber of the next pair
  // Both connections go: the bus reconnects, and the fake drops the new
  // publisher as the new subscriber arrives.
  conn.redis.with([](std::vector<int>& fds) {
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  });
  // A third pair (at least) is made; the one the bus keeps has a working
  // publisher, which goes on to claim the name and to ping.
  ASSERT_TRUE(eventually([&] { return conn.redis.accepted() >= 6 && conn.bus->available(); }))
      << "accepted " << conn.redis.accepted();
  EXPECT_TRUE(conn.redis.heard(4, "EVALSHA"));
}
