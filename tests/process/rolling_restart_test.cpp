// A rolling restart of two instances behind nginx (deploy/nginx-instances.conf)
// sharing one PostgreSQL and one Redis, each instance stopped with SIGTERM,
// waited for, started again and waited for until /ready answers, one after
// the other, under a REST load of sign-ins, room creations and validations,
// with 40 signalling clients in 10 rooms relaying offers to each other:
//   - no REST request fails (no 5xx, no connection error, nothing but 200);
//   - every signalling client whose connection an instance closes (with
//     1012) is back in its room, seeing all four members, soon after;
//   - no relay between two connected clients is lost.
// Every process (PostgreSQL, Redis, nginx, both instances) is the test's own,
// started in a temporary directory and stopped by its pid.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "support/nginx_server.hpp"
#include "support/postgres_server.hpp"
#include "support/redis_server.hpp"
#include "support/ws_frames.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "Rolling-Restart-Secret-0123456789abc";
constexpr int kRooms = 10;
constexpr int kPerRoom = 4;
constexpr int kClients = kRooms * kPerRoom;
// Above the recipe's fail_timeout (1 s), as the README asks: nginx has
// tried the instance restarted last again before the next one stops.
constexpr const char* kDrainDelay = "2s";
constexpr auto kRelayEvery = 100ms;
// A relay is one between two connected clients when neither of their
// connections closed within this long after it was sent: far more than a
// relay takes, even on a loaded machine.
constexpr auto kInFlight = 1s;
// The bound for being back in the room with everyone after a close is 2 s;
// the assertion allows three times that for a loaded two-core machine (and
// the sanitizer build), and the figures measured are printed.
constexpr auto kBackBound = 6s;

double secondsSince(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

// --- plain HTTP over loopback ------------------------------------------------

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // a password hash on a loaded machine takes a while
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Answer {
  int status = 0;  // 0: no answer (connection refused, reset or cut)
  std::string body;
  std::string error;
};

// One request on a connection of its own; the whole answer.
Answer httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& headers = "") {
  Answer a;
  const int fd = connectLoopback(port);
  if (fd < 0) {
    a.error = std::string("connect: ") + std::strerror(errno);
    return a;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string raw;
  if (sendAll(fd, req)) {
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    if (n < 0) a.error = std::string("recv: ") + std::strerror(errno);
  } else {
    a.error = std::string("send: ") + std::strerror(errno);
  }
  ::close(fd);
  const auto headEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) == 0 && headEnd != std::string::npos) {
    a.status = std::atoi(raw.c_str() + 9);
    a.body = raw.substr(headEnd + 4);
  } else if (a.error.empty()) {
    a.error = raw.empty() ? "no answer" : "unreadable answer: " + raw.substr(0, 80);
  }
  return a;
}

std::string field(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  const auto at = json.find(needle);
  if (at == std::string::npos) return {};
  const auto start = at + needle.size();
  return json.substr(start, json.find('"', start) - start);
}

// --- one instance of the server, as a process of the test's own ---------------

