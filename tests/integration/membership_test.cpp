// Membership across three instances under a random schedule: users join,
// leave, drop their connections, come back elsewhere (replacing
// themselves) and relay numbered messages, all on a seeded schedule. In the
// end every member's last participant list is who is really there, every
// message sent between two members that stayed put arrived once and in
// order (or was counted as dropped by a full queue), and once everyone has
// gone nothing of the room is left in Redis.
// QM_MEMBERSHIP_SEED replays a schedule; the seed is printed with any failure.
#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <random>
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

constexpr int kInstances = 3;
constexpr int kUsers = 14;
constexpr auto kScheduleFor = std::chrono::seconds(40);
constexpr auto kCalm = std::chrono::seconds(10);

// The user ids of a join or leave message's participant list.
std::set<std::string> participantsOf(const std::string& m) {
  std::set<std::string> out;
  auto at = m.find("\"participants\":[");
  if (at == std::string::npos) return out;
  const auto end = m.find(']', at);
  const std::string key = "\"user_id\":\"";
  for (at = m.find(key, at); at != std::string::npos && at < end; at = m.find(key, at)) {
    at += key.size();
    out.insert(m.substr(at, m.find('"', at) - at));
  }
  return out;
}

// One connection of a user, as the test follows it.
struct Conn {
  std::unique_ptr<WsConn> ws;
  int instance = 0;
  bool joined = false;
  bool gone = false;   // closed by us, or replaced
  int epoch = 0;       // changes whenever its membership does
  std::chrono::steady_clock::time_point changedAt = std::chrono::steady_clock::now();
  std::set<std::string> seen;  // the participants its last announcement listed
  // Relays received, per sending connection: the sequence numbers in order.
  std::map<std::string, std::vector<int>> got;
};

struct User {
  std::string id, token;
  std::vector<std::shared_ptr<Conn>> conns;  // the last one is the live one, if any
  std::shared_ptr<Conn> live() const {
    return conns.empty() || conns.back()->gone ? nullptr : conns.back();
  }
};

// A relay sent from one connection to a user while the sender saw the
// target in the room: it must arrive if both had been as they were for a
// while (so every instance knew) and stayed so.
struct Sent {
  std::shared_ptr<Conn> from, to;
  std::string fromKey;
  int seq, fromEpoch, toEpoch;
  bool settled;
};

// Long enough for a change of membership to have reached every instance.
constexpr auto kSettle = std::chrono::seconds(2);

