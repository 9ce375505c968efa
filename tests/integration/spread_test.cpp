// Rooms whose members sit on different instances sharing one Redis and one
// PostgreSQL: each member must see exactly what it sees when the whole room
// is on one instance. Redis is a server of the test's own on a Unix socket.
#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <tuple>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/bus/redis/scripts.hpp"
#include "infrastructure/bus/redis/wire.hpp"
#include "integration/app_fixture.hpp"
#include "integration/ws_client.hpp"
#include "process/child.hpp"
#include "support/fault_proxy.hpp"
#include "support/redis_server.hpp"

using namespace testapp;

namespace {

// Participant lists come in no particular order: sorted here so that logs
// compare as sets.
std::string normalise(std::string m) {
  const std::string key = "\"participants\":[";
  const auto at = m.find(key);
  if (at == std::string::npos) return m;
  const auto start = at + key.size();
  const auto end = m.find(']', start);
  std::vector<std::string> items;
  std::string body = m.substr(start, end - start);
  for (std::size_t pos = 0; pos < body.size();) {
    const auto close = body.find('}', pos);
    items.push_back(body.substr(pos, close + 1 - pos));
    pos = close + 2;  // past "},"
  }
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const auto& i : items) joined += (joined.empty() ? "" : ",") + i;
  return m.substr(0, start) + joined + m.substr(end);
}

class Spread : public ::testing::Test {
 protected:
  enum Where { InProcess, A, B };

  static void SetUpTestSuite() {
    redis_ = new qm_test::RedisServer();
    redisWhyNot_ = redis_->Start();
    accountsMade_ = false;
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    ::setenv("QUILLMESH_MODE", "test", 1);
    if (!redisWhyNot_.empty()) GTEST_SKIP() << "Redis cases skipped: " << redisWhyNot_;
    std::string whyNot;
    pg_ = qm_test::PostgresServer::Shared(&whyNot);
    if (!pg_) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
    ASSERT_EQ(redis_->Start(), "");
    flushRedis();
    if (!accountsMade_) {
      ASSERT_TRUE(pg_->Reset());
    }
    ++run_;
    // The instances reach Redis over TCP through a proxy that can fail.
    proxy_ = std::make_unique<qm_test::FaultProxy>(qm_test::FaultProxy::unixSocket(redis_->Socket()));
    for (Where w : {InProcess, A, B}) {
      quillmesh::app::AppConfig cfg{"127.0.0.1:0", pg_->URI(), kSecret};
      if (w != InProcess) {
        cfg.BusURL = proxiedURL();
        cfg.InstanceID = std::string(w == A ? "a" : "b") + std::to_string(run_);
      }
      auto built = quillmesh::app::NewApplication(cfg);
      ASSERT_TRUE(built) << built.error().message;
      ASSERT_TRUE((*built)->Start(false));
      ports_.push_back((*built)->Port());
      apps_.push_back(std::move(*built));
    }
    // Accounts cost a password hash each: made once for all the cases.
    if (!accountsMade_) {
      alice_ = signUp("alice");
      bob_ = signUp("bob");
      carol_ = signUp("carol");
      accountsMade_ = true;
    }
    auto created = request(ports_[0], "POST", "/api/rooms/create", "", bearer(alice_.token));
    ASSERT_EQ(created.status, 200) << created.raw;
    room_ = field(created.body, "id");
  }

  void TearDown() override {
    if (redis_) {
      redis_->Resume();
      redis_->Start();
    }
    if (proxy_) proxy_->resume();
    for (auto& a : apps_) EXPECT_TRUE(a->Stop());
    apps_.clear();
    proxy_.reset();
  }

  struct Account {
    std::string username, token, userID;
  };
  Account signUp(const std::string& name) {
    const std::string creds = R"({"username":")" + name + R"(","password":"passw0rd"})";
    EXPECT_EQ(request(ports_[0], "POST", "/api/auth/register", creds).status, 200);
    auto login = request(ports_[0], "POST", "/api/auth/login", creds);
    EXPECT_EQ(login.status, 200) << login.raw;
    return {name, field(login.body, "token"), field(login.body, "id")};
  }

  std::string target(const Account& who) { return "/api/ws/" + room_ + "?access_token=" + who.token; }

