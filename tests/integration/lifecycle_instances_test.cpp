// The life cycle of accounts and rooms over two instances sharing PostgreSQL
// and Redis: the member limit holds when joins race on both, and a sign-out,
// a room closing or a removal made through one instance ends the sessions
// concerned on the other.
#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/app_fixture.hpp"
#include "integration/ws_client.hpp"
#include "support/postgres_server.hpp"
#include "support/redis_server.hpp"

using namespace testapp;

namespace {

constexpr std::size_t kCapacity = 16;
const std::string kJoinText = R"({"type":"join"})";
const std::string kRoomFull = R"({"type":"error","data":{"code":"ROOM_FULL","message":"房间已满"}})";

class LifecycleInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLMESH_MODE", "test", 1);
    const std::string why = redis_.Start();
    if (!why.empty()) GTEST_SKIP() << "Redis cases skipped: " << why;
    std::string whyNot;
    pg_ = qm_test::PostgresServer::Shared(&whyNot);
    if (!pg_) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
    ASSERT_TRUE(pg_->Reset());
    for (const char* name : {"a", "b"}) {
      quillmesh::app::AppConfig cfg{"127.0.0.1:0", pg_->URI(), kSecret};
      cfg.BusURL = redis_.URL();
      cfg.InstanceID = name;
      cfg.RoomMaxMembers = kCapacity;
      auto built = quillmesh::app::NewApplication(cfg);
      ASSERT_TRUE(built) << built.error().message;
      ASSERT_TRUE((*built)->Start(false));
      ports_.push_back((*built)->Port());
      apps_.push_back(std::move(*built));
    }
  }

  void TearDown() override {
    for (auto& a : apps_) EXPECT_TRUE(a->Stop());
  }

  struct Account {
    std::string id, token;
  };
  Account signUp(const std::string& name) {
    const std::string creds = R"({"username":")" + name + R"(","password":"passw0rd"})";
    EXPECT_EQ(request(ports_[0], "POST", "/api/auth/register", creds).status, 200);
    return signIn(name);
  }
  Account signIn(const std::string& name, int instance = 0) {
    const std::string creds = R"({"username":")" + name + R"(","password":"passw0rd"})";
    auto login = request(ports_[static_cast<std::size_t>(instance)], "POST", "/api/auth/login", creds);
    EXPECT_EQ(login.status, 200) << login.raw;
    return {field(login.body, "id"), field(login.body, "token")};
  }
  std::string createRoom(const Account& creator) {
    auto r = request(ports_[0], "POST", "/api/rooms/create", "", bearer(creator.token));
    EXPECT_EQ(r.status, 200) << r.raw;
    return field(r.body, "id");
  }
  HttpResponse upgrade(int instance, const Account& acc, const std::string& room) {
    return request(ports_[static_cast<std::size_t>(instance)], "GET",
                   "/api/ws/" + room + "?access_token=" + acc.token, "", kHandshakeHeaders);
  }
  std::unique_ptr<WsConn> open(int instance, const Account& acc, const std::string& room) {
    auto ws = std::make_unique<WsConn>();
    const std::string head = ws->open(ports_[static_cast<std::size_t>(instance)],
                                      "/api/ws/" + room + "?access_token=" + acc.token, kHandshakeHeaders);
    EXPECT_NE(head.find(" 101 "), std::string::npos) << head;
    return ws;
  }
  // Joins and waits for the room to announce it, here and wherever else.
  std::unique_ptr<WsConn> joined(int instance, const Account& acc, const std::string& room) {
    auto ws = open(instance, acc, room);
    ws->text(kJoinText);
    std::string m;
    for (int i = 0; i < 20 && m.find(R"("type":"join","room_id":")" + room + R"(","user_id":")" + acc.id) ==
                                   std::string::npos;
         ++i)
      m = ws->message();
    EXPECT_NE(m, "") << "no join of " << acc.id;
    return ws;
  }

  long long membersInRedis(const std::string& room) {
    redisContext* r = redisConnectUnix(redis_.Socket().c_str());
    if (!r || r->err) return -1;
    auto* reply = static_cast<redisReply*>(redisCommand(r, "HLEN qm:room:%s", room.c_str()));
    const long long n = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
    if (reply) freeReplyObject(reply);
    redisFree(r);
    return n;
  }

  // Text messages until the close frame, which must carry code and reason;
  // the messages before it must include `notice` when one is given. The
  // watch of the other instance reads once a second: a few seconds at most.
  static void expectClosed(WsConn& ws, const std::string& notice, int code, const std::string& reason) {
    bool noticed = notice.empty();
    std::optional<Frame> f;
    for (int i = 0; i < 30; ++i) {
      f = ws.read(8000);
      if (!f || f->opcode() == 0x8) break;
      if (f->opcode() == 0x1 && f->payload == notice) noticed = true;
    }
    ASSERT_TRUE(f) << "no close frame";
    EXPECT_EQ(f->opcode(), 0x8);
    EXPECT_EQ(f->closeCode(), code);
    EXPECT_EQ(f->payload.substr(2), reason);
    EXPECT_TRUE(noticed) << notice;
  }
  // Reads until ws hears that user left room.
  static bool hearsLeave(WsConn& ws, const std::string& room, const std::string& user) {
    const std::string want = R"({"type":"leave","room_id":")" + room + R"(","user_id":")" + user + R"(")";
    for (int i = 0; i < 20; ++i) {
      const std::string m = ws.message(8000);
      if (m.empty()) return false;
      if (m.starts_with(want)) return true;
    }
    return false;
  }

  qm_test::RedisServer redis_;
  qm_test::PostgresServer* pg_ = nullptr;
  std::vector<std::unique_ptr<quillmesh::app::Application>> apps_;
  std::vector<unsigned short> ports_;
};