class Membership : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLMESH_MODE", "test", 1);
    const std::string why = redis_.Start();
    if (!why.empty()) GTEST_SKIP() << "Redis cases skipped: " << why;
    std::string whyNot;
    pg_ = qm_test::PostgresServer::Shared(&whyNot);
    if (!pg_) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
    ASSERT_TRUE(pg_->Reset());
    for (int i = 0; i < kInstances; ++i) {
      quillmesh::app::AppConfig cfg{"127.0.0.1:0", pg_->URI(), kSecret};
      cfg.BusURL = redis_.URL();
      cfg.InstanceID = "m" + std::to_string(i);
      cfg.MetricsAddr = "127.0.0.1:0";
      auto built = quillmesh::app::NewApplication(cfg);
      ASSERT_TRUE(built) << built.error().message;
      ASSERT_TRUE((*built)->Start(false));
      ports_.push_back((*built)->Port());
      apps_.push_back(std::move(*built));
    }
    for (int u = 0; u < kUsers; ++u) {
      const std::string creds = R"({"username":"member)" + std::to_string(u) + R"(","password":"passw0rd"})";
      ASSERT_EQ(request(ports_[0], "POST", "/api/auth/register", creds).status, 200);
      auto login = request(ports_[0], "POST", "/api/auth/login", creds);
      ASSERT_EQ(login.status, 200) << login.raw;
      users_.push_back({field(login.body, "id"), field(login.body, "token"), {}});
    }
    auto created = request(ports_[0], "POST", "/api/rooms/create", "", bearer(users_[0].token));
    ASSERT_EQ(created.status, 200) << created.raw;
    room_ = field(created.body, "id");
  }

  void TearDown() override {
    for (auto& a : apps_) EXPECT_TRUE(a->Stop());
  }

  std::shared_ptr<Conn> dial(User& u, int instance) {
    auto c = std::make_shared<Conn>();
    c->ws = std::make_unique<WsConn>();
    c->instance = instance;
    const std::string head = c->ws->open(ports_[static_cast<std::size_t>(instance)],
                                         "/api/ws/" + room_ + "?access_token=" + u.token, kHandshakeHeaders);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
    u.conns.push_back(c);
    return c;
  }

  // Everything every open connection has been sent so far.
  void drain(int waitMs = 0) {
    for (auto& u : users_) {
      for (auto& c : u.conns) {
        if (c->gone && !c->ws) continue;
        for (auto f = c->ws->read(waitMs); f; f = c->ws->read(0)) {
          if (f->opcode() == 8) break;
          const std::string& m = f->payload;
          if (m.starts_with(R"({"type":"join")") || m.starts_with(R"({"type":"leave")")) {
            c->seen = participantsOf(m);
          } else if (m.find(R"({"type":"offer")") == 0) {
            const auto at = m.find("\"sdp\":\"") + 7;
            const std::string body = m.substr(at, m.find('"', at) - at);  // "<from>#<seq>"
            const auto hash = body.find('#');
            c->got[body.substr(0, hash)].push_back(std::atoi(body.c_str() + hash + 1));
          }
        }
      }
    }
  }

  // The messages the instances turned away, over all of them.
  double droppedOnAllInstances() {
    double sum = 0;
    const std::string series = "\nquillmesh_signalling_messages_dropped_total ";
    for (auto& a : apps_) {
      const auto r = request(a->MetricsPort(), "GET", "/metrics");
      const std::string text = "\n" + r.body;
      const auto at = text.find(series);
      EXPECT_NE(at, std::string::npos) << r.raw;
      if (at != std::string::npos) sum += std::stod(text.substr(at + series.size()));
    }
    return sum;
  }

  qm_test::RedisServer redis_;
  qm_test::PostgresServer* pg_ = nullptr;
  std::vector<std::unique_ptr<quillmesh::app::Application>> apps_;
  std::vector<unsigned short> ports_;
  std::vector<User> users_;
  std::string room_;
};

