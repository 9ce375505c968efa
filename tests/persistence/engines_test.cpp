// The repository behaviour the use cases rely on, run against both storage
// engines: whatever one engine answers, the other must answer the same.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "infrastructure/persistence/postgres/db.hpp"
#include "infrastructure/persistence/postgres/repository/room_repository.hpp"
#include "infrastructure/persistence/postgres/repository/user_repository.hpp"
#include "infrastructure/persistence/postgres/schema.hpp"
#include "infrastructure/persistence/sqlite/db.hpp"
#include "infrastructure/persistence/sqlite/repository/room_repository.hpp"
#include "infrastructure/persistence/sqlite/repository/user_repository.hpp"
#include "infrastructure/persistence/sqlite/schema.hpp"
#include "support/fault_proxy.hpp"
#include "support/postgres_server.hpp"
#include "temp_db.hpp"

namespace sqlite = quillmesh::infrastructure::persistence::sqlite;
namespace postgres = quillmesh::infrastructure::persistence::postgres;
using quillmesh::base::Time;
using quillmesh::domain::entities::Room;
using quillmesh::domain::entities::User;
using quillmesh::domain::repositories::RoomPage;

namespace {

constexpr int kUniqueNameCode = 2067;  // what the use cases recognise a taken name by
constexpr int64_t kOct16 = 1760607897;  // 2025-10-16 09:44:57 UTC

Time at(int64_t unix, int32_t nanos = 0) {
  Time t;
  t.unix = unix;
  t.nanos = nanos;
  return t;
}

enum class Engine { SQLite, Postgres };

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::SQLite ? "SQLite" : "Postgres";
}

class Engines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::SQLite) {
      auto db = sqlite::OpenDB(dir.file("engines.db") + "?_pragma=synchronous(OFF)");
      ASSERT_TRUE(db) << db.error().message;
      ASSERT_TRUE(sqlite::InitSchema(db->get()));
      users = sqlite::repository::NewUserRepository(*db);
      rooms = sqlite::repository::NewRoomRepository(*db);
      return;
    }
    std::string whyNot;
    server = qm_test::PostgresServer::Shared(&whyNot);
    if (!server) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
    ASSERT_TRUE(server->Reset());
    auto db = postgres::OpenDB(server->URI(), 4);
    ASSERT_TRUE(db) << db.error().message;
    pg = *db;
    auto st = postgres::InitSchema(pg.get());
    ASSERT_TRUE(st) << st.error().message;
    users = postgres::repository::NewUserRepository(pg);
    rooms = postgres::repository::NewRoomRepository(pg);
  }

  User addUser(const std::string& id, const std::string& name) {
    User u{id, name, "hash", {}, {}};
    auto st = users->Create(&u);
    EXPECT_TRUE(st) << st.error().message;
    return u;
  }

  qm_test::TempDir dir;
  qm_test::PostgresServer* server = nullptr;
  std::shared_ptr<postgres::DB> pg;
  std::unique_ptr<quillmesh::domain::repositories::UserRepository> users;
  std::unique_ptr<quillmesh::domain::repositories::RoomRepository> rooms;
};

std::vector<std::string> ids(const RoomPage& p) {
  std::vector<std::string> out;
  for (const auto& r : p.rooms) out.push_back(r.ID);
  return out;
}

std::vector<std::string> newestFirst(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i >= to; --i) out.push_back("room-" + std::to_string(i));
  return out;
}

}  // namespace

// The record the caller answers with right after the insert and the record a
// later load returns print the same time stamps.
TEST_P(Engines, UsersReadBackAsCreated) {
  User u{"u1", "Alice", "hash", at(kOct16, 120'456'789), {}};
  ASSERT_TRUE(users->Create(&u));
  ASSERT_TRUE(u.UpdatedAt);

  for (auto got : {users->GetByID("u1"), users->GetByUsername("Alice")}) {
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->ID, "u1");
    EXPECT_EQ((*got)->Username, "Alice");
    EXPECT_EQ((*got)->PasswordHash, "hash");
    EXPECT_EQ(quillmesh::base::formatRFC3339Nano((*got)->CreatedAt),
              quillmesh::base::formatRFC3339Nano(u.CreatedAt));
    ASSERT_TRUE((*got)->UpdatedAt);
    EXPECT_EQ(*(*got)->UpdatedAt, *u.UpdatedAt);
  }
  for (auto missing : {users->GetByID("nobody"), users->GetByUsername("alice")}) {
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
  }
}