// Thirty users join at once, half on each instance, into a room of sixteen:
// sixteen get in, and each of the others is told on its own connection,
// which stays open.
TEST_F(LifecycleInstances, MemberLimitHoldsWhenJoinsRace) {
  constexpr int kUsers = 30;
  std::vector<Account> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(signUp("racer" + std::to_string(i)));
  const std::string room = createRoom(users[0]);
  std::vector<std::unique_ptr<WsConn>> conns;
  for (int i = 0; i < kUsers; ++i) conns.push_back(open(i % 2, users[static_cast<std::size_t>(i)], room));

  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < kUsers; i += 2) conns[static_cast<std::size_t>(i)]->text(kJoinText);
    });
  }
  for (auto& s : senders) s.join();

  // What each connection heard about itself: its own join, or the refusal.
  int admitted = 0, refused = 0;
  std::set<std::string> refusedUsers;
  for (int i = 0; i < kUsers; ++i) {
    WsConn& ws = *conns[static_cast<std::size_t>(i)];
    const std::string& id = users[static_cast<std::size_t>(i)].id;
    const std::string ownJoin = R"({"type":"join","room_id":")" + room + R"(","user_id":")" + id + R"(")";
    for (int k = 0; k < kUsers + 2; ++k) {
      const std::string m = ws.message(8000);
      ASSERT_FALSE(m.empty()) << "nothing for " << id;
      if (m == kRoomFull) {
        ++refused;
        refusedUsers.insert(id);
        // Still open and served.
        EXPECT_NE(ws.sync().find(R"("type":"pong")"), std::string::npos);
        break;
      }
      if (m.starts_with(ownJoin)) {
        ++admitted;
        break;
      }
    }
  }
  EXPECT_EQ(admitted, static_cast<int>(kCapacity));
  EXPECT_EQ(refused, kUsers - static_cast<int>(kCapacity));
  EXPECT_EQ(membersInRedis(room), static_cast<long long>(kCapacity));

  // A member joining again, from the other instance, is never refused; a
  // refused user still is.
  std::size_t member = 0;
  while (refusedUsers.count(users[member].id)) ++member;
  auto again = joined(1 - static_cast<int>(member % 2), users[member], room);
  std::size_t outsider = 0;
  while (!refusedUsers.count(users[outsider].id)) ++outsider;
  conns[outsider]->text(kJoinText);
  EXPECT_EQ(conns[outsider]->message(8000), kRoomFull);
  EXPECT_EQ(membersInRedis(room), static_cast<long long>(kCapacity));
}

// What one instance does, the sessions on the other feel: alice acts
// through instance 0; bob, the one concerned, and dave sit on instance 1,
// carol beside alice on instance 0.
TEST_F(LifecycleInstances, ChangesMadeOnOneInstanceEndSessionsOnTheOther) {
  const std::vector<std::string> names{"alice", "bobby", "carol", "daveo"};
  for (const auto& n : names) signUp(n);

  struct Case {
    std::string name;
    // Done through instance 0; the answer must be 200.
    std::function<HttpResponse(const Account& alice, const Account& bob, const std::string& room)> act;
    std::string notice;  // {room} is the room's id
    int code;
    std::string reason;
    bool everyoneClosed;  // the room's end, or bob's alone
  } cases[] = {
      {"sign-out",
       [&](const Account&, const Account& bob, const std::string&) {
         return request(ports_[0], "POST", "/api/auth/logout", "", bearer(bob.token));
       },
       "", 4003, "signed out", false},
      {"room closed",
       [&](const Account& alice, const Account&, const std::string& room) {
         return request(ports_[0], "POST", "/api/rooms/" + room + "/close", "", bearer(alice.token));
       },
       R"({"type":"room-closed","room_id":"{room}"})", 4004, "room closed", true},
      {"removed",
       [&](const Account& alice, const Account& bob, const std::string& room) {
         return request(ports_[0], "POST", "/api/rooms/" + room + "/remove", R"({"user_id":")" + bob.id + R"("})",
                        bearer(alice.token));
       },
       R"({"type":"removed","room_id":"{room}"})", 4005, "removed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh tokens each time: the sign-out case revokes bob's.
    const Account alice = signIn("alice"), bob = signIn("bobby", 1), carol = signIn("carol"),
                  dave = signIn("daveo", 1);
    const std::string room = createRoom(alice);
    auto a = joined(0, alice, room);
    auto cc = joined(0, carol, room);
    auto d = joined(1, dave, room);
    auto b = joined(1, bob, room);
    std::string notice = c.notice;
    if (auto at = notice.find("{room}"); at != std::string::npos) notice.replace(at, 6, room);

    auto answer = c.act(alice, bob, room);
    ASSERT_EQ(answer.status, 200) << answer.raw;
    expectClosed(*b, notice, c.code, c.reason);
    if (c.everyoneClosed) {
      expectClosed(*d, notice, c.code, c.reason);
      expectClosed(*cc, notice, c.code, c.reason);
      expectClosed(*a, notice, c.code, c.reason);
      continue;
    }
    // The others, on both instances, hear bob leave.
    for (WsConn* other : {a.get(), cc.get(), d.get()}) EXPECT_TRUE(hearsLeave(*other, room, bob.id));
    if (c.code == 4005) {
      // A removed user's fresh token does not bring them back, on either
      // instance.
      const Account fresh = signIn("bobby", 1);
      auto refused = upgrade(1, fresh, room);
      EXPECT_EQ(refused.status, 403) << refused.raw;
      EXPECT_EQ(field(refused.body, "code"), "REMOVED_FROM_ROOM");
    }
  }
}

}  // namespace