  std::string proxiedURL(const std::string& credentials = "") const {
    return "redis://" + credentials + "127.0.0.1:" + std::to_string(proxy_->port()) + "/0";
  }
  // Whether Redis's hash key becomes empty (gone) within a few seconds.
  bool eventuallyEmpty(const std::string& key) {
    for (int i = 0; i < 100; ++i) {
      if (redisRun({"EXISTS", key}) == "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // A reply of the test's own connection to Redis, as text ("" for none).
  std::string redisRun(const std::vector<std::string>& args) {
    redisContext* c = redisConnectUnix(redis_->Socket().c_str());
    if (!c || c->err) return "";
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    std::string out;
    if (r && r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
    if (r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)) out.assign(r->str, r->len);
    if (r && r->type == REDIS_REPLY_ARRAY) out = std::to_string(r->elements) + " elements";
    if (r) freeReplyObject(r);
    redisFree(c);
    return out;
  }
  // One field of Redis's INFO, as a number.
  long long redisInfo(const std::string& section, const std::string& key) {
    const std::string info = redisRun({"INFO", section});
    const auto at = info.find(key + ":");
    return at == std::string::npos ? -1 : std::atoll(info.c_str() + at + key.size() + 1);
  }
  // The code of the close frame the server ends c with (-1: none came).
  static int closeCode(WsConn& c, int timeoutMs) {
    std::optional<Frame> f;
    do {
      f = c.read(timeoutMs);
    } while (f && f->opcode() != 8);
    return f ? f->closeCode() : -1;
  }
  // A new session of who on instance w, once the instance admits one again.
  std::unique_ptr<WsConn> dialWhenAdmitted(unsigned short port, const Account& who, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      auto attempt = std::make_unique<WsConn>();
      if (attempt->open(port, target(who), kHandshakeHeaders).starts_with("HTTP/1.1 101")) return attempt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }
  // alice on a and bob on b, joined, each knowing the other.
  void meet(std::unique_ptr<WsConn>& a, unsigned short portA, std::unique_ptr<WsConn>& b, unsigned short portB) {
    a = dialWhenAdmitted(portA, alice_);
    ASSERT_TRUE(a);
    joinAndWait(*a);
    b = dialWhenAdmitted(portB, bob_);
    ASSERT_TRUE(b);
    b->text(R"({"type":"join"})");
    ASSERT_EQ(normalise(b->message(5000)), joinMsg(bob_, {&alice_, &bob_}));
    // After an outage, bob's entry from before it is cleared (by his
    // instance or by the reaper) once Redis is back. When alice rejoined
    // first, she hears that leave before bob's new join; it leaves her list
    // true.
    std::string heard = normalise(a->message(5000));
    if (heard == leaveMsg(bob_, {&alice_})) heard = normalise(a->message(5000));
    ASSERT_EQ(heard, joinMsg(bob_, {&alice_, &bob_}));
  }
  // Each reaches the other with an offer, so each is a member the other's
  // instance can deliver to.
  void reachEachOther(WsConn& a, WsConn& b, const std::string& tag) {
    for (auto [from, to, toWho] : {std::tuple{&a, &b, &bob_}, std::tuple{&b, &a, &alice_}}) {
      from->text(R"({"type":"offer","target_id":")" + toWho->userID + R"(","data":{"sdp":{"type":"offer","sdp":")" +
                 tag + R"("}}})");
      const std::string got = to->message(5000);
      EXPECT_NE(got.find(tag), std::string::npos) << got;
    }
  }

  void flushRedis() {
    redisContext* c = redisConnectUnix(redis_->Socket().c_str());
    ASSERT_TRUE(c && !c->err);
    freeReplyObject(redisCommand(c, "FLUSHALL"));
    redisFree(c);
  }

  std::unique_ptr<WsConn> dial(unsigned short port, const Account& who) {
    auto c = std::make_unique<WsConn>();
    const std::string head = c->open(port, target(who), kHandshakeHeaders);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
    return c;
  }
  std::unique_ptr<WsConn> dial(Where w, const Account& who) { return dial(ports_[w], who); }

  std::string joinMsg(const Account& who, std::vector<const Account*> participants) {
    return normalise(R"({"type":"join","room_id":")" + room_ + R"(","user_id":")" + who.userID +
                     R"(","data":{"username":")" + who.username + R"(","participants":)" + list(participants) + "}}");
  }
  std::string leaveMsg(const Account& who, std::vector<const Account*> participants) {
    return normalise(R"({"type":"leave","room_id":")" + room_ + R"(","user_id":")" + who.userID +
                     R"(","data":{"username":")" + who.username + R"(","participants":)" + list(participants) + "}}");
  }
  static std::string list(const std::vector<const Account*>& who) {
    std::string out = "[";
    for (const Account* a : who)
      out += (out.size() > 1 ? "," : "") + std::string(R"({"user_id":")") + a->userID + R"(","username":")" +
             a->username + "\"}";
    return out + "]";
  }
  // Joins and waits for the join's own announcement.
  void joinAndWait(WsConn& c) {
    c.text(R"({"type":"join"})");
    ASSERT_NE(c.message(5000).find(R"("type":"join")"), std::string::npos);
  }

  static inline qm_test::RedisServer* redis_ = nullptr;
  static inline std::string redisWhyNot_;
  std::unique_ptr<qm_test::FaultProxy> proxy_;
  static inline int run_ = 0;
  static inline bool accountsMade_ = false;
  static inline Account alice_, bob_, carol_;
  qm_test::PostgresServer* pg_ = nullptr;
  std::vector<std::unique_ptr<quillmesh::app::Application>> apps_;
  std::vector<unsigned short> ports_;
  std::string room_;
};