TEST_P(Engines, TakenNameIsRecognisableAndStoresNothing) {
  addUser("u1", "alice");
  addUser("u2", "Alice");  // letter case makes another name
  User dup{"u3", "alice", "other", {}, {}};
  auto st = users->Create(&dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sqliteCode, kUniqueNameCode) << st.error().message;
  auto got = users->GetByID("u3");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  // A second use of an id is a failure of another kind.
  User sameID{"u1", "carol", "hash", {}, {}};
  auto again = users->Create(&sameID);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().sqliteCode, kUniqueNameCode);
}

TEST_P(Engines, OverlappingRegistrationsOfOneName) {
  constexpr int kThreads = 20;
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, taken{0}, other{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      User u{"id-" + std::to_string(t), "racer", "hash", {}, {}};
      auto st = users->Create(&u);
      if (st) {
        ++created;
      } else if (st.error().sqliteCode == kUniqueNameCode) {
        ++taken;
      } else {
        ++other;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(taken.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
}

TEST_P(Engines, RoomsGetDefaultsAndNeedAStoredCreator) {
  addUser("u1", "alice");
  Room r{"r1", "u1", "", at(kOct16, 5'000), {}, {}};
  ASSERT_TRUE(rooms->Create(&r));
  EXPECT_EQ(r.Status, "active");

  auto got = rooms->GetByID("r1");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->CreatorID, "u1");
  EXPECT_EQ((*got)->Status, "active");
  EXPECT_EQ((*got)->CreatedAt, r.CreatedAt);
  EXPECT_FALSE((*got)->ClosedAt);
  ASSERT_TRUE((*got)->UpdatedAt);

  const struct {
    const char* id;
    bool exists;
  } lookups[] = {{"r1", true}, {"r2", false}, {"", false}, {"R1", false}};
  for (const auto& c : lookups) {
    auto e = rooms->Exists(c.id);
    ASSERT_TRUE(e) << c.id;
    EXPECT_EQ(*e, c.exists) << c.id;
  }

  const struct {
    Room room;
    const char* why;
  } refused[] = {
      {{"r2", "ghost", "", {}, {}, {}}, "creator is not a stored user"},
      {{"r3", "u1", "archived", {}, {}, {}}, "status outside the check"},
      {{"r1", "u1", "", {}, {}, {}}, "id already used"},
  };
  for (auto c : refused) {
    EXPECT_FALSE(rooms->Create(&c.room)) << c.why;
  }
  auto e = rooms->Exists("r2");
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
}

TEST_P(Engines, ListByCreatorPagesNewestFirstWithTheTotal) {
  addUser("u1", "alice");
  addUser("u2", "bob");
  for (int i = 0; i < 25; ++i) {
    Room r{"room-" + std::to_string(i), "u1", "", at(kOct16 + i, i % 2 ? 500'000'000 : 0), {}, {}};
    ASSERT_TRUE(rooms->Create(&r));
  }
  const struct {
    int64_t page, limit;
    std::vector<std::string> want;
  } cases[] = {
      {1, 10, newestFirst(24, 15)}, {2, 10, newestFirst(14, 5)}, {3, 10, newestFirst(4, 0)},
      {4, 10, {}},                  {0, 10, newestFirst(24, 15)}, {-5, 0, newestFirst(24, 15)},
      {2, 500, {}},                 {1, 3, newestFirst(24, 22)},  {LLONG_MAX, 1, {}},
      {LLONG_MAX, 100, {}},
  };
  for (const auto& c : cases) {
    auto page = rooms->ListByCreator("u1", c.page, c.limit);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, 25) << c.page << "/" << c.limit;
    EXPECT_EQ(ids(*page), c.want) << c.page << "/" << c.limit;
  }
  auto none = rooms->ListByCreator("u2", 1, 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(none->rooms.empty());
}

// Values travel as values, whatever they hold; a text no stored row can hold
// (a NUL, bytes that are not UTF-8) finds nothing rather than failing or
// matching a shorter text.
TEST_P(Engines, LookupTextsAreValuesOnly) {
  addUser("u1", "alice");
  Room r{"r1", "u1", "", {}, {}, {}};
  ASSERT_TRUE(rooms->Create(&r));
  const std::string quoteName = "o'brien\\\"; DROP TABLE users; --";
  addUser("u2", quoteName);
  auto quoted = users->GetByUsername(quoteName);
  ASSERT_TRUE(quoted) << quoted.error().message;
  ASSERT_TRUE(*quoted);
  EXPECT_EQ((*quoted)->ID, "u2");

  const std::string odd[] = {std::string("alice\0x", 7), std::string("u1\0", 3), "\xff\xfe", "r1\x80",
                             std::string("r1\0", 3)};
  for (const auto& text : odd) {
    auto byName = users->GetByUsername(text);
    ASSERT_TRUE(byName) << byName.error().message;
    EXPECT_FALSE(*byName);
    auto byID = users->GetByID(text);
    ASSERT_TRUE(byID) << byID.error().message;
    EXPECT_FALSE(*byID);
    auto room = rooms->GetByID(text);
    ASSERT_TRUE(room) << room.error().message;
    EXPECT_FALSE(*room);
    auto exists = rooms->Exists(text);
    ASSERT_TRUE(exists) << exists.error().message;
    EXPECT_FALSE(*exists);
    auto page = rooms->ListByCreator(text, 1, 10);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, Engines, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         engineName);

// ---- what only the PostgreSQL engine has ----

TEST(PostgresLocation, SelectionAndWhatTheLogShows) {
  const struct {
    const char* location;
    bool postgres;
    const char* logged;  // for PostgreSQL locations
  } cases[] = {
      {"postgres://app:s3cret@db.example:6543/accounts?sslmode=require", true,
       "postgres host=db.example port=6543 dbname=accounts"},
      {"postgresql://app:s3cret@db.example/accounts", true, "postgres host=db.example dbname=accounts"},
      {"postgresql:///accounts?host=/run/pg&password=s3cret", true, "postgres host=/run/pg dbname=accounts"},
      {"postgresql://", true, "postgres host=(default) dbname=(default)"},
      {"postgres://%zz", true, "postgres (unreadable location)"},
      {"./quillmesh.db", false, ""},
      {"file:postgres://x", false, ""},
      {"POSTGRES://x/y", false, ""},
      {"postgres:/x", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(postgres::IsPostgresLocation(c.location), c.postgres) << c.location;
    if (!c.postgres) continue;
    const std::string logged = postgres::DescribeLocation(c.location);
    EXPECT_EQ(logged, c.logged) << c.location;
    EXPECT_EQ(logged.find("s3cret"), std::string::npos);
  }
}

class Postgres : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    server = qm_test::PostgresServer::Shared(&whyNot);
    if (!server) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
    ASSERT_TRUE(server->Reset());
  }
  // A server stopped by a test is running again for the next one.
  void TearDown() override {
    if (server) {
      ASSERT_TRUE(server->Start());
    }
  }
  std::shared_ptr<postgres::DB> open() {
    auto db = postgres::OpenDB(server->URI(), 4);
    EXPECT_TRUE(db);
    return db ? *db : nullptr;
  }
  qm_test::PostgresServer* server = nullptr;
};

TEST_F(Postgres, SchemaIsIdempotentAndSafeForInstancesStartingAtOnce) {
  constexpr int kInstances = 6;
  std::vector<std::shared_ptr<postgres::DB>> dbs;
  for (int i = 0; i < kInstances; ++i) dbs.push_back(open());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (auto& db : dbs) {
    threads.emplace_back([&failures, db] {
      if (!postgres::InitSchema(db.get())) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto again = postgres::InitSchema(dbs.front().get());
  EXPECT_TRUE(again) << again.error().message;
}

// A schema with a piece missing (dropped by hand, or made by an older
// version) is completed, not mistaken for a whole one.
TEST_F(Postgres, SchemaWithAPieceMissingIsCompleted) {
  auto db = open();
  ASSERT_TRUE(postgres::InitSchema(db.get()));
  constexpr const char* kPresent =
      "SELECT (SELECT count(*) FROM pg_trigger WHERE tgname IN ('trg_users_updated_at', 'trg_rooms_updated_at')) + "
      "(SELECT count(*) FROM pg_indexes WHERE indexname IN ('ux_users_username', 'ix_users_created_at', "
      "'ix_rooms_creator_id', 'ix_rooms_status', 'ix_rooms_created_at'))";
  const auto present = [&] {
    auto rows = db->Read(kPresent, {});
    return rows ? rows->int64(0, 0) : -1;
  };
  ASSERT_EQ(present(), 7);
  for (const char* drop : {"DROP TRIGGER trg_rooms_updated_at ON rooms", "DROP INDEX ix_users_created_at",
                           "DROP TRIGGER trg_users_updated_at ON users; DROP INDEX ux_users_username"}) {
    ASSERT_TRUE(server->Run(drop)) << drop;
    ASSERT_LT(present(), 7) << drop;
    auto st = postgres::InitSchema(db.get());
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(present(), 7) << drop;
  }
}

TEST_F(Postgres, UpdatedAtFollowsEveryUpdate) {
  auto db = open();
  ASSERT_TRUE(postgres::InitSchema(db.get()));
  auto users = postgres::repository::NewUserRepository(db);
  auto rooms = postgres::repository::NewRoomRepository(db);
  User u{"u1", "alice", "hash", {}, at(kOct16)};
  ASSERT_TRUE(users->Create(&u));
  Room r{"r1", "u1", "", {}, {}, at(kOct16)};
  ASSERT_TRUE(rooms->Create(&r));
  ASSERT_TRUE(server->Run("UPDATE rooms SET status = 'closed'; UPDATE users SET password_hash = 'h2'"));
  auto room = rooms->GetByID("r1");
  auto user = users->GetByID("u1");
  ASSERT_TRUE(room && *room && (*room)->UpdatedAt);
  ASSERT_TRUE(user && *user && (*user)->UpdatedAt);
  EXPECT_GT(*(*room)->UpdatedAt, at(kOct16 + 60));
  EXPECT_GT(*(*user)->UpdatedAt, at(kOct16 + 60));
  EXPECT_EQ((*room)->Status, "closed");
}

// After the server restarts, every pooled connection is dead: a read is run
// again on a new connection, a write fails once with the cause and is not
// repeated, and the pool works again without being reopened.
TEST_F(Postgres, ServerRestartUnderAnOpenPool) {
  auto db = open();
  ASSERT_TRUE(postgres::InitSchema(db.get()));
  auto users = postgres::repository::NewUserRepository(db);
  User u{"u1", "alice", "hash", {}, {}};
  ASSERT_TRUE(users->Create(&u));

  server->Stop();
  auto during = users->GetByID("u1");
  ASSERT_FALSE(during);
  EXPECT_FALSE(during.error().message.empty());
  User w{"u2", "bob", "hash", {}, {}};
  EXPECT_FALSE(users->Create(&w));
  ASSERT_TRUE(server->Start());

  // Reads: the pool's connections from before the stop were dropped or are
  // retried on a new one.
  auto after = users->GetByID("u1");
  ASSERT_TRUE(after) << after.error().message;
  ASSERT_TRUE(*after);
  EXPECT_EQ((*after)->Username, "alice");

  // Fill the pool, restart under it, then read: answered without a failure.
  ASSERT_TRUE(users->GetByUsername("alice"));
  server->Stop();
  ASSERT_TRUE(server->Start());
  auto read = users->GetByUsername("alice");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(*read);

  // A write on a connection lost to a restart fails once and is not repeated.
  server->Stop();
  ASSERT_TRUE(server->Start());
  User x{"u3", "carol", "hash", {}, {}};
  auto first = users->Create(&x);
  EXPECT_FALSE(first);
  EXPECT_TRUE(users->Create(&x)) << "the next write uses a new connection";
  auto stored = users->GetByID("u3");
  ASSERT_TRUE(stored && *stored);
}

TEST_F(Postgres, PoolKeepsOneConnectionPerThreadAndClosesLast) {
  auto db = open();
  ASSERT_TRUE(db->Ping());
  EXPECT_EQ(db->OpenConnections(), 1u);
  db->Close();
  EXPECT_EQ(db->OpenConnections(), 0u);
  EXPECT_FALSE(db->Ping());
}

// The limits on waiting for the server, and a location that sets its own.
TEST_F(Postgres, ServerLimitsHaveDefaultsTheLocationOverrides) {
  struct Case {
    const char* name;
    std::string query;  // appended to the location
    const char* statementTimeout;
    const char* lockTimeout;
  };
  const Case cases[] = {
      {"defaults", "", "5s", "2s"},
      {"own statement timeout", "&options=-c%20statement_timeout%3D7s", "7s", "2s"},
      {"own options of another kind", "&options=-c%20work_mem%3D8MB", "5s", "2s"},
  };
  for (const auto& c : cases) {
    auto db = postgres::OpenDB(server->URI() + c.query, 1);
    ASSERT_TRUE(db) << c.name;
    auto rows = (*db)->Read("SELECT current_setting('statement_timeout'), current_setting('lock_timeout')", {});
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().message;
    EXPECT_EQ(rows->text(0, 0), c.statementTimeout) << c.name;
    EXPECT_EQ(rows->text(0, 1), c.lockTimeout) << c.name;
  }
}

// A table locked by another session holds up only the statements that need
// it, and only up to the lock timeout: requests on other tables go on.
TEST_F(Postgres, ALockHeldElsewhereHoldsUpOnlyItsOwnTable) {
  auto db = open();
  ASSERT_TRUE(postgres::InitSchema(db.get()));
  auto users = postgres::repository::NewUserRepository(db);
  auto rooms = postgres::repository::NewRoomRepository(db);
  User u{"u1", "alice", "hash", {}, {}};
  ASSERT_TRUE(users->Create(&u));
  Room r{"r1", "u1", "", {}, {}, {}};
  ASSERT_TRUE(rooms->Create(&r));

  PGconn* locker = PQconnectdb(server->Conninfo().c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  PGresult* locked = PQexec(locker, "BEGIN; LOCK TABLE rooms IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK);
  PQclear(locked);

  auto waited = rooms->GetByID("r1");
  auto other = users->GetByID("u1");
  PQclear(PQexec(locker, "COMMIT"));
  PQfinish(locker);

  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().message.find("55P03"), std::string::npos) << waited.error().message;
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(*other);
  auto after = rooms->GetByID("r1");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(*after);
}

// A server that takes bytes and never answers (a partition behind a proxy,
// a frozen host) is given up on past the statement timeout and a margin,
// without a second try on a new connection; once it answers again, so do we.
TEST_F(Postgres, ASilentServerIsGivenUpOnAndComesBack) {
  qm_test::FaultProxy proxy(qm_test::FaultProxy::unixSocket(server->Dir() + "/.s.PGSQL.5432"));
  auto db = postgres::OpenDB("postgresql://qm@127.0.0.1:" + std::to_string(proxy.port()) +
                                 "/postgres?options=-c%20statement_timeout%3D1s",
                             2);
  ASSERT_TRUE(db);
  auto before = (*db)->Ping();
  ASSERT_TRUE(before) << before.error().message;

  proxy.blackhole();
  auto silent = (*db)->Read("SELECT 1", {});
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().message.find("no answer from the database"), std::string::npos)
      << silent.error().message;
  EXPECT_EQ((*db)->OpenConnections(), 0u) << "the connection given up on is not kept";

  proxy.resume();
  auto back = (*db)->Ping();
  EXPECT_TRUE(back) << back.error().message;
}
