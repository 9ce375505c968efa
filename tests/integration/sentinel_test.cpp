// Redis Sentinel: two instances find the master through three sentinels of
// the test's own. When the master dies, the sentinels promote the replica;
// the instances end their sessions with 1012, find the new master, and relay
// across instances again. When the master moves while still reachable (a
// failover asked of the sentinels), only the sentinels' word tells the
// instances, and they follow it. Nothing of the old membership is left once
// everyone has gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/app_fixture.hpp"
#include "integration/ws_client.hpp"
#include "process/child.hpp"
#include "support/postgres_server.hpp"

using namespace testapp;
using namespace std::chrono_literals;

namespace {

// A redis-server process of the test's own, stopped by pid.
class RedisProcess {
 public:
  RedisProcess(const std::vector<std::string>& args, const std::string& log) {
    // Built before the fork: the instances' threads may hold the
    // allocator's lock at that moment, and the child must not need it.
    std::vector<char*> argv{const_cast<char*>("redis-server")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
  }
  ~RedisProcess() { kill(SIGKILL); }
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// One command over TCP; the reply as text ("" when there is none).
std::string ask(unsigned short port, const std::vector<std::string>& args) {
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, timeval{1, 0});
  if (!c || c->err) {
    if (c) redisFree(c);
    return "";
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  std::string out;
  if (r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)) out.assign(r->str, r->len);
  if (r && r->type == REDIS_REPLY_ERROR) out = "(error) " + std::string(r->str, r->len);
  if (r && r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
  if (r && r->type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < r->elements; ++i) {
      const redisReply* e = r->element[i];
      out += (i ? " " : "") + (e->type == REDIS_REPLY_STRING    ? std::string(e->str, e->len)
                               : e->type == REDIS_REPLY_INTEGER ? std::to_string(e->integer)
                                                                : std::string("[...]"));
    }
  }
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

bool eventually(const std::function<bool()>& what, std::chrono::seconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (what()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return what();
}

int closeCode(WsConn& c, int timeoutMs) {
  std::optional<Frame> f;
  do {
    f = c.read(timeoutMs);
  } while (f && f->opcode() != 8);
  return f ? f->closeCode() : -1;
}

class Sentinel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLMESH_MODE", "test", 1);
    if (::system("command -v redis-server >/dev/null 2>&1") != 0) GTEST_SKIP() << "redis-server is not installed";
    std::string whyNot;
    pg_ = qm_test::PostgresServer::Shared(&whyNot);
    if (!pg_) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
    ASSERT_TRUE(pg_->Reset());
    char tmpl[] = "/tmp/qm-sentinel-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (auto* p : {&first_, &second_}) *p = static_cast<unsigned short>(testproc::freePort());
    servers_.push_back(startServer(first_, 0));
    servers_.push_back(startServer(second_, first_));
    for (int i = 0; i < 3; ++i) {
      const auto port = static_cast<unsigned short>(testproc::freePort());
      sentinelPorts_.push_back(port);
      const std::string conf = dir_ + "/sentinel" + std::to_string(i) + ".conf";
      std::ofstream(conf) << "port " << port << "\nbind 127.0.0.1\ndir " << dir_
                          << "\nsentinel monitor mymaster 127.0.0.1 " << first_ << " 2\n"
                          << "sentinel down-after-milliseconds mymaster 1000\n"
                          << "sentinel failover-timeout mymaster 4000\n";
      sentinels_.push_back(std::make_unique<RedisProcess>(
          std::vector<std::string>{conf, "--sentinel"}, dir_ + "/sentinel" + std::to_string(i) + ".log"));
    }
    // The sentinels know the replica and each other before anything fails.
    ASSERT_TRUE(eventually(
        [&] {
          for (auto p : sentinelPorts_) {
            const std::string info = ask(p, {"INFO", "sentinel"});
            if (info.find("slaves=1,sentinels=3") == std::string::npos) return false;
          }
          return true;
        },
        30s))
        << ask(sentinelPorts_[0], {"INFO", "sentinel"});
    std::string url = "redis-sentinel://";
    for (auto p : sentinelPorts_) url += (url.back() == '/' ? "" : ",") + std::string("127.0.0.1:") + std::to_string(p);
    url += "/mymaster";
    for (const char* name : {"sa", "sb"}) {
      quillmesh::app::AppConfig cfg{"127.0.0.1:0", pg_->URI(), kSecret};
      cfg.BusURL = url;
      cfg.InstanceID = name;
      auto built = quillmesh::app::NewApplication(cfg);
      ASSERT_TRUE(built) << built.error().message;
      ASSERT_TRUE((*built)->Start(false));
      ports_.push_back((*built)->Port());
      apps_.push_back(std::move(*built));
    }
    for (const char* name : {"alice", "bob"}) {
      const std::string creds = std::string(R"({"username":")") + name + R"(","password":"passw0rd"})";
      ASSERT_EQ(request(ports_[0], "POST", "/api/auth/register", creds).status, 200);
      auto login = request(ports_[0], "POST", "/api/auth/login", creds);
      tokens_.push_back(field(login.body, "token"));
      ids_.push_back(field(login.body, "id"));
    }
    auto created = request(ports_[0], "POST", "/api/rooms/create", "", bearer(tokens_[0]));
    room_ = field(created.body, "id");
  }

  void TearDown() override {
    for (auto& a : apps_) EXPECT_TRUE(a->Stop());
    sentinels_.clear();
    servers_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<RedisProcess> startServer(unsigned short port, unsigned short masterPort) {
    std::vector<std::string> args{"--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--dir", dir_};
    if (masterPort) args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(masterPort)});
    auto p = std::make_unique<RedisProcess>(args, dir_ + "/redis" + std::to_string(port) + ".log");
    EXPECT_TRUE(eventually([&] { return ask(port, {"PING"}) == "PONG"; }, 10s));
    return p;
  }

  unsigned short masterPort() {
    const std::string addr = ask(sentinelPorts_[0], {"SENTINEL", "get-master-addr-by-name", "mymaster"});
    return static_cast<unsigned short>(std::atoi(addr.c_str() + addr.find(' ') + 1));
  }

  // A session of user k on instance i, joined, once the instance admits it.
  std::unique_ptr<WsConn> joined(int i, int k, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto c = std::make_unique<WsConn>();
      if (c->open(ports_[static_cast<std::size_t>(i)], "/api/ws/" + room_ + "?access_token=" + tokens_[static_cast<std::size_t>(k)],
                  kHandshakeHeaders)
              .starts_with("HTTP/1.1 101")) {
        c->text(R"({"type":"join"})");
        if (c->message(5000).find(R"("type":"join")") != std::string::npos) return c;
      }
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  // alice on instance 0 and bob on instance 1, joined, once alice has heard
  // bob join (as a client waits for a member before calling it).
  void meet(std::unique_ptr<WsConn>& a, std::unique_ptr<WsConn>& b, std::chrono::seconds within) {
    a = joined(0, 0, within);
    b = joined(1, 1, within);
    ASSERT_TRUE(a && b) << "not admitted within " << within.count() << " s";
    for (std::string m = a->message(5000); !m.empty(); m = a->message(5000)) {
      if (m.find(R"("type":"join")") != std::string::npos && m.find(R"("user_id":")" + ids_[1]) != std::string::npos) return;
    }
    ADD_FAILURE() << "alice never heard bob join";
  }

  // alice on instance 0 and bob on instance 1 reach each other.
  void relayBothWays(WsConn& a, WsConn& b, const std::string& tag) {
    // What else arrives meanwhile (joins, leaves) is kept for the failure
    // message.
    auto await = [&tag](WsConn& c, std::string& seen) {
      for (std::string got = c.message(5000); !got.empty(); got = c.message(5000)) {
        if (got.find(tag) != std::string::npos) return true;
        seen += got + "\n";
      }
      return false;
    };
    std::string seen;
    a.text(R"({"type":"offer","target_id":")" + ids_[1] + R"(","data":{"sdp":{"type":"offer","sdp":")" + tag + R"("}}})");
    const bool reached = await(b, seen);
    EXPECT_TRUE(reached) << tag << ": alice to bob; bob heard:\n" << seen;
    if (!reached) {
      const unsigned short m = masterPort();
      std::string room = ask(m, {"HGETALL", "qm:room:" + room_});
      std::replace(room.begin(), room.end(), '\n', '|');
      ADD_FAILURE() << "master " << m << " room: " << room << "\nalice " << ids_[0] << " bob " << ids_[1]
                    << "\nclaims: " << ask(m, {"PTTL", "qm:hb:sa"}) << " " << ask(m, {"PTTL", "qm:hb:sb"})
                    << " clock " << ask(m, {"GET", "qm:clock"}) << " awake " << ask(m, {"GET", "qm:awake"})
                    << "\nsubscribers: " << ask(m, {"PUBSUB", "NUMSUB", "qm:r:" + room_, "qm:i:sa", "qm:i:sb"});
    }
    seen.clear();
    b.text(R"({"type":"answer","target_id":")" + ids_[0] + R"(","data":{"sdp":{"type":"answer","sdp":")" + tag + R"("}}})");
    EXPECT_TRUE(await(a, seen)) << tag << ": bob to alice; alice heard:\n" << seen;
  }

  qm_test::PostgresServer* pg_ = nullptr;
  std::string dir_;
  unsigned short first_ = 0, second_ = 0;
  std::vector<std::unique_ptr<RedisProcess>> servers_, sentinels_;
  std::vector<unsigned short> sentinelPorts_;
  std::vector<std::unique_ptr<quillmesh::app::Application>> apps_;
  std::vector<unsigned short> ports_;
  std::vector<std::string> tokens_, ids_;
  std::string room_;
};

TEST_F(Sentinel, InstancesFollowTheMasterThroughFailovers) {
  std::unique_ptr<WsConn> a, b;
  meet(a, b, 10s);
  relayBothWays(*a, *b, "before");

  // The master dies: the replica is promoted.
  servers_[0]->kill(SIGKILL);
  EXPECT_EQ(closeCode(*a, 20000), 1012);
  EXPECT_EQ(closeCode(*b, 20000), 1012);
  ASSERT_TRUE(eventually([&] { return masterPort() == second_; }, 30s)) << "no promotion";
  meet(a, b, 10s);  // within 10 s of the promotion
  relayBothWays(*a, *b, "after the promotion");

  // The old master comes back as a replica, and the sentinels are asked to
  // fail over to it: the master the instances are connected to stays up,
  // as a replica, and only the sentinels say it moved.
  servers_[0] = startServer(first_, second_);
  ASSERT_TRUE(eventually(
      [&] { return ask(first_, {"INFO", "replication"}).find("master_link_status:up") != std::string::npos; }, 20s));
  ASSERT_TRUE(eventually(
      [&] {
        return ask(sentinelPorts_[0], {"INFO", "sentinel"}).find("slaves=1,sentinels=3") != std::string::npos &&
               ask(sentinelPorts_[0], {"SENTINEL", "FAILOVER", "mymaster"}) == "OK";
      },
      20s));
  ASSERT_TRUE(eventually([&] { return masterPort() == first_; }, 30s)) << "no failover";
  EXPECT_EQ(closeCode(*a, 20000), 1012);
  EXPECT_EQ(closeCode(*b, 20000), 1012);
  meet(a, b, 10s);  // within 10 s of the switch
  relayBothWays(*a, *b, "after the switch");

  a.reset();
  b.reset();
  EXPECT_TRUE(eventually([&] { return ask(first_, {"KEYS", "qm:room:*"}).empty(); }, 10s))
      << ask(first_, {"KEYS", "qm:room:*"});
}

}  // namespace