// One scripted session of four connections (alice twice), played with every
// connection on the in-process hub, then with the room on one instance over
// the bus, then spread over two: every connection's log must be the same.
TEST_F(Spread, ScriptedSessionLooksTheSameWhereverItsMembersAre) {
  struct Placement {
    const char* name;
    Where at[4];
  };
  const Placement placements[] = {
      {"in-process", {InProcess, InProcess, InProcess, InProcess}},
      {"one instance over the bus", {A, A, A, A}},
      {"spread over two", {A, B, A, B}},
      {"spread the other way", {B, A, A, A}},
  };
  std::vector<std::vector<std::string>> reference;
  for (const auto& p : placements) {
    SCOPED_TRACE(p.name);
    const Account* who[4] = {&alice_, &bob_, &carol_, &alice_};
    std::vector<std::unique_ptr<WsConn>> c;
    for (int i = 0; i < 3; ++i) c.push_back(dial(p.at[i], *who[i]));
    std::vector<std::vector<std::string>> log(4);
    // Reads n messages on each of the connections listed.
    auto take = [&](std::initializer_list<std::pair<int, int>> counts) {
      for (auto [i, n] : counts)
        for (int k = 0; k < n; ++k) {
          log[i].push_back(normalise(c[i]->message(5000)));
          EXPECT_NE(log[i].back(), "") << "connection " << i << " is missing a message";
        }
    };
    auto relay = [&](int from, const char* type, const Account& to, const char* data) {
      c[from]->text(std::string(R"({"type":")") + type + R"(","target_id":")" + to.userID + R"(","data":)" + data + "}");
    };

    c[0]->text(R"({"type":"join"})");
    take({{0, 1}});
    c[1]->text(R"({"type":"join"})");
    take({{0, 1}, {1, 1}});
    c[2]->text(R"({"type":"join"})");
    take({{0, 1}, {1, 1}, {2, 1}});
    relay(0, "offer", bob_, R"({"sdp":{"type":"offer","sdp":"v=0"}})");
    take({{1, 1}});
    relay(1, "answer", alice_, R"({"sdp":{"type":"answer","sdp":"v=0"}})");
    take({{0, 1}});
    relay(2, "ice-candidate", alice_, R"({"candidate":{"candidate":"c","sdpMLineIndex":0,"sdpMid":"0"}})");
    relay(2, "ice-candidate", carol_, R"({"candidate":{"candidate":"self"}})");
    take({{0, 1}, {2, 1}});
    // alice again, elsewhere: the first connection is closed as replaced,
    // and its end leaves the new connection's entry alone.
    c.push_back(dial(p.at[3], alice_));
    c[3]->text(R"({"type":"join"})");
    take({{1, 1}, {2, 1}, {3, 1}});
    auto closing = c[0]->read(5000);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->closeCode(), 4001);
    EXPECT_EQ(closing->payload.substr(2), "replaced");
    EXPECT_TRUE(c[0]->ended(5000));
    relay(1, "offer", alice_, R"({"sdp":{"type":"offer","sdp":"to the new connection"}})");
    take({{3, 1}});
    c[1]->text(R"({"type":"leave"})");
    take({{2, 1}, {3, 1}});
    c[2].reset();  // carol goes: alice hears it on her new connection
    take({{3, 1}});
    // Nothing else arrived anywhere: a ping's answer is the next message.
    for (int i : {1, 3}) {
      c[i]->text(R"({"type":"ping","data":{"timestamp":1}})");
      EXPECT_NE(c[i]->message(5000).find(R"("type":"pong")"), std::string::npos) << i;
    }
    if (reference.empty()) {
      reference = log;
      continue;
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(log[i], reference[i]) << "connection " << i;
  }
  // The reference itself is what one instance does.
  ASSERT_EQ(reference.size(), 4u);
  ASSERT_EQ(reference[3].size(), 4u);
  EXPECT_EQ(reference[3][0], joinMsg(alice_, {&alice_, &bob_, &carol_}));
  EXPECT_NE(reference[3][1].find("to the new connection"), std::string::npos);
  EXPECT_EQ(reference[3][2], leaveMsg(bob_, {&alice_, &carol_}));
  EXPECT_EQ(reference[3][3], leaveMsg(carol_, {&alice_}));
  EXPECT_EQ(reference[2].back(), leaveMsg(bob_, {&alice_, &carol_}));
}

// Offer, answer and ICE candidate both ways between instances, byte for byte
// as one instance sends them.
TEST_F(Spread, RelaysCrossInstancesBothWays) {
  auto a = dial(A, alice_);
  auto b = dial(B, bob_);
  joinAndWait(*a);
  joinAndWait(*b);
  ASSERT_EQ(normalise(a->message(5000)), joinMsg(bob_, {&alice_, &bob_}));
  struct Case {
    const char* type;
    const char* data;
  };
  const Case cases[] = {
      {"offer", R"({"sdp":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}})"},
      {"answer", R"({"sdp":{"type":"answer","sdp":"v=0"}})"},
      {"ice-candidate", R"({"candidate":{"candidate":"candidate:0 1 UDP 1 10.0.0.1 9 typ host","sdpMLineIndex":0,"sdpMid":"0"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    for (auto [from, to, sender, receiver] :
         {std::tuple{a.get(), b.get(), &alice_, &bob_}, std::tuple{b.get(), a.get(), &bob_, &alice_}}) {
      from->text(std::string(R"({"type":")") + c.type + R"(","room_id":"R","user_id":"forged","target_id":")" +
                 receiver->userID + R"(","data":)" + c.data + "}");
      EXPECT_EQ(to->message(5000), std::string(R"({"type":")") + c.type + R"(","room_id":"R","user_id":")" +
                                       sender->userID + R"(","target_id":")" + receiver->userID + R"(","data":)" +
                                       c.data + "}");
    }
  }
}

