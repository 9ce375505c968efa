// The membership scripts run on their own against a Redis server of the
// test's own: what each leaves in the keys and what it announces.
#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "infrastructure/bus/redis/location.hpp"
#include "infrastructure/bus/redis/resp.hpp"
#include "infrastructure/bus/redis/scripts.hpp"
#include "infrastructure/bus/redis/wire.hpp"
#include "support/redis_server.hpp"

namespace bus = quillmesh::infrastructure::bus::redis;

namespace {

using Ctx = std::unique_ptr<redisContext, decltype(&redisFree)>;
using ReplyPtr = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

// "user@instance" for every entry, sorted: the room as an announcement gives it.
std::vector<std::string> roomOf(const bus::Announcement& a) {
  std::vector<std::string> out;
  for (const auto& e : a.entries) out.push_back(std::string(e.user) + "@" + std::string(e.instance));
  std::sort(out.begin(), out.end());
  return out;
}

class Scripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new qm_test::RedisServer();
    whyNot_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!whyNot_.empty()) GTEST_SKIP() << "Redis cases skipped: " << whyNot_;
    db_ = connect();
    ASSERT_TRUE(db_);
    run({"FLUSHALL"});
    sub_ = connect();
    ASSERT_TRUE(sub_);
    timeval limit{3, 0};
    redisSetTimeout(sub_.get(), limit);
    for (const char* room : {"R1", "R2"}) {
      const std::string channel = bus::roomChannel(room);
      ReplyPtr r(static_cast<redisReply*>(redisCommand(sub_.get(), "SUBSCRIBE %s", channel.c_str())),
                 freeReplyObject);
      ASSERT_TRUE(r);
    }
  }

  Ctx connect() {
    Ctx c(redisConnectUnix(server_->Socket().c_str()), redisFree);
    if (!c || c->err) return Ctx(nullptr, redisFree);
    return c;
  }

  ReplyPtr run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(db_.get(), static_cast<int>(argv.size()), argv.data(),
                                                               lens.data())),
                    freeReplyObject);
  }

  long long join(const std::string& room, const std::string& user, const std::string& name, const std::string& inst,
                 const std::string& conn, const std::string& limit = "0") {
    auto r = run({"EVAL", std::string(bus::joinScript), "3", bus::roomKey(room), bus::roomsOfKey(inst),
                  bus::instancesKey(), room, user, name, inst, conn, bus::roomChannel(room), limit});
    EXPECT_TRUE(r && r->type == REDIS_REPLY_INTEGER) << (r && r->str ? r->str : "");
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  }
  long long leave(const std::string& room, const std::string& user, const std::string& name, const std::string& inst,
                  const std::string& conn) {
    auto r = run({"EVAL", std::string(bus::leaveScript), "1", bus::roomKey(room), room, user, name, inst, conn,
                  bus::roomChannel(room), std::string(bus::kPrefix)});
    EXPECT_TRUE(r && r->type == REDIS_REPLY_INTEGER) << (r && r->str ? r->str : "");
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  }
  long long reap(const std::string& only = "") {
    auto r = run({"EVAL", std::string(bus::reapScript), "0", std::string(bus::kPrefix), only, "10000",
                  std::string(bus::clockGapMs)});
    EXPECT_TRUE(r && r->type == REDIS_REPLY_INTEGER) << (r && r->str ? r->str : "");
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  }

  // The next publication on a subscribed room channel: the room and the raw message.
  std::pair<std::string, std::string> next() {
    void* raw = nullptr;
    if (redisGetReply(sub_.get(), &raw) != REDIS_OK || !raw) return {};
    ReplyPtr r(static_cast<redisReply*>(raw), freeReplyObject);
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) return {};
    const std::string channel(r->element[1]->str, r->element[1]->len);
    return {channel.substr(bus::roomChannel("").size()), std::string(r->element[2]->str, r->element[2]->len)};
  }
  bus::Announcement announcement(const std::string& room, std::string& keep) {
    auto [got, message] = next();
    EXPECT_EQ(got, room);
    keep = std::move(message);
    bus::Announcement a;
    EXPECT_TRUE(bus::parseAnnouncement(keep, a)) << keep;
    return a;
  }
  // Nothing else was published on room: a marker sent now is the next thing heard.
  void expectNothingMore(const std::string& room) {
    run({"PUBLISH", bus::roomChannel(room), "marker"});
    EXPECT_EQ(next(), std::make_pair(room, std::string("marker")));
  }
  std::set<std::string> members(const std::string& key) {
    std::set<std::string> out;
    auto r = run({"SMEMBERS", key});
    for (size_t i = 0; r && i < r->elements; ++i) out.insert(r->element[i]->str);
    return out;
  }
  // Heartbeats have reached Redis without a gap for long: the reaper acts.
  void awakeLongAgo() {
    run({"SET", std::string(bus::kPrefix) + "awake", "0"});
    run({"SET", std::string(bus::kPrefix) + "clock", std::to_string(std::numeric_limits<long long>::max() / 2)});
  }
  long long script(std::string_view text, std::initializer_list<std::string> args) {
    std::vector<std::string> all{"EVAL", std::string(text)};
    all.insert(all.end(), args);
    auto r = run(all);
    EXPECT_TRUE(r && r->type == REDIS_REPLY_INTEGER) << (r && r->str ? r->str : "");
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  }
  // The heartbeat's answer: "1" or "0", then the instances it names.
  std::vector<std::string> heartbeat(const std::string& key, const std::string& token) {
    auto r = run({"EVAL", std::string(bus::heartbeatScript), "1", key, token, "10000", std::string(bus::kPrefix),
                  std::string(bus::clockGapMs), std::string(bus::readsConcatenatedMark)});
    std::vector<std::string> out;
    EXPECT_TRUE(r && r->type == REDIS_REPLY_ARRAY) << (r && r->str ? r->str : "");
    if (!r || r->type != REDIS_REPLY_ARRAY) return {"(no array)"};
    for (std::size_t i = 0; i < r->elements; ++i) {
      const redisReply* e = r->element[i];
      out.push_back(e->type == REDIS_REPLY_INTEGER ? std::to_string(e->integer) : std::string(e->str, e->len));
    }
    return out;
  }
  std::string entry(const std::string& room, const std::string& user) {
    auto r = run({"HGET", bus::roomKey(room), user});
    return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "(none)";
  }

  static inline qm_test::RedisServer* server_ = nullptr;
  static inline std::string whyNot_;
  Ctx db_{nullptr, redisFree};
  Ctx sub_{nullptr, redisFree};
};