class Instance {
 public:
  Instance(std::string name, int port, std::vector<std::string> args, std::string logDir)
      : name_(std::move(name)), port_(port), args_(std::move(args)), logDir_(std::move(logDir)) {}
  ~Instance() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Access-log lines go to a file: a pipe nobody reads would stall the server.
  // What the child runs is built before the fork, which copies this
  // process's threads' locks but not the threads: after it, only system
  // calls.
  void start() {
    const std::string outPath = logDir_ + "/" + name_ + ".out", errPath = logDir_ + "/" + name_ + ".err";
    std::vector<char*> argv{const_cast<char*>(QUILLMESH_BINARY)};
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string secret = std::string("JWT_SECRET=") + kSecret;
    char path[] = "PATH=/usr/bin:/bin", tz[] = "TZ=UTC", mode[] = "QUILLMESH_MODE=release";
    char* envp[] = {secret.data(), path, tz, mode, nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::execve(QUILLMESH_BINARY, argv.data(), envp);
    ::_exit(127);
  }

  // SIGTERM, then the exit status; -1 when it does not end in time (then
  // it is killed).
  int terminate(Clock::duration limit) {
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < until) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

  bool waitReady(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (httpRequest(port_, "GET", "/ready").body == R"({"status":"ready"})") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  int port() const { return port_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int port_;
  std::vector<std::string> args_;
  std::string logDir_;
  pid_t pid_ = -1;
};

// --- what the signalling clients saw -------------------------------------------

struct Log {
  struct Connection {
    double opened = -1, joined = -1, closed = -1;
    int closeCode = -1;  // 0: ended without a close frame
    double full = -1;    // first time it saw every member of its room
  };
  struct Relay {
    int from, fromConn, to, toConn, seq;
    double at;
  };

  std::mutex mu;
  Clock::time_point t0 = Clock::now();
  std::vector<std::vector<Connection>> conns = std::vector<std::vector<Connection>>(kClients);
  std::vector<Relay> sent;
  std::set<std::pair<int, int>> received;  // (from, seq)
  std::vector<std::string> problems;

  double now() const { return secondsSince(t0, Clock::now()); }
  void problem(std::string p) {
    std::lock_guard lock(mu);
    if (problems.size() < 50) problems.push_back(std::move(p));
  }
};

// One client: member k of room r, under its own account k. It reconnects at
// once whenever its connection ends, and while joined it sends an offer to
// another member it knows every kRelayEvery, each carrying "<from>:<seq>".
class Member {
 public:
  Member(int index, int nginxPort, std::string room, std::vector<std::string> userIDs, std::string token, Log& log)
      : index_(index),
        port_(nginxPort),
        room_(std::move(room)),
        users_(std::move(userIDs)),
        token_(std::move(token)),
        log_(log) {}

  void run(const std::atomic<bool>& stop) {
    int attempts = 0;
    while (!stop) {
      if (!open()) {
        if (++attempts > 3) log_.problem("client " + std::to_string(index_) + ": upgrade failed: " + failure_);
        std::this_thread::sleep_for(50ms);
        continue;
      }
      attempts = 0;
      serve(stop);
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int me() const { return index_ % kPerRoom; }
  int clientOf(const std::string& userID) const {
    for (int k = 0; k < kPerRoom; ++k)
      if (users_[k] == userID) return index_ - me() + k;
    return -1;
  }

  bool open() {
    buf_.clear();
    fd_ = connectLoopback(port_);
    if (fd_ < 0) {
      failure_ = "connect refused by nginx";
      return false;
    }
    sendAll(fd_, "GET /api/ws/" + room_ + "?access_token=" + token_ +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(5000)) break;
    }
    const auto end = buf_.find("\r\n\r\n");
    if (end == std::string::npos || buf_.rfind("HTTP/1.1 101 ", 0) != 0) {
      failure_ = buf_.substr(0, buf_.find("\r\n"));
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    buf_.erase(0, end + 4);
    {
      std::lock_guard lock(log_.mu);
      log_.conns[index_].push_back({});
      conn_ = static_cast<int>(log_.conns[index_].size()) - 1;
      log_.conns[index_][conn_].opened = log_.now();
    }
    members_.clear();
    joined_ = false;
    sendAll(fd_, testsupport::clientFrame(0x81, R"({"type":"join"})"));
    return true;
  }

  void serve(const std::atomic<bool>& stop) {
    auto nextRelay = Clock::now() + kRelayEvery * (index_ % 10) / 10;
    while (!stop) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextRelay - Clock::now());
      if (wait.count() <= 0) {
        relay();
        nextRelay += kRelayEvery;
        continue;
      }
      if (!fill(static_cast<int>(wait.count())) && eof_) return ended(0);
      for (;;) {
        auto f = frame();
        if (!f) break;
        if (f->first == 0x8) {
          const int code = f->second.size() >= 2
                               ? (static_cast<unsigned char>(f->second[0]) << 8) | static_cast<unsigned char>(f->second[1])
                               : 0;
          sendAll(fd_, testsupport::clientFrame(0x88, f->second.substr(0, 2)));
          return ended(code);
        }
        if (f->first == 0x1) onText(f->second);
      }
    }
  }

  void ended(int closeCode) {
    std::lock_guard lock(log_.mu);
    auto& c = log_.conns[index_][conn_];
    c.closed = log_.now();
    c.closeCode = closeCode;
  }

  void onText(const std::string& m) {
    const bool announcement = m.rfind(R"({"type":"join")", 0) == 0 || m.rfind(R"({"type":"leave")", 0) == 0;
    if (announcement) {
      std::set<int> members;
      const auto list = m.find(R"("participants":[)");
      for (auto at = m.find(R"("user_id":")", list); list != std::string::npos && at != std::string::npos;
           at = m.find(R"("user_id":")", at + 1))
        members.insert(clientOf(m.substr(at + 11, 36)));
      members_ = members;
      std::lock_guard lock(log_.mu);
      auto& c = log_.conns[index_][conn_];
      if (m.rfind(R"({"type":"join")", 0) == 0 && field(m, "user_id") == users_[me()] && c.joined < 0) {
        c.joined = log_.now();
        joined_ = true;
      }
      if (c.full < 0 && members_.size() == kPerRoom) c.full = log_.now();
      return;
    }
    if (m.rfind(R"({"type":"offer")", 0) == 0) {
      const auto at = m.find(R"("sdp":")");
      int from = -1, seq = -1;
      if (at == std::string::npos || std::sscanf(m.c_str() + at + 7, "%d:%d", &from, &seq) != 2)
        return log_.problem("unreadable relay: " + m);
      std::lock_guard lock(log_.mu);
      log_.received.insert({from, seq});
    }
  }

  void relay() {
    if (!joined_) return;
    std::vector<int> others;
    for (int c : members_)
      if (c != index_ && c >= 0) others.push_back(c);
    if (others.empty()) return;
    const int to = others[static_cast<std::size_t>(seq_) % others.size()];
    const int seq = seq_++;
    {
      std::lock_guard lock(log_.mu);
      const auto& theirs = log_.conns[to];
      // The target's connection now, if it has joined on it.
      const int toConn = !theirs.empty() && theirs.back().joined >= 0 && theirs.back().closed < 0
                             ? static_cast<int>(theirs.size()) - 1
                             : -1;
      log_.sent.push_back({index_, conn_, to, toConn, seq, log_.now()});
    }
    sendAll(fd_, testsupport::clientFrame(
                     0x81, R"({"type":"offer","target_id":")" + users_[to % kPerRoom] +
                               R"(","data":{"sdp":{"type":"offer","sdp":")" + std::to_string(index_) + ":" +
                               std::to_string(seq) + "\"}}}"));
  }

  // Reads what is there within timeoutMs; false on timeout or end.
  bool fill(int timeoutMs) {
    eof_ = false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // The next whole frame of the server (unmasked): opcode and payload.
  std::optional<std::pair<int, std::string>> frame() {
    if (buf_.size() < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data());
    std::size_t head = 2, n = p[1] & 0x7F;
    if (n == 126) {
      if (buf_.size() < 4) return std::nullopt;
      n = (static_cast<std::size_t>(p[2]) << 8) | p[3];
      head = 4;
    } else if (n == 127) {
      return log_.problem("a frame over 64 KiB"), std::nullopt;
    }
    if (buf_.size() < head + n) return std::nullopt;
    std::pair<int, std::string> f{p[0] & 0x0F, buf_.substr(head, n)};
    buf_.erase(0, head + n);
    return f;
  }

  const int index_;
  const int port_;
  const std::string room_;
  const std::vector<std::string> users_;
  const std::string token_;
  Log& log_;
  int fd_ = -1;
  int conn_ = -1;
  std::string buf_;
  bool eof_ = false;
  std::string failure_;
  bool joined_ = false;
  std::set<int> members_;  // clients in the last announcement
  int seq_ = 0;
};

// --- the REST load -----------------------------------------------------------

struct RestLoad {
  std::atomic<int> done{0};
  std::mutex mu;
  std::vector<std::string> failures;

  // Anything but 200 is a failure: a 5xx, a refused or cut connection, or
  // an answer this load never provokes (a 401, a 429).
  void check(const char* what, const Answer& a) {
    ++done;
    if (a.status == 200) return;
    std::lock_guard lock(mu);
    if (failures.size() < 20)
      failures.push_back(std::string(what) + ": " + (a.status ? std::to_string(a.status) + " " + a.body : a.error));
    else
      failures.back() = "... and more";
  }
};

}  // namespace

TEST(RollingRestart, NoFailedRequestNoLostRelayAndEveryClientBackInItsRoom) {
  std::string whyNot;
  auto* pg = qm_test::PostgresServer::Shared(&whyNot);
  if (!pg) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
  ASSERT_TRUE(pg->Reset());
  qm_test::RedisServer redis;
  whyNot = redis.Start();
  if (!whyNot.empty()) GTEST_SKIP() << "Redis cases skipped: " << whyNot;

  const fs::path logs = fs::temp_directory_path() / ("qm-rolling-" + std::to_string(::getpid()));
  fs::create_directories(logs);
  const int portA = testproc::freePort(), portB = testproc::freePort(), web = testproc::freePort();
  auto args = [&](const char* name, int port) {
    return std::vector<std::string>{"-addr",        "127.0.0.1:" + std::to_string(port),
                                    "-db",          pg->URI(),
                                    "-bus",         redis.URL(),
                                    "-instance",    name,
                                    "-drain-delay", kDrainDelay,
                                    "-room-create-limit", "0"};
  };
  Instance a("a", portA, args("a", portA), logs.string());
  Instance b("b", portB, args("b", portB), logs.string());
  for (Instance* i : {&a, &b}) {
    i->start();
    ASSERT_TRUE(i->waitReady(20s)) << i->name() << " not ready; see " << logs;
  }

  const std::string site = qm_test::NginxServer::Site(
      QUILLMESH_SOURCE_DIR "/deploy/nginx-instances.conf",
      {{"listen 80;", "listen 127.0.0.1:" + std::to_string(web) + ";"},
       {"listen [::]:80;", ""},
       {"access_log /var/log/nginx/quillmesh.access.log", "access_log " + (logs / "nginx-access.log").string()},
       {"root /usr/share/quillmesh/web;", "root " + logs.string() + ";"},
       {"server 127.0.0.1:8081 max_fails=1", "server 127.0.0.1:" + std::to_string(portA) + " max_fails=1"},
       {"server 127.0.0.1:8082 max_fails=1", "server 127.0.0.1:" + std::to_string(portB) + " max_fails=1"},
       {"server 127.0.0.1:8081 max_fails=0", "server 127.0.0.1:" + std::to_string(portA) + " max_fails=0"},
       {"server 127.0.0.1:8082 max_fails=0", "server 127.0.0.1:" + std::to_string(portB) + " max_fails=0"}},
      &whyNot);
  ASSERT_FALSE(site.empty()) << whyNot;
  qm_test::NginxServer nginx;
  whyNot = nginx.Start(site, web);
  if (!whyNot.empty() && whyNot.starts_with("nginx not found")) GTEST_SKIP() << whyNot;
  ASSERT_EQ(whyNot, "");

  // Four accounts, each a member of every room; ten rooms.
  std::vector<std::string> userIDs, tokens, rooms;
  for (int k = 0; k < kPerRoom; ++k) {
    const std::string creds = R"({"username":"member)" + std::to_string(k) + R"(","password":"passw0rd"})";
    ASSERT_EQ(httpRequest(web, "POST", "/api/auth/register", creds).status, 200);
    const Answer login = httpRequest(web, "POST", "/api/auth/login", creds);
    ASSERT_EQ(login.status, 200) << login.body << login.error;
    tokens.push_back(field(login.body, "token"));
    userIDs.push_back(field(login.body, "id"));
  }
  const std::string bearer = "Authorization: Bearer " + tokens[0] + "\r\n";
  for (int r = 0; r < kRooms; ++r) {
    const Answer made = httpRequest(web, "POST", "/api/rooms/create", "", bearer);
    ASSERT_EQ(made.status, 200) << made.body << made.error;
    rooms.push_back(field(made.body, "id"));
  }

  Log log;
  std::atomic<bool> stopClients{false}, stopLoad{false};
  std::vector<std::unique_ptr<Member>> members;
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    members.push_back(std::make_unique<Member>(c, web, rooms[c / kPerRoom], userIDs, tokens[c % kPerRoom], log));
    threads.emplace_back([&m = *members.back(), &stopClients] { m.run(stopClients); });
  }
  RestLoad load;
  threads.emplace_back([&] {  // sign-ins: one at a time, each a password hash
    for (int i = 0; !stopLoad; ++i) {
      const std::string creds = R"({"username":"member)" + std::to_string(i % kPerRoom) + R"(","password":"passw0rd"})";
      load.check("sign-in", httpRequest(web, "POST", "/api/auth/login", creds));
    }
  });
  threads.emplace_back([&] {
    while (!stopLoad) {
      load.check("room creation", httpRequest(web, "POST", "/api/rooms/create", "", bearer));
      std::this_thread::sleep_for(20ms);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stopLoad; ++i) {
      const Answer v = httpRequest(web, "GET", "/api/rooms/" + rooms[i % kRooms] + "/validate");
      if (v.status == 200 && v.body.find(R"("valid":true)") == std::string::npos) {
        load.check("validation", Answer{0, "", "room not found: " + v.body});
      } else {
        load.check("validation", v);
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  // Everyone in, then each instance in turn.
  std::this_thread::sleep_for(2s);
  for (Instance* i : {&a, &b}) {
    const double stopped = log.now();
    EXPECT_EQ(i->terminate(20s), 0) << i->name() << "; see " << logs;
    i->start();
    EXPECT_TRUE(i->waitReady(20s)) << i->name() << " not ready again; see " << logs;
    std::printf("[ restart  ] %s: stopped at %.2f s, ready again at %.2f s\n", i->name().c_str(), stopped, log.now());
  }
  std::this_thread::sleep_for(2s);
  stopLoad = true;
  std::this_thread::sleep_for(kInFlight + 200ms);  // the last relays arrive
  stopClients = true;
  for (auto& t : threads) t.join();

  // REST: not one failure at the client.
  EXPECT_GT(load.done.load(), 100);
  EXPECT_TRUE(load.failures.empty()) << [&] {
    std::string all;
    for (const auto& f : load.failures) all += "\n  " + f;
    return all;
  }();

  // Signalling: every close an instance made was a 1012, and the client was
  // back with all four members of its room soon after.
  const double inFlight = std::chrono::duration<double>(kInFlight).count();
  const double bound = std::chrono::duration<double>(kBackBound).count();
  std::vector<double> backAfter;
  int closes = 0;
  for (int c = 0; c < kClients; ++c) {
    const auto& cs = log.conns[c];
    ASSERT_FALSE(cs.empty()) << "client " << c << " never connected";
    for (std::size_t k = 0; k < cs.size(); ++k) {
      if (cs[k].closed < 0) continue;
      ++closes;
      EXPECT_EQ(cs[k].closeCode, 1012) << "client " << c << " connection " << k;
      const double back = k + 1 < cs.size() ? cs[k + 1].full : -1;
      EXPECT_GE(back, 0) << "client " << c << " never back with everyone after its close at " << cs[k].closed;
      if (back >= 0) backAfter.push_back(back - cs[k].closed);
    }
    EXPECT_LT(cs.back().closed, 0) << "client " << c << " ended disconnected";
  }
  EXPECT_GE(closes, kClients) << "every client sits on one of the two instances at some point";
  std::sort(backAfter.begin(), backAfter.end());
  if (!backAfter.empty()) {
    std::printf("[ measured ] %d closes; back in the room with everyone after: median %.3f s, max %.3f s\n", closes,
                backAfter[backAfter.size() / 2], backAfter.back());
    EXPECT_LE(backAfter.back(), bound);
  }

  // Relays: each one sent while the sender knew the target as a member and
  // the target was joined, when neither connection closed within kInFlight,
  // arrived.
  int required = 0, lost = 0;
  for (const auto& r : log.sent) {
    if (r.toConn < 0) continue;
    const double fromClosed = log.conns[r.from][r.fromConn].closed;
    const double toClosed = log.conns[r.to][r.toConn].closed;
    if ((fromClosed >= 0 && fromClosed < r.at + inFlight) || (toClosed >= 0 && toClosed < r.at + inFlight)) continue;
    ++required;
    if (!log.received.contains({r.from, r.seq})) {
      if (++lost <= 10)
        ADD_FAILURE() << "relay " << r.from << ":" << r.seq << " to client " << r.to << " sent at " << r.at
                      << " s never arrived";
    }
  }
  std::printf("[ measured ] %zu relays sent, %d between connected clients, %d lost; %d REST requests\n",
              log.sent.size(), required, lost, load.done.load());
  EXPECT_GT(required, 500);
  EXPECT_EQ(lost, 0);
  for (const auto& p : log.problems) ADD_FAILURE() << p;

  nginx.Stop();
  EXPECT_EQ(a.terminate(20s), 0);
  EXPECT_EQ(b.terminate(20s), 0);
  if (!::testing::Test::HasFailure()) fs::remove_all(logs);
}
