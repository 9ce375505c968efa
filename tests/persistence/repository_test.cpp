/*
 * Runs the user and room repositories against a real SQLite file in a temporary directory. The
 * fixture opens the database, creates the schema and builds both repositories on one shared DB.
 * Tests call the repositories, then look behind them in two ways: a RawConn on the same file shows
 * the stored text, and the StatementLog, fed by the hook given to OpenDB, shows which statements
 * ran. Taking the log also empties it, so a test that counts statements first takes what its setup
 * left there. Rooms need an existing creator, so users are added before them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "infrastructure/persistence/sqlite/db.hpp"
#include "infrastructure/persistence/sqlite/repository/room_repository.hpp"
#include "infrastructure/persistence/sqlite/repository/user_repository.hpp"
#include "infrastructure/persistence/sqlite/schema.hpp"
#include "temp_db.hpp"

using namespace quillmesh::infrastructure::persistence::sqlite;
using namespace quillmesh::infrastructure::persistence::sqlite::repository;
using quillmesh::base::Time;
using quillmesh::domain::entities::Room;
using quillmesh::domain::entities::User;
using qm_test::RawConn;
using qm_test::StatementLog;
using qm_test::TempDir;

namespace {

Time at(int64_t unix, int32_t nanos = 0) {
  Time t;
  t.unix = unix;
  t.nanos = nanos;
  return t;
}

constexpr int64_t kOct16 = 1760607897;  // 2025-10-16 09:44:57 UTC

class Repositories : public ::testing::Test {
 protected:
  // Page tests store many rows; not waiting for the disk keeps them quick.
  void open(const std::string& params = "?_pragma=synchronous(OFF)") {
    auto db = OpenDB(file + params, log.hook());
    // A failed ASSERT leaves only this function. From SetUp that makes gtest skip the test body,
    // but a test that calls open() itself would carry on.
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    ASSERT_TRUE(InitSchema(db_.get()));
    users = NewUserRepository(db_);
    rooms = NewRoomRepository(db_);
    // Drops the statements of opening and schema creation, so a test's log begins with its own.
    log.take();
  }
  void SetUp() override { open(); }

  // Returns the user as Create left it, with the times filled in. EXPECT is used because ASSERT
  // needs a function returning void.
  User addUser(const std::string& id, const std::string& name) {
    User u{id, name, "hash", {}, {}};
    auto st = users->Create(&u);
    EXPECT_TRUE(st) << st.error().message;
    return u;
  }

  // The order matters: file is built from dir, and members go in reverse, so the repositories and
  // db_ are released before the log and the directory.
  TempDir dir;
  std::string file = dir.file("repo.db");
  StatementLog log;
  std::shared_ptr<DB> db_;
  std::unique_ptr<quillmesh::domain::repositories::UserRepository> users;
  std::unique_ptr<quillmesh::domain::repositories::RoomRepository> rooms;
};

}  // namespace

TEST_F(Repositories, UserCreateFillsTimesAndReadsBack) {
  // A fixed zone east of UTC, so the two stored offsets differ.
  const char* oldTZ = std::getenv("TZ");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  std::string saved = oldTZ ? oldTZ : "";
  // In TZ the sign counts hours west of UTC, so -8 is eight hours east: an offset of 8 * 3600 =
  // 28800 seconds.
  setenv("TZ", "XST-8", 1);
  tzset();
  User u{"u1", "Alice", "hash", {}, {}};
  auto st = users->Create(&u);
  // The zone is put back before the first ASSERT, which could otherwise leave the test early and
  // pass the changed zone on to later tests.
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_FALSE(u.CreatedAt.isZero());
  EXPECT_EQ(u.CreatedAt.offset, 0);
  ASSERT_TRUE(u.UpdatedAt);
  EXPECT_EQ(u.UpdatedAt->offset, 8 * 3600);

  RawConn raw(file);
  // Creation time is written in UTC and update time in the local zone. The raw text proves that
  // the offsets are really stored and not added on reading.
  EXPECT_TRUE(raw.one("SELECT created_at FROM users").ends_with("+00:00"));
  EXPECT_TRUE(raw.one("SELECT updated_at FROM users").ends_with("+08:00"));

  for (auto got : {users->GetByID("u1"), users->GetByUsername("Alice")}) {
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(*got);
    const User& g = **got;
    EXPECT_EQ(g.ID, "u1");
    EXPECT_EQ(g.Username, "Alice");
    EXPECT_EQ(g.PasswordHash, "hash");
    EXPECT_EQ(g.CreatedAt, u.CreatedAt);
    EXPECT_EQ(g.CreatedAt.offset, 0);
    EXPECT_EQ(*g.UpdatedAt, *u.UpdatedAt);
    EXPECT_EQ(g.UpdatedAt->offset, 8 * 3600);
  }
  // A caller's creation instant is kept as given.
  User v{"u2", "bob", "h", at(kOct16, 120'000'000), {}};
  ASSERT_TRUE(users->Create(&v));
  // Trailing zeros of the fraction are dropped: 120,000,000 ns is stored as .12.
  EXPECT_EQ(raw.one("SELECT created_at FROM users WHERE id = 'u2'"), "2025-10-16 09:44:57.12+00:00");
}

TEST_F(Repositories, UserNamesAreCaseSensitiveAndUnique) {
  addUser("u1", "Alice");
  addUser("u2", "alice");

  User dup{"u3", "Alice", "h", {}, {}};
  auto st = users->Create(&dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "constraint failed: UNIQUE constraint failed: users.username (2067)");
  EXPECT_EQ(st.error().sqliteCode, SQLITE_CONSTRAINT_UNIQUE);

  // A clash of ids has its own extended code, so callers can tell it from a taken name.
  User sameID{"u1", "carol", "h", {}, {}};
  st = users->Create(&sameID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sqliteCode, SQLITE_CONSTRAINT_PRIMARYKEY);

  RawConn raw(file);
  EXPECT_EQ(raw.one("SELECT count(*) FROM users"), "2");
  auto lower = users->GetByUsername("ALICE");
  // Finding nothing is not an error: the result succeeds and the user inside it is empty.
  ASSERT_TRUE(lower);
  EXPECT_FALSE(*lower);
  auto none = users->GetByID("nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto nil = users->Create(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message, "user 不能为空");
}

TEST_F(Repositories, RoomCreateFillsDefaultsAndLoads) {
  addUser("u1", "alice");
  Room r{"9b2f3c1e-8a4d-4f6b-9c2e-1d3f5a7b9c0d", "u1", "", {}, {}, {}};
  ASSERT_TRUE(rooms->Create(&r));
  EXPECT_EQ(r.Status, "active");
  EXPECT_FALSE(r.CreatedAt.isZero());
  ASSERT_TRUE(r.UpdatedAt);

  auto got = rooms->GetByID(r.ID);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->CreatorID, "u1");
  EXPECT_EQ((*got)->Status, "active");
  EXPECT_EQ((*got)->CreatedAt, r.CreatedAt);
  EXPECT_FALSE((*got)->ClosedAt);

  // Ids are compared exactly, so the same id in capitals finds no room.
  auto upper = rooms->GetByID("9B2F3C1E-8A4D-4F6B-9C2E-1D3F5A7B9C0D");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(*upper);
  // Comparing the whole result also requires success: an error equals neither true nor false, so
  // it would fail both lines.
  EXPECT_EQ(rooms->Exists(r.ID), true);
  EXPECT_EQ(rooms->Exists("other"), false);

  auto nil = rooms->Create(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message, "room 不能为空");
}

TEST_F(Repositories, FailedRoomInsertStoresNothing) {
  addUser("u1", "alice");
  Room ghost{"r1", "nobody", "", {}, {}, {}};
  auto st = rooms->Create(&ghost);
  ASSERT_FALSE(st);
  // The missing creator is refused by a trigger, hence the TRIGGER code (1811) and not SQLite's
  // own foreign key code.
  EXPECT_EQ(st.error().message, "constraint failed: foreign key constraint failed (1811)");
  EXPECT_EQ(st.error().sqliteCode, SQLITE_CONSTRAINT_TRIGGER);

  Room paused{"r2", "u1", "paused", {}, {}, {}};
  st = rooms->Create(&paused);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sqliteCode, SQLITE_CONSTRAINT_CHECK);

  RawConn raw(file);
  EXPECT_EQ(raw.one("SELECT count(*) FROM rooms"), "0");
  // Every insert ran in a transaction of its own and none was left open.
  auto ran = log.take();
  // Three inserts since the log was emptied: the user's is committed, the two refused rooms are
  // rolled back.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "BEGIN"), 3);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "ROLLBACK"), 2);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "COMMIT"), 1);
}

TEST_F(Repositories, TxlockChoosesTheBeginStatement) {
  // Closes the database from SetUp, then open() replaces the handle and both repositories. The
  // file is the same, so the schema is already there.
  db_->Close();
  open("?_txlock=immediate");
  addUser("u1", "alice");
  auto ran = log.take();
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.front(), "BEGIN IMMEDIATE");
}

TEST_F(Repositories, StoredTimeTextsReadBackOrFailTheRow) {
  addUser("u1", "alice");
  RawConn raw(file);
  // Written past the repository, to get texts in other forms than its own into the table.
  ASSERT_EQ(raw.exec("INSERT INTO rooms (id, creator_id, created_at, closed_at) VALUES"
                     " ('iso','u1','2025-10-16T09:44:57Z', '2025-10-16'),"
                     " ('day','u1','2025-10-16', NULL),"
                     " ('bad','u1','yesterday', NULL)"),
            SQLITE_OK);
  auto iso = rooms->GetByID("iso");
  ASSERT_TRUE(iso && *iso);
  EXPECT_EQ((*iso)->CreatedAt, at(kOct16));
  EXPECT_EQ((*iso)->CreatedAt.offset, 0);
  // A date alone is read as midnight UTC. From 09:44:57 that is 9 * 3600 + 44 * 60 + 57 = 35097
  // seconds back.
  EXPECT_EQ((*iso)->ClosedAt, at(kOct16 - (9 * 3600 + 44 * 60 + 57)));
  auto day = rooms->GetByID("day");
  ASSERT_TRUE(day && *day);
  EXPECT_EQ((*day)->CreatedAt, at(kOct16 - (9 * 3600 + 44 * 60 + 57)));

  auto bad = rooms->GetByID("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "load rooms row: column \"created_at\": cannot read \"yesterday\" as a point in time");
  // One unreadable row fails the whole list; it is not left out silently.
  EXPECT_FALSE(rooms->ListByCreator("u1", 1, 10));
}

TEST_F(Repositories, ListByCreatorPages) {
  addUser("u1", "alice");
  addUser("u2", "bob");
  for (int i = 0; i < 25; ++i) {
    // Each room is later than the one before, so room-24 is the newest. Odd ones carry half a
    // second, so the sort meets times with and without a fraction.
    Room r{"room-" + std::to_string(i), "u1", "", at(kOct16 + i, i % 2 ? 500'000'000 : 0), {}, {}};
    ASSERT_TRUE(rooms->Create(&r));
  }
  log.take();
  auto ids = [](const quillmesh::domain::repositories::RoomPage& p) {
    std::vector<std::string> out;
    for (const auto& r : p.rooms) out.push_back(r.ID);
    return out;
  };
  auto range = [](int from, int to) {  // newest first
    std::vector<std::string> out;
    for (int i = from; i >= to; --i) out.push_back("room-" + std::to_string(i));
    return out;
  };
  // A page below 1 counts as page 1, a limit of 0 becomes 10 and one of 500 becomes 100. The
  // offset is (page - 1) * limit, so page 3 of 10 skips 20; when it is 0 the clause is left out.
  // The last case has the largest page number, whose offset still fits in int64 with a limit of 1.
  const struct {
    int64_t page, limit;
    std::vector<std::string> want;
    const char* tail;  // how the page statement ends
  } cases[] = {
      {1, 10, range(24, 15), "LIMIT 10"},
      {2, 10, range(14, 5), "LIMIT 10 OFFSET 10"},
      {3, 10, range(4, 0), "LIMIT 10 OFFSET 20"},
      {4, 10, {}, "LIMIT 10 OFFSET 30"},
      {0, 10, range(24, 15), "LIMIT 10"},
      {-5, 0, range(24, 15), "LIMIT 10"},
      {2, 500, {}, "LIMIT 100 OFFSET 100"},
      {1, 3, range(24, 22), "LIMIT 3"},
      {LLONG_MAX, 1, {}, "LIMIT 1 OFFSET 9223372036854775806"},
  };
  for (const auto& c : cases) {
    auto page = rooms->ListByCreator("u1", c.page, c.limit);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, 25) << c.page << "/" << c.limit;
    EXPECT_EQ(ids(*page), c.want) << c.page << "/" << c.limit;
    auto ran = log.take();
    // The count and the page, with no transaction around them. A page past the end still runs its
    // query and comes back empty.
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], "SELECT count(*) FROM `rooms` WHERE creator_id = ?");
    EXPECT_EQ(ran[1], std::string("SELECT * FROM `rooms` WHERE creator_id = ? ORDER BY created_at DESC ") + c.tail);
  }
  // An offset beyond int64 answers with the total and no page query.
  auto far = rooms->ListByCreator("u1", LLONG_MAX, 100);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->total, 25);
  EXPECT_TRUE(far->rooms.empty());
  // (2^63 - 2) * 100 does not fit in int64, so only the count ran.
  EXPECT_EQ(log.take().size(), 1u);

  auto none = rooms->ListByCreator("u2", 1, 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(none->rooms.empty());
}

TEST_F(Repositories, ListByCreatorLimitIsAtMostHundred) {
  addUser("u1", "alice");
  // Five rows more than the cap, so that a limit of 101 let through would show as 101 rooms.
  for (int i = 0; i < 105; ++i) {
    Room r{"room-" + std::to_string(i), "u1", "", at(kOct16 + i), {}, {}};
    ASSERT_TRUE(rooms->Create(&r));
  }
  for (int64_t limit : {100, 101, 500}) {
    auto page = rooms->ListByCreator("u1", 1, limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 105);
    EXPECT_EQ(page->rooms.size(), 100u) << limit;
  }
}

TEST_F(Repositories, ConcurrentCallersShareThePool) {
  addUser("u1", "alice");
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and round together make each id unique, such as t1-3, so no insert can fail on a
        // duplicate.
        Room r{"t" + std::to_string(t) + "-" + std::to_string(i), "u1", "", {}, {}, {}};
        // Failures are counted and checked after the join, so a thread finishes all its rounds
        // even if one call fails.
        if (!rooms->Create(&r)) ++failures;
        auto got = rooms->GetByID(r.ID);
        if (!got || !*got) ++failures;
        if (!rooms->ListByCreator("u1", 1, 5)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto page = rooms->ListByCreator("u1", 1, 1);
  ASSERT_TRUE(page);
  // The total covers all 4 * 25 = 100 rooms, although the page asked for holds one.
  EXPECT_EQ(page->total, kThreads * kEach);
  EXPECT_LE(db_->IdleConnections(), DB::kMaxIdle);
}