TEST_F(Scripts, JoinRegistersAndAnnouncesTheWholeRoom) {
  std::string keep;
  join("R1", "u1", "ann", "A", "1");
  auto first = announcement("R1", keep);
  EXPECT_EQ(first.kind, 'J');
  EXPECT_EQ(first.user, "u1");
  EXPECT_EQ(first.name, "ann");
  EXPECT_EQ(first.instance, "A");
  EXPECT_EQ(first.connection, "1");
  EXPECT_EQ(roomOf(first), std::vector<std::string>{"u1@A"});

  // A name with the separators in it survives the hash and the announcement.
  join("R1", "u2", "b\n:3:x", "B", "7");
  auto second = announcement("R1", keep);
  EXPECT_EQ(roomOf(second), (std::vector<std::string>{"u1@A", "u2@B"}));
  for (const auto& e : second.entries) {
    if (e.user == "u2") {
      EXPECT_EQ(e.name, "b\n:3:x");
    }
  }
  EXPECT_EQ(entry("R1", "u2"), "B\n7\nb\n:3:x");
  EXPECT_EQ(members(bus::roomsOfKey("A")), std::set<std::string>{"R1"});
  EXPECT_EQ(members(bus::instancesKey()), (std::set<std::string>{"A", "B"}));
}

TEST_F(Scripts, JoinElsewhereTakesTheEntryOver) {
  std::string keep;
  join("R1", "u1", "ann", "A", "1");
  announcement("R1", keep);
  join("R1", "u1", "ann", "B", "9");
  auto a = announcement("R1", keep);
  EXPECT_EQ(a.instance, "B");
  EXPECT_EQ(roomOf(a), std::vector<std::string>{"u1@B"});
  EXPECT_EQ(entry("R1", "u1"), "B\n9\nann");
}