// A sender's join and the messages it sends right after arrive in order,
// whether the receiver is on the sender's instance or another.
TEST_F(Spread, OneSendersMessagesArriveInOrder) {
  struct Case {
    const char* name;
    Where sender, receiver;
  };
  const Case cases[] = {{"in-process", InProcess, InProcess}, {"same instance", A, A}, {"other instance", A, B}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = dial(c.receiver, bob_);
    joinAndWait(*b);
    auto a = dial(c.sender, alice_);
    std::string burst = frameBytes(0x81, R"({"type":"join"})");
    for (int i = 0; i < 12; ++i)
      burst += frameBytes(0x81, R"({"type":"ice-candidate","target_id":")" + bob_.userID +
                                    R"(","data":{"candidate":{"candidate":"n)" + std::to_string(i) + "\"}}}");
    a->send(burst);
    EXPECT_EQ(normalise(b->message(5000)), joinMsg(alice_, {&alice_, &bob_}));
    for (int i = 0; i < 12; ++i) {
      const std::string m = b->message(5000);
      EXPECT_NE(m.find("\"candidate\":\"n" + std::to_string(i) + "\""), std::string::npos) << i << ": " << m;
    }
    a.reset();
    EXPECT_EQ(normalise(b->message(5000)), leaveMsg(alice_, {&bob_}));
    b.reset();
  }
}

// An instance that ends announces its members' leaves at once; one that
// dies without a word has them announced by the others' reaper.
TEST_F(Spread, InstanceThatEndsOrDiesLosesItsMembers) {
  struct Case {
    int signal;
    int waitMs;  // generous; SIGTERM's is below the reaper's limit
  };
  for (const Case c : {Case{SIGTERM, 8000}, Case{SIGKILL, 25000}}) {
    SCOPED_TRACE(c.signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    const int port = testproc::freePort();
    testproc::Child other({"-addr", "127.0.0.1:" + std::to_string(port), "-db", pg_->URI(), "-bus", redis_->URL(),
                           "-instance", "child" + std::to_string(c.signal) + "-" + std::to_string(run_)},
                          {{"JWT_SECRET", kSecret}, {"QUILLMESH_MODE", "test"}}, "/tmp");
    ASSERT_TRUE(other.waitForStderr("bus: connected")) << other.err();
    ASSERT_TRUE(other.waitForStderr("HTTP server started")) << other.err();
    auto b = dial(A, bob_);
    joinAndWait(*b);
    std::unique_ptr<WsConn> a;
    for (int i = 0; i < 50 && !a; ++i) {
      auto attempt = std::make_unique<WsConn>();
      if (attempt->open(static_cast<unsigned short>(port), target(alice_), kHandshakeHeaders).starts_with("HTTP/1.1 101"))
        a = std::move(attempt);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(a);
    joinAndWait(*a);
    ASSERT_EQ(normalise(b->message(5000)), joinMsg(alice_, {&alice_, &bob_}));
    other.signal(c.signal);
    EXPECT_EQ(normalise(b->message(c.waitMs)), leaveMsg(alice_, {&bob_}));
    other.wait();
  }
}

// Losing Redis ends the sessions with 1012 and refuses new ones with 503
// while REST goes on; once Redis is back, rooms work across instances again.
TEST_F(Spread, RedisLostAndBack) {
  auto a = dial(A, alice_);
  auto b = dial(B, bob_);
  joinAndWait(*a);
  joinAndWait(*b);
  a->message(5000);  // bob's join

  redis_->Kill();
  for (WsConn* c : {a.get(), b.get()}) {
    std::optional<Frame> f;
    do {
      f = c->read(5000);
    } while (f && f->opcode() != 8);
    ASSERT_TRUE(f) << "no close frame";
    EXPECT_EQ(f->closeCode(), 1012);
  }
  for (Where w : {A, B}) {
    auto refused = request(ports_[w], "GET", target(alice_), "", kHandshakeHeaders);
    EXPECT_EQ(refused.status, 503) << refused.raw;
    EXPECT_EQ(field(refused.body, "code"), "SERVICE_UNAVAILABLE") << refused.body;
    auto valid = request(ports_[w], "GET", "/api/rooms/" + room_ + "/validate");
    EXPECT_EQ(valid.status, 200) << valid.raw;
  }
  // The in-process instance never needed Redis.
  auto local = dial(InProcess, carol_);
  local.reset();

  ASSERT_EQ(redis_->Start(), "");
  std::unique_ptr<WsConn> again[2];
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 100 && !again[k]; ++i) {
      auto attempt = std::make_unique<WsConn>();
      if (attempt->open(ports_[k == 0 ? A : B], target(k == 0 ? alice_ : bob_), kHandshakeHeaders)
              .starts_with("HTTP/1.1 101"))
        again[k] = std::move(attempt);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(again[k]) << "no admission after Redis came back";
  }
  joinAndWait(*again[0]);
  joinAndWait(*again[1]);
  EXPECT_EQ(normalise(again[0]->message(5000)), joinMsg(bob_, {&alice_, &bob_}));
}

// Redis stopped, or the network to it silently dropping everything: each
// instance notices within seconds on its own (not when TCP gives up, minutes
// later), ends its sessions with 1012 rather than leaving them open and
// unreachable, and serves the room across instances again once Redis is
// back. Nobody is left in Redis once everyone has left.
TEST_F(Spread, RedisStoppedOrPartitionedEndsSessionsAndRecovers) {
  const struct {
    const char* what;
    std::function<void()> start, end;
    std::chrono::seconds lasting;
  } faults[] = {
      {"Redis stopped for 13 s", [&] { redis_->Pause(); }, [&] { redis_->Resume(); }, std::chrono::seconds(13)},
      {"Redis blackholed for 30 s", [&] { proxy_->blackhole(); }, [&] { proxy_->resume(); },
       std::chrono::seconds(30)},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    std::unique_ptr<WsConn> a, b;
    meet(a, ports_[A], b, ports_[B]);
    const auto began = std::chrono::steady_clock::now();
    f.start();
    // A generous bound: the point is seconds, not the minutes TCP takes.
    EXPECT_EQ(closeCode(*a, 20000), 1012);
    EXPECT_EQ(closeCode(*b, 20000), 1012);
    // Gone for good while Redis is away: their ends announce nothing later
    // that could cross the new sessions' joins.
    a.reset();
    b.reset();
    auto valid = request(ports_[A], "GET", "/api/rooms/" + room_ + "/validate");
    EXPECT_EQ(valid.status, 200) << valid.raw;
    std::this_thread::sleep_until(began + f.lasting);
    f.end();
    meet(a, ports_[A], b, ports_[B]);
    reachEachOther(*a, *b, "after");
    a.reset();
    EXPECT_EQ(normalise(b->message(5000)), leaveMsg(alice_, {&bob_}));
    b.reset();
    EXPECT_TRUE(eventuallyEmpty("qm:room:" + room_));
  }
}

// One signed-in client sending joins and leaves as fast as it can while
// Redis stands still: what it costs Redis once back is one change at a time
// for that session, not a queue of scripts, and the room ends up true.
TEST_F(Spread, JoinLeaveFloodWhileRedisStallsCostsOneChangeAtATime) {
  std::unique_ptr<WsConn> a, b;
  meet(a, ports_[A], b, ports_[B]);
  const long long inputBefore = redisInfo("stats", "total_net_input_bytes");
  redis_->Pause();
  std::string flood;
  for (int i = 0; i < 20000; ++i) {
    flood += frameBytes(0x81, R"({"type":"leave"})");
    flood += frameBytes(0x81, R"({"type":"join"})");
  }
  a->send(flood);
  a->sync();  // every frame has been read and acted on
  redis_->Resume();
  // The merged announcements of the flood reach both, then nothing else;
  // alice ends joined: bob reaches her, she reaches him.
  for (WsConn* c : {a.get(), b.get()}) {
    for (std::string m = c->message(3000); !m.empty(); m = c->message(1000)) {
      ASSERT_NE(m.find(R"("user_id":")" + alice_.userID + R"(")"), std::string::npos) << m;
    }
  }
  reachEachOther(*a, *b, "after the flood");
  // 40,000 frames of about 1.2 KB each went to Redis before; a few
  // changes' worth now.
  const long long sent = redisInfo("stats", "total_net_input_bytes") - inputBefore;
  EXPECT_LT(sent, 256 * 1024) << "bytes Redis read";
}

// An ACL user that may not use CLIENT REPLY SKIP: the instances read the
// replies their relays get instead of matching them to later commands,
// so heartbeats, joins and relays keep working through many relays.
TEST_F(Spread, UserRefusedReplySkippingStillRelaysAndStaysRegistered) {
  redisRun({"ACL", "SETUSER", "noskip", "on", ">noskip-pw-1", "~*", "&*", "+@all", "-client|reply"});
  std::vector<std::unique_ptr<quillmesh::app::Application>> limited;
  std::vector<unsigned short> ports;
  for (const char* name : {"c", "d"}) {
    quillmesh::app::AppConfig cfg{"127.0.0.1:0", pg_->URI(), kSecret};
    cfg.BusURL = proxiedURL("noskip:noskip-pw-1@");
    cfg.InstanceID = name + std::to_string(run_);
    auto built = quillmesh::app::NewApplication(cfg);
    ASSERT_TRUE(built) << built.error().message;
    ASSERT_TRUE((*built)->Start(false));
    ports.push_back((*built)->Port());
    limited.push_back(std::move(*built));
  }
  std::unique_ptr<WsConn> a, b;
  meet(a, ports[0], b, ports[1]);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 30; ++i) reachEachOther(*a, *b, "r" + std::to_string(round) + "-" + std::to_string(i));
    // Long enough for heartbeats, whose answers must be their own.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  reachEachOther(*a, *b, "last");
  a.reset();
  EXPECT_EQ(normalise(b->message(5000)), leaveMsg(alice_, {&bob_}));
  b.reset();
  for (auto& app : limited) EXPECT_TRUE(app->Stop());
}

// Relays for an instance whose claim says it reads concatenated relays may
// share one message; one of an earlier build, whose claim says nothing, gets
// every relay in a message of its own, as it reads them. The two stand-ins
// are registered by hand and their channels read by the test.
TEST_F(Spread, RelaysConcatenatedOnlyForInstancesThatReadThem) {
  namespace bus = quillmesh::infrastructure::bus::redis;
  auto a = dial(A, alice_);
  joinAndWait(*a);
  const std::string older = "older" + std::to_string(run_), newer = "newer" + std::to_string(run_);
  redisRun({"SET", bus::heartbeatKey(older), "t1", "PX", "60000"});
  redisRun({"SET", bus::heartbeatKey(newer), "t2" + std::string(bus::readsConcatenatedMark), "PX", "60000"});
  redisContext* sub = redisConnectUnix(redis_->Socket().c_str());
  ASSERT_TRUE(sub && !sub->err);
  std::unique_ptr<redisContext, decltype(&redisFree)> subOwner(sub, redisFree);
  timeval limit{5, 0};
  redisSetTimeout(sub, limit);
  for (const auto& inst : {older, newer}) {
    freeReplyObject(redisCommand(sub, "SUBSCRIBE %s", bus::instanceChannel(inst).c_str()));
  }
  for (const auto& [who, inst] : {std::pair{&bob_, older}, std::pair{&carol_, newer}}) {
    redisRun({"EVAL", std::string(bus::joinScript), "3", bus::roomKey(room_), bus::roomsOfKey(inst),
              bus::instancesKey(), room_, who->userID, who->username, inst, "1", bus::roomChannel(room_), "0"});
    ASSERT_NE(a->message(5000).find(who->userID), std::string::npos);
  }
  // A reads their claims when it first hears of them, and again with every
  // heartbeat (2 s): past one, both ways have had their say.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  // Per stand-in: each message heard on its channel, as the relays in it.
  const auto hear = [&](std::size_t relays) {
    std::map<std::string, std::vector<std::vector<std::string>>> heard;
    for (std::size_t n = 0; n < relays;) {
      void* raw = nullptr;
      if (redisGetReply(sub, &raw) != REDIS_OK || !raw) break;
      std::unique_ptr<redisReply, decltype(&freeReplyObject)> r(static_cast<redisReply*>(raw), freeReplyObject);
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) continue;
      const std::string channel(r->element[1]->str, r->element[1]->len);
      std::string_view in(r->element[2]->str, r->element[2]->len);
      std::vector<std::string> payloads;
      bus::Relay rl;
      while (bus::takeRelay(in, rl)) payloads.emplace_back(rl.payload);
      EXPECT_TRUE(in.empty()) << "not whole relays on " << channel;
      n += payloads.size();
      heard[channel.substr(bus::instanceChannel("").size())].push_back(std::move(payloads));
    }
    return heard;
  };
  constexpr int kEach = 12;
  std::string burst;
  for (const Account* to : {&bob_, &carol_}) {
    for (int i = 0; i < kEach; ++i)
      burst += frameBytes(0x81, R"({"type":"ice-candidate","target_id":")" + to->userID +
                                    R"(","data":{"candidate":{"candidate":"n)" + std::to_string(i) + "\"}}}");
  }
  a->send(burst);
  auto heard = hear(2 * kEach);
  for (const auto& inst : {older, newer}) {
    SCOPED_TRACE(inst);
    std::vector<std::string> all;
    for (const auto& m : heard[inst]) {
      if (inst == older) {
        EXPECT_EQ(m.size(), 1u) << "an earlier build reads one relay per message";
      }
      all.insert(all.end(), m.begin(), m.end());
    }
    ASSERT_EQ(all.size(), std::size_t{kEach});
    for (int i = 0; i < kEach; ++i)
      EXPECT_NE(all[i].find("\"candidate\":\"n" + std::to_string(i) + "\""), std::string::npos) << all[i];
  }
  EXPECT_LT(heard[newer].size(), std::size_t{kEach}) << "one burst, concatenated";
}

}  // namespace