TEST_F(Membership, RandomScheduleKeepsEveryListTrue) {
  const char* fixed = std::getenv("QM_MEMBERSHIP_SEED");
  const unsigned seed = fixed ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("QM_MEMBERSHIP_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  std::vector<Sent> sent;
  std::map<Conn*, std::string> keys;  // a sending connection's name in the relays
  int nextSeq = 0;
  auto keyOf = [&](const std::shared_ptr<Conn>& c) {
    auto& k = keys[c.get()];
    if (k.empty()) k = "c" + std::to_string(keys.size());
    return k;
  };
  auto setJoined = [](Conn& c, bool joined) {
    c.joined = joined;
    ++c.epoch;
    c.changedAt = std::chrono::steady_clock::now();
  };
  auto close = [](Conn& c) {
    c.gone = true;
    ++c.epoch;
    c.ws.reset();
  };

  const auto end = std::chrono::steady_clock::now() + kScheduleFor;
  int steps = 0;
  while (std::chrono::steady_clock::now() < end) {
    ++steps;
    User& u = users_[static_cast<std::size_t>(pick(kUsers))];
    auto c = u.live();
    // The schedule ends with a calm stretch: members stay, and only relay.
    const bool calm = end - std::chrono::steady_clock::now() < kCalm;
    const int action = calm ? 9 : pick(10);
    if (calm && (!c || !c->joined)) {
      drain(10);
      continue;
    }
    if (!c) {
      // Connect somewhere and join.
      auto fresh = dial(u, pick(kInstances));
      fresh->ws->text(R"({"type":"join"})");
      setJoined(*fresh, true);
    } else if (action == 0) {
      c->ws->text(R"({"type":"leave"})");
      setJoined(*c, false);
    } else if (action == 1 && !c->joined) {
      c->ws->text(R"({"type":"join"})");
      setJoined(*c, true);
    } else if (action == 2) {
      close(*c);  // the network drops it
    } else if (action == 3) {
      // The user comes back on another instance: the old connection is
      // replaced (4001) and the room hears only the join.
      auto fresh = dial(u, (c->instance + 1 + pick(kInstances - 1)) % kInstances);
      fresh->ws->text(R"({"type":"join"})");
      setJoined(*fresh, true);
      close(*c);
    } else if (c->joined) {
      // Relay to someone this connection sees in the room.
      std::vector<std::string> others(c->seen.begin(), c->seen.end());
      std::erase(others, u.id);
      for (int k = 0; k < 3 && !others.empty(); ++k) {
        const std::string& target = others[static_cast<std::size_t>(pick(static_cast<int>(others.size())))];
        User* to = nullptr;
        for (auto& v : users_) to = v.id == target ? &v : to;
        auto toConn = to ? to->live() : nullptr;
        const int seq = ++nextSeq;
        const std::string key = keyOf(c);
        c->ws->text(R"({"type":"offer","target_id":")" + target + R"(","data":{"sdp":{"type":"offer","sdp":")" + key +
                    "#" + std::to_string(seq) + R"("}}})");
        if (!toConn || !toConn->joined) continue;
        const auto now = std::chrono::steady_clock::now();
        const bool settled = now - c->changedAt > kSettle && now - toConn->changedAt > kSettle;
        sent.push_back({c, toConn, key, seq, c->epoch, toConn->epoch, settled});
      }
    }
    drain(pick(3) == 0 ? 30 : 0);
  }

  std::set<std::string> present;
  for (auto& u : users_)
    if (auto c = u.live(); c && c->joined) present.insert(u.id);
  // Let everything land and read all of it: on a starved machine the last
  // changes can take seconds, so the lists are given a bounded while to
  // come true rather than a fixed pause.
  auto settledLists = [&] {
    for (auto& u : users_)
      if (auto c = u.live(); c && c->joined && c->seen != present) return false;
    return true;
  };
  for (int i = 0; i < 60 && !settledLists(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    drain(0);
  }
  for (auto& u : users_) {
    auto c = u.live();
    if (!c || !c->joined) continue;
    EXPECT_EQ(c->seen, present) << "the last list of " << u.id << " after " << steps << " steps";
  }

  // Per sender and receiver: no duplicates, no reordering; and everything
  // sent while both stayed as they were arrived, but for what the instances
  // say they dropped: a member's queue is bounded, and a test client that
  // falls behind on a starved machine can fill it.
  std::map<std::pair<Conn*, std::string>, std::vector<int>> expected;
  for (const auto& s : sent) {
    const bool stayed = !s.from->gone && !s.to->gone && s.from->epoch == s.fromEpoch && s.to->epoch == s.toEpoch;
    if (stayed && s.settled) expected[{s.to.get(), s.fromKey}].push_back(s.seq);
  }
  for (auto& u : users_) {
    for (auto& c : u.conns) {
      for (const auto& [from, seqs] : c->got) {
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << from << " to " << u.id;
        EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "a duplicate from " << from;
      }
    }
  }
  // The schedule did what it is for: relays between members who stayed.
  EXPECT_FALSE(expected.empty()) << "no relay between settled members in " << steps << " steps";
  std::size_t lost = 0;
  std::string lostWhere;
  for (const auto& [key, want] : expected) {
    const auto& seqs = key.first->got[key.second];
    std::vector<int> missing;
    std::set_difference(want.begin(), want.end(), seqs.begin(), seqs.end(), std::back_inserter(missing));
    lost += missing.size();
    for (int seq : missing) lostWhere += " " + key.second + "#" + std::to_string(seq);
  }
  const double dropped = droppedOnAllInstances();
  RecordProperty("lost", static_cast<int>(lost));
  RecordProperty("dropped", static_cast<int>(dropped));
  EXPECT_LE(static_cast<double>(lost), dropped)
      << "relays lost between settled members, beyond what the instances counted as dropped:" << lostWhere;

  // Everyone goes: nothing of the room stays in Redis.
  for (auto& u : users_)
    for (auto& c : u.conns) c->ws.reset();
  redisContext* r = redisConnectUnix(redis_.Socket().c_str());
  ASSERT_TRUE(r && !r->err);
  long long left = -1;
  for (int i = 0; i < 100 && left != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto* reply = static_cast<redisReply*>(redisCommand(r, "EXISTS qm:room:%s", room_.c_str()));
    left = reply ? reply->integer : -1;
    if (reply) freeReplyObject(reply);
  }
  redisFree(r);
  EXPECT_EQ(left, 0) << "members left in Redis after everyone went";
  RecordProperty("steps", steps);
}

}  // namespace