// The limit counts users, not connections: a registered user coming back
// on another connection or instance is never refused, a new one is once the
// room is full, and a refusal changes and announces nothing.
TEST_F(Scripts, JoinRefusesANewUserOnlyWhenTheRoomIsFull) {
  std::string keep;
  EXPECT_EQ(join("R1", "u1", "ann", "A", "1", "2"), 1);
  announcement("R1", keep);
  EXPECT_EQ(join("R1", "u2", "bob", "B", "2", "2"), 1);
  announcement("R1", keep);

  EXPECT_EQ(join("R1", "u3", "cat", "A", "3", "2"), bus::joinRoomFull);
  EXPECT_EQ(entry("R1", "u3"), "(none)");
  EXPECT_EQ(members(bus::roomsOfKey("A")), std::set<std::string>{"R1"});
  expectNothingMore("R1");

  EXPECT_EQ(join("R1", "u2", "bob", "A", "4", "2"), 1);  // u2 again, elsewhere
  EXPECT_EQ(roomOf(announcement("R1", keep)), (std::vector<std::string>{"u1@A", "u2@A"}));
  EXPECT_EQ(join("R1", "u3", "cat", "A", "3", "0"), 1);  // no limit
  announcement("R1", keep);

  // A place freed by a leave is taken again.
  EXPECT_EQ(leave("R1", "u1", "ann", "A", "1"), 1);
  announcement("R1", keep);
  EXPECT_EQ(join("R1", "u4", "dan", "B", "5", "3"), 1);
  EXPECT_EQ(join("R1", "u5", "eve", "B", "6", "3"), bus::joinRoomFull);
}

TEST_F(Scripts, LeaveDeletesOnlyItsOwnEntry) {
  std::string keep;
  join("R1", "u1", "ann", "A", "1");
  join("R1", "u1", "ann", "B", "2");  // the user came back on B
  join("R1", "u2", "bob", "A", "3");
  join("R1", "u3", "cat", "A", "12");
  for (int i = 0; i < 4; ++i) announcement("R1", keep);

  // Connections that no longer hold the entry: another instance's, and one
  // whose number is a prefix of the holder's. Nothing changes, nothing is said.
  const struct {
    const char *user, *inst, *conn;
  } notTheirs[] = {{"u1", "A", "1"}, {"u3", "A", "1"}, {"u2", "AB", "3"}};
  for (const auto& c : notTheirs) {
    EXPECT_EQ(leave("R1", c.user, "x", c.inst, c.conn), bus::leaveHeldByOther) << c.user << "@" << c.inst;
  }
  expectNothingMore("R1");
  EXPECT_EQ(entry("R1", "u1"), "B\n2\nann");
  EXPECT_EQ(entry("R1", "u3"), "A\n12\ncat");

  // The holder leaves: the entry goes, B has no one left in the room.
  EXPECT_EQ(leave("R1", "u1", "ann", "B", "2"), 1);
  auto gone = announcement("R1", keep);
  EXPECT_EQ(gone.kind, 'L');
  EXPECT_EQ(gone.user, "u1");
  EXPECT_EQ(roomOf(gone), (std::vector<std::string>{"u2@A", "u3@A"}));
  EXPECT_EQ(entry("R1", "u1"), "(none)");
  EXPECT_EQ(members(bus::roomsOfKey("B")), std::set<std::string>{});
  EXPECT_EQ(members(bus::roomsOfKey("A")), std::set<std::string>{"R1"});

  // A session that never joined still announces its leave.
  EXPECT_EQ(leave("R1", "u9", "zed", "A", "4"), 0);
  auto none = announcement("R1", keep);
  EXPECT_EQ(none.kind, 'L');
  EXPECT_EQ(roomOf(none), (std::vector<std::string>{"u2@A", "u3@A"}));
  expectNothingMore("R1");
}

TEST_F(Scripts, ReaperClearsOnlySilentInstancesOnceEach) {
  std::string keep;
  awakeLongAgo();
  run({"SET", bus::heartbeatKey("A"), "1", "PX", "10000"});
  join("R1", "a1", "ann", "A", "1");
  join("R1", "d1", "dan", "D", "2");
  join("R1", "d2", "deb", "D", "3");
  join("R2", "d1", "dan", "D", "4");
  for (int i = 0; i < 4; ++i) next();

  EXPECT_EQ(reap(), 1);  // D has no heartbeat
  std::multiset<std::string> leaves;
  std::vector<std::string> last;
  for (int i = 0; i < 3; ++i) {
    auto [room, message] = next();
    bus::Announcement a;
    ASSERT_TRUE(bus::parseAnnouncement(message, a)) << message;
    EXPECT_EQ(a.kind, 'R');
    EXPECT_EQ(a.instance, "D");
    leaves.insert(room + ":" + std::string(a.user) + ":" + std::string(a.name));
    if (room == "R1") last = roomOf(a);
  }
  EXPECT_EQ(leaves, (std::multiset<std::string>{"R1:d1:dan", "R1:d2:deb", "R2:d1:dan"}));
  EXPECT_EQ(last, std::vector<std::string>{"a1@A"});  // after the second of R1's leaves
  EXPECT_EQ(entry("R1", "a1"), "A\n1\nann");
  EXPECT_EQ(members(bus::instancesKey()), std::set<std::string>{"A"});

  // Another instance's reaper a moment later finds nothing left to announce.
  EXPECT_EQ(reap(), 0);
  expectNothingMore("R1");
  expectNothingMore("R2");

  // An instance clearing itself (at shutdown) needs no expired heartbeat.
  EXPECT_EQ(reap("A"), 1);
  auto a = announcement("R1", keep);
  EXPECT_EQ(a.user, "a1");
  EXPECT_TRUE(a.entries.empty());
}

// Claims on instance names: taken when free or already one's own, refused
// when another process's; renewed and given up only by their holder.
TEST_F(Scripts, ClaimsAreTakenAndRenewedOnlyByTheirHolder) {
  const std::string key = bus::heartbeatKey("A");
  const auto claim = [&](const std::string& token) { return script(bus::claimScript, {"1", key, token, "10000"}); };
  const auto renew = [&](const std::string& token) { return heartbeat(key, token).at(0); };
  EXPECT_EQ(renew("t1"), "0");  // nothing to renew
  EXPECT_EQ(claim("t1"), 1);
  EXPECT_EQ(claim("t1"), 1);  // again, its own
  EXPECT_EQ(claim("t2"), 0);  // another process with the same name
  EXPECT_EQ(renew("t2"), "0");
  EXPECT_EQ(renew("t1"), "1");
  run({"DEL", key});            // the claim lapsed
  EXPECT_EQ(renew("t1"), "0");  // its holder must register again, not renew
  EXPECT_EQ(claim("t2"), 1);
  EXPECT_EQ(script(bus::releaseScript, {"1", key, "t1"}), 0);  // not t1's to give up
  EXPECT_EQ(script(bus::releaseScript, {"1", key, "t2"}), 1);
  EXPECT_EQ(claim("t1"), 1);
}

// The heartbeat names the instances holding members whose claims say they
// read relays concatenated: not one of an earlier build, not one whose claim
// lapsed, and not one holding no members (nobody relays to it).
TEST_F(Scripts, HeartbeatNamesTheInstancesReadingConcatenatedRelays) {
  const std::string mark(bus::readsConcatenatedMark);
  for (const char* inst : {"A", "B", "C", "D"}) run({"SADD", bus::instancesKey(), inst});
  const std::pair<const char*, std::string> claims[] = {
      {"A", "ta" + mark}, {"B", "tb"}, {"D", "td" + mark}, {"E", "te" + mark}};
  for (const auto& [inst, token] : claims) run({"SET", bus::heartbeatKey(inst), token});
  auto named = heartbeat(bus::heartbeatKey("A"), "ta" + mark);
  std::sort(named.begin() + 1, named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"1", "A", "D"}));
  run({"SET", bus::heartbeatKey("B"), "tb2" + mark});  // B restarted on this build
  run({"DEL", bus::heartbeatKey("D")});                 // D's claim lapsed
  named = heartbeat(bus::heartbeatKey("A"), "ta" + mark);
  std::sort(named.begin() + 1, named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"1", "A", "B"}));
}

// After Redis itself stood still every claim may have lapsed meanwhile: the
// reaper leaves lapsed claims alone until heartbeats have been arriving
// again for a claim's lifetime.
TEST_F(Scripts, ReaperWaitsOutAGapInRedissClock) {
  const std::string prefix(bus::kPrefix);
  join("R1", "d1", "dan", "D", "2");  // D holds no claim
  next();
  run({"SET", prefix + "clock", "1"});  // the last tick, long ago on Redis's clock
  EXPECT_EQ(reap(), 0);
  EXPECT_EQ(reap(), 0);  // ticking again, but not yet for a lifetime
  EXPECT_EQ(entry("R1", "d1"), "D\n2\ndan");
  run({"DECRBY", prefix + "awake", "10000"});
  EXPECT_EQ(reap(), 1);
  EXPECT_EQ(entry("R1", "d1"), "(none)");
}

}  // namespace

namespace {

// Relays go out without a reply to read; the replies of the commands around
// them must still reach their own callbacks, and the relays arrive in order.
// A connection of the bus's own to the test's Redis, connected on io.
std::shared_ptr<bus::RespConnection> connectOn(boost::asio::io_context& io, const std::string& socket,
                                               const std::string& user = "", const std::string& password = "") {
  auto loc = bus::ParseBusLocation("unix://" + socket);
  if (!loc) return nullptr;
  loc->user = user;
  loc->password = password;
  auto conn = std::make_shared<bus::RespConnection>(io);
  std::string connectErr = "never";
  conn->connect(*loc, std::chrono::seconds(3), [&](const std::string& err) { connectErr = err; });
  while (connectErr == "never" && io.run_one_for(std::chrono::seconds(3)) > 0) {
  }
  io.restart();
  if (!connectErr.empty()) ADD_FAILURE() << "connect: " << connectErr;
  return connectErr.empty() ? conn : nullptr;
}

// The same for a user that Redis refuses CLIENT REPLY SKIP: its replies are
// then read and dropped instead of shifting onto the next command.
TEST_F(Scripts, ReplylessSendsKeepTheOtherRepliesMatched) {
  run({"ACL", "SETUSER", "noskip", "on", ">noskip-pw-1", "~*", "&*", "+@all", "-client|reply"});
  const struct {
    const char *user, *password;
    bool skips;
  } users[] = {{"", "", true}, {"noskip", "noskip-pw-1", false}};
  for (const auto& u : users) {
    SCOPED_TRACE(*u.user ? u.user : "default user");
    boost::asio::io_context io;
    auto conn = connectOn(io, server_->Socket(), u.user, u.password);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->skipsReplies(), u.skips);

    std::vector<std::string> replies;
    auto keep = [&](const bus::Reply* r) { replies.push_back(r ? r->str + "/" + std::to_string(r->integer) : "none"); };
    conn->command({"ECHO", "first"}, keep);
    for (const char* m : {"a", "b", "c"}) ASSERT_TRUE(conn->publish(bus::roomChannel("R1"), m, false, nullptr));
    conn->command({"ECHO", "second"}, keep);
    ASSERT_TRUE(conn->publish(bus::roomChannel("R1"), "d", false, nullptr));
    conn->command({"INCR", "counter"}, keep);
    while (replies.size() < 3 && io.run_one_for(std::chrono::seconds(3)) > 0) {
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"first/0", "second/0", "/1"}));
  for (const char* m : {"a", "b", "c", "d"}) EXPECT_EQ(next(), std::make_pair(std::string("R1"), std::string(m)));
  conn->close();
  run({"DEL", "counter"});
  }
}

// Replies stay off over a run of relays and come back on for the next
// command that reads one: each relay costs Redis one command, not two.
TEST_F(Scripts, ARunOfRelaysCostsRedisOneCommandEach) {
  run({"CONFIG", "RESETSTAT"});
  boost::asio::io_context io;
  auto conn = connectOn(io, server_->Socket());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->skipsReplies());
  std::vector<std::string> replies;
  auto keep = [&](const bus::Reply* r) { replies.push_back(r ? r->str : "none"); };
  const std::string channel = bus::roomChannel("nobody-listens");
  for (const char* echo : {"first", "second"}) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(conn->publish(channel, "m", false, nullptr));
    conn->command({"ECHO", echo}, keep);
  }
  while (replies.size() < 2 && io.run_one_for(std::chrono::seconds(3)) > 0) {
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"first", "second"}));
  auto calls = [&](const std::string& command) {
    auto r = run({"INFO", "commandstats"});
    const std::string text = r && r->str ? std::string(r->str, r->len) : "";
    const std::string key = "cmdstat_" + command + ":calls=";
    const auto at = text.find(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
  };
  EXPECT_EQ(calls("publish"), 200);
  // The probe at connect, then OFF and ON around each run.
  EXPECT_EQ(calls("client|reply"), 5);
  conn->close();
}

// One client flooding members on other instances while Redis stalls: what
// waits for Redis stops growing at the bound and further relays are refused;
// what was taken is delivered, in order, once Redis reads again.
TEST_F(Scripts, WhatWaitsForAStalledRedisIsBounded) {
  boost::asio::io_context io;
  auto conn = connectOn(io, server_->Socket());
  ASSERT_TRUE(conn);
  server_->Pause();
  struct Resume {
    qm_test::RedisServer* s;
    ~Resume() { s->Resume(); }
  } resume{server_};

  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t bound = bus::RespConnection::queueLimit / kMiB;
  std::size_t taken = 0;
  for (; taken < 2 * bound; ++taken) {
    const std::string payload = std::to_string(taken) + ":" + std::string(kMiB, 'x');
    if (!conn->publish(bus::roomChannel("R1"), payload, false, nullptr)) break;
  }
  // The bound, plus the message that crossed it and what the socket buffer took.
  EXPECT_GE(taken, bound);
  EXPECT_LE(taken, bound + 2);

  server_->Resume();
  std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
  for (std::size_t i = 0; i < taken; ++i) {
    auto [room, message] = next();
    ASSERT_EQ(room, "R1") << "message " << i;
    EXPECT_EQ(message.substr(0, message.find(':')), std::to_string(i));
  }
  io.stop();
  runner.join();
  conn->close();
}

// Published messages reach the handler whole and in order however Redis's
// writes and our reads cut them: payloads from empty to several read buffers
// long, with RESP's own framing inside them, and a subscription
// confirmation in between.
TEST_F(Scripts, PublishedMessagesArriveWholeHoweverTheReadsCutThem) {
  boost::asio::io_context io;
  auto conn = connectOn(io, server_->Socket());
  ASSERT_TRUE(conn);
  std::vector<std::string> got;
  std::vector<std::string> confirmed;
  conn->onMessage([&](std::string_view channel, std::string_view payload) {
    got.push_back(std::string(channel) + "|" + std::string(payload));
  });
  conn->onPush([&](bus::Reply& r) { confirmed.push_back(r.elements[1].str); });
  conn->command({"SUBSCRIBE", "c1"});
  while (confirmed.empty() && io.run_one_for(std::chrono::seconds(3)) > 0) {
  }
  ASSERT_EQ(confirmed, std::vector<std::string>{"c1"});

  std::vector<std::string> sent;
  const std::string framing = "*3\r\n$7\r\nmessage\r\n$2\r\nc1\r\n$-1\r\n";
  for (std::size_t size : {0, 1, 17, 1000, 65535, 65536, 200000, 3, 131072, 5}) {
    std::string payload = framing + std::to_string(size) + ":";
    for (std::size_t i = 0; payload.size() < size; ++i) payload += static_cast<char>('a' + i % 26);
    sent.push_back("c1|" + payload);
    run({"PUBLISH", "c1", payload});
    if (size == 65536) run({"PUBLISH", "not-subscribed", "x"});
  }
  conn->command({"SUBSCRIBE", "c2"});
  while (confirmed.size() < 2 && io.run_one_for(std::chrono::seconds(3)) > 0) {
  }
  EXPECT_EQ(confirmed, (std::vector<std::string>{"c1", "c2"}));
  run({"PUBLISH", "c2", "last"});
  sent.push_back("c2|last");
  while (got.size() < sent.size() && io.run_one_for(std::chrono::seconds(3)) > 0) {
  }
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i)  // payloads too long to print
    EXPECT_TRUE(got[i] == sent[i]) << "message " << i << ": " << got[i].size() << " bytes, " << sent[i].size() << " sent";
  conn->close();
}

// Relays queued from clients' loops wait for the loop's turn to end and then
// leave in one write, behind what was queued before them and ahead of what
// comes after.
TEST_F(Scripts, DeferredPublicationsWaitForTheLoopAndKeepTheOrder) {
  boost::asio::io_context io;
  auto conn = connectOn(io, server_->Socket());
  ASSERT_TRUE(conn);
  std::vector<std::function<void()>> deferred;
  const bus::RespConnection::Defer defer = [&](std::function<void()> task) { deferred.push_back(std::move(task)); };

  const std::string channel = bus::roomChannel("R1");
  ASSERT_TRUE(conn->publish(channel, "a", false, nullptr));
  for (const char* m : {"b", "c", "d"}) ASSERT_TRUE(conn->publish(channel, m, false, &defer));
  EXPECT_EQ(deferred.size(), 1u) << "one write for the whole turn";
  EXPECT_EQ(next(), std::make_pair(std::string("R1"), std::string("a")));
  ASSERT_TRUE(conn->publish(channel, "e", false, nullptr));  // takes what waits along, in order
  deferred[0]();
  for (const char* m : {"b", "c", "d", "e"}) EXPECT_EQ(next(), std::make_pair(std::string("R1"), std::string(m)));

  // The next turn asks again, and its write needs the task.
  ASSERT_TRUE(conn->publish(channel, "f", false, &defer));
  ASSERT_EQ(deferred.size(), 2u);
  deferred[1]();
  EXPECT_EQ(next(), std::make_pair(std::string("R1"), std::string("f")));
  conn->close();
}


// Concatenable publications in a row on one channel leave as one message,
// up to the limit; another channel, a publication that is not concatenable
// and a command reading its reply each end the message, and every reply
// still reaches its own callback.
TEST_F(Scripts, ConcatenablePublicationsOfARunLeaveAsOneMessage) {
  boost::asio::io_context io;
  auto conn = connectOn(io, server_->Socket());
  ASSERT_TRUE(conn);
  std::vector<std::function<void()>> deferred;
  const bus::RespConnection::Defer defer = [&](std::function<void()> task) { deferred.push_back(std::move(task)); };
  std::vector<std::string> replies;
  auto keep = [&](const bus::Reply* r) { replies.push_back(r ? r->str : "none"); };
  const std::string r1 = bus::roomChannel("R1"), r2 = bus::roomChannel("R2");
  const std::string big(bus::RespConnection::concatenateLimit / 2, 'x');

  const struct {
    const std::string& channel;
    std::string message;
    bool concatenable;
  } sent[] = {{r1, "a", true},  {r1, "b", true}, {r2, "c", true}, {r2, "d", false}, {r2, "e", true},
              {r2, "f", true},  {r1, "g", true}, {r1, big, true}, {r1, big, true},  {r1, "h", true}};
  for (const auto& p : sent) {
    ASSERT_TRUE(conn->publish(p.channel, p.message, p.concatenable, &defer));
    if (p.message == "f") conn->command({"ECHO", "between"}, keep);
  }
  // The first asked for the turn's write; the ECHO's write, under way
  // since, takes along everything after it.
  ASSERT_EQ(deferred.size(), 1u);
  while (replies.empty() && io.run_one_for(std::chrono::seconds(3)) > 0) {
  }
  EXPECT_EQ(replies, std::vector<std::string>{"between"});
  const std::pair<std::string, std::string> heard[] = {
      {"R1", "ab"}, {"R2", "c"}, {"R2", "d"}, {"R2", "ef"}, {"R1", "g" + big}, {"R1", big + "h"}};
  for (const auto& h : heard) EXPECT_EQ(next(), h);
  conn->close();
}

}  // namespace
