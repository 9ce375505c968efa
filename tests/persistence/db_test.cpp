/*
 * Tests how a SQLite location string is parsed and how the database opens, pools connections, runs
 * transactions and creates its files. Each test that needs a database works on real files in its
 * own temporary directory. Work goes through leases or the pool's own calls, while a raw
 * connection to the same file plays the outside process that holds a lock or reads what was
 * stored. A statement log hooked in at opening records the SQL that each new connection runs.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "infrastructure/persistence/sqlite/db.hpp"
#include "infrastructure/persistence/sqlite/location.hpp"
#include "infrastructure/persistence/sqlite/schema.hpp"
#include "temp_db.hpp"

using namespace quillmesh::infrastructure::persistence::sqlite;
using qm_test::RawConn;
using qm_test::StatementLog;
using qm_test::TempDir;

// A plain name loses its query string, while a "file:" URI keeps it whole for SQLite to read, and
// the underscore parameters are picked out in both. Values are percent-decoded, lock modes match
// in any case, an equal repeated vfs is accepted, and an empty _txlock counts as absent. The name
// ends at the first "?" that is not its first character.
TEST(Location, Parameters) {
  const struct {
    const char* in;
    const char* filename;
    const char* vfs;
    std::vector<std::string> pragmas;
    const char* begin;
  } cases[] = {
      {"./data.db", "./data.db", "", {}, "BEGIN"},
      {"data.db?_pragma=journal_mode(WAL)&_pragma=foreign_keys%281%29",
       "data.db", "", {"journal_mode(WAL)", "foreign_keys(1)"}, "BEGIN"},
      {"file:data.db?mode=rwc&_txlock=IMMEDIATE", "file:data.db?mode=rwc&_txlock=IMMEDIATE", "", {},
       "BEGIN IMMEDIATE"},
      {"data.db?_txlock=Exclusive", "data.db", "", {}, "BEGIN EXCLUSIVE"},
      {"data.db?_txlock=deferred", "data.db", "", {}, "BEGIN DEFERRED"},
      // With a time format given, the lock mode is not looked at.
      {"data.db?_time_format=sqlite&_txlock=bogus", "data.db", "", {}, "BEGIN"},
      {"data.db?vfs=unix&vfs=unix", "data.db", "unix", {}, "BEGIN"},
      {"data.db?_txlock=", "data.db", "", {}, "BEGIN"},
      // A leading "?" belongs to the name.
      {"?odd.db", "?odd.db", "", {}, "BEGIN"},
      {"a?b?c", "a", "", {}, "BEGIN"},
  };
  for (const auto& c : cases) {
    auto loc = ParseLocation(c.in);
    ASSERT_TRUE(loc) << c.in << ": " << loc.error().message;
    EXPECT_EQ(loc->filename, c.filename) << c.in;
    EXPECT_EQ(loc->vfs, c.vfs) << c.in;
    EXPECT_EQ(loc->pragmas, c.pragmas) << c.in;
    EXPECT_EQ(loc->beginStatement, c.begin) << c.in;
  }
}

// The time format is checked before the lock mode, so with both wrong only the time format is
// reported.
TEST(Location, Refusals) {
  const struct {
    const char* in;
    const char* message;
  } cases[] = {
      {"data.db?_txlock=bogus", "unknown _txlock \"bogus\""},
      {"data.db?_time_format=unix", "unknown _time_format \"unix\""},
      {"data.db?_time_format=unix&_txlock=bogus", "unknown _time_format \"unix\""},
      {"data.db?vfs=unix&vfs=unix-dotfile", "conflicting vfs query parameters: [unix unix-dotfile]"},
      {"data.db?_pragma=%zz", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto loc = ParseLocation(c.in);
    ASSERT_FALSE(loc) << c.in;
    EXPECT_EQ(loc.error().message, c.message);
  }
  // OpenDB refuses before touching the file.
  TempDir dir;
  auto db = OpenDB(dir.file("data.db") + "?_txlock=bogus");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "unknown _txlock \"bogus\"");
  // SQLite would create a missing file on opening, so its absence shows that the location was
  // refused before that.
  EXPECT_FALSE(std::filesystem::exists(dir.file("data.db")));
}

TEST(OpenDB, CreatesTheFileAndRunsItsStatementsInOrder) {
  TempDir dir;
  StatementLog log;
  auto db = OpenDB(dir.file("new.db"), log.hook());
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir.file("new.db")));
  // The order matters: with the busy timeout set first, the statements after it wait for a locked
  // file instead of failing at once.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"pragma BUSY_TIMEOUT(5000)", "select sqlite_version()",
                                                   "PRAGMA schema_version", "PRAGMA foreign_keys = ON"}));
  EXPECT_TRUE((*db)->Ping());
}

TEST(OpenDB, PragmasRunOnEveryNewConnection) {
  TempDir dir;
  StatementLog log;
  auto db = OpenDB(dir.file("data.db") + "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(100)", log.hook());
  ASSERT_TRUE(db) << db.error().message;
  // Hold three connections so that new ones must be opened.
  std::vector<Lease> held;
  // A released connection would be handed out again, so all three leases are kept alive to force
  // new ones.
  for (int i = 0; i < 3; ++i) {
    auto l = (*db)->Acquire();
    ASSERT_TRUE(l);
    held.push_back(std::move(*l));
  }
  for (auto& l : held) {
    std::string mode;
    ASSERT_TRUE(l->Query("PRAGMA journal_mode", {}, [&](const Row& r) -> quillmesh::base::Status {
      mode = r.text(0);
      return {};
    }));
    EXPECT_EQ(mode, "wal");
  }
  int setups = 0;
  for (const auto& s : log.take()) {
    if (s == "pragma BUSY_TIMEOUT(5000)") ++setups;
  }
  // Three leases, three setups: the connection that OpenDB made is the first one handed out, not
  // an extra. The location's own busy_timeout(100) is a different statement text and is not
  // counted. WAL mode is stored in the file, so the mode check alone would not tell connections
  // apart.
  EXPECT_EQ(setups, 3);
}

TEST(OpenDB, FailingPragmaFailsOpen) {
  TempDir dir;
  auto db = OpenDB(dir.file("data.db") + "?_pragma=no%20such%20thing");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "SQL logic error: near \"such\": syntax error (1)");
  EXPECT_EQ(db.error().sqliteCode, SQLITE_ERROR);
}

TEST(OpenDB, VfsParameter) {
  TempDir dir;
  // "unix-dotfile" is one of SQLite's built-in Unix VFSes, so this case needs a Unix build.
  auto good = OpenDB(dir.file("a.db") + "?vfs=unix-dotfile");
  ASSERT_TRUE(good) << good.error().message;
  auto bad = OpenDB(dir.file("b.db") + "?vfs=nosuchvfs");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "SQL logic error: no such vfs: nosuchvfs (1)");
}

TEST(OpenDB, UnopenableLocations) {
  TempDir dir;
  {
    auto db = OpenDB(dir.file("missing/dir/data.db"));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "unable to open database file (14)");
    EXPECT_EQ(db.error().sqliteCode, SQLITE_CANTOPEN);
  }
  {
    std::ofstream(dir.file("junk.db")) << std::string(4096, 'x');
    auto db = OpenDB(dir.file("junk.db"));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "file is not a database (26)");
    EXPECT_EQ(db.error().sqliteCode, SQLITE_NOTADB);
  }
  {
    // Read-only: opening works, preparing the schema is refused and says so.
    std::ofstream(dir.file("ro.db")).flush();
    // An empty file is a valid empty database. The "file:" form is needed because mode=ro reaches
    // SQLite only through a URI.
    auto db = OpenDB("file:" + dir.file("ro.db") + "?mode=ro");
    ASSERT_TRUE(db) << db.error().message;
    auto st = InitSchema(db->get());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "attempt to write a readonly database (8)");
    EXPECT_EQ(st.error().sqliteCode, SQLITE_READONLY);
  }
}

TEST(DBPool, KeepsAtMostTwoIdleConnections) {
  TempDir dir;
  auto db = OpenDB(dir.file("pool.db"));
  ASSERT_TRUE(db);
  {
    std::vector<Lease> held;
    for (int i = 0; i < 5; ++i) held.push_back(std::move(*(*db)->Acquire()));
    // Leases are not capped at two; the limit applies to idle connections. When the five come
    // back, two are kept and three are closed.
    EXPECT_EQ((*db)->OpenConnections(), 5u);
    EXPECT_EQ((*db)->IdleConnections(), 0u);
  }
  EXPECT_EQ((*db)->OpenConnections(), 2u);
  EXPECT_EQ((*db)->IdleConnections(), 2u);

  // One lease is out while the pool closes, so Close() must cope with a connection it does not
  // hold. Locals are destroyed in reverse, so this lease goes before the pool, and the pool before
  // its directory.
  auto held = (*db)->Acquire();
  ASSERT_TRUE(held);
  (*db)->Close();
  EXPECT_EQ((*db)->IdleConnections(), 0u);
  auto after = (*db)->Exec("SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "database is closed");
}

TEST(DBPool, BusyErrorAfterTheTimeoutAndTransactionRolledBack) {
  TempDir dir;
  // A short wait keeps the test quick; the message is the same as after 5 s.
  auto db = OpenDB(dir.file("busy.db") + "?_pragma=busy_timeout(50)");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (v integer)"));
  RawConn other(dir.file("busy.db"));
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  // A plain BEGIN takes no lock, so it is the INSERT that waits 50 ms and fails. Transaction()
  // passes the callback's error on after rolling back.
  auto st = (*db)->Transaction([](Conn& c) { return c.Exec("INSERT INTO t VALUES (?)", {int64_t{1}}); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "database is locked (5) (SQLITE_BUSY)");
  EXPECT_EQ(st.error().sqliteCode, SQLITE_BUSY);
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  // The pooled connection came back usable, outside any transaction.
  ASSERT_TRUE((*db)->Transaction([](Conn& c) { return c.Exec("INSERT INTO t VALUES (?)", {int64_t{2}}); }));
  // Only the second insert is there, so the failed transaction left no row behind.
  EXPECT_EQ(other.column("SELECT v FROM t"), std::vector<std::string>{"2"});
}

// One thread writing back to back must not keep another writer of the same
// process out until its busy timeout runs out: SQLite's busy wait polls with
// growing sleeps and almost always finds the lock taken again.
TEST(DBPool, WritersTakeTurnsInsteadOfStarving) {
  TempDir dir;
  auto db = OpenDB(dir.file("turns.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (v integer)"));
  std::atomic<bool> stop{false};
  std::atomic<int> busyWrites{0};
  std::thread busy([&] {
    while (!stop) {
      auto st = (*db)->Transaction([](Conn& c) {
        auto inserted = c.Exec("INSERT INTO t VALUES (?)", {int64_t{1}});
        // Sleeps inside the open transaction, so the write lock is held for at least 20 ms each
        // round and is free only briefly in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow disk
        return inserted;
      });
      if (st) ++busyWrites;
    }
  });
  while (busyWrites == 0) std::this_thread::yield();
  // Errors are collected, not asserted, while the thread runs: a fatal assertion would return from
  // the test, and destroying a joinable std::thread ends the process.
  std::vector<std::string> failures;
  for (int i = 0; i < 3; ++i) {
    auto st = (*db)->Transaction([](Conn& c) { return c.Exec("INSERT INTO t VALUES (?)", {int64_t{2}}); });
    if (!st) failures.push_back(st.error().message);
  }
  stop = true;
  busy.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  RawConn check(dir.file("turns.db"));
  EXPECT_EQ(check.column("SELECT count(*) FROM t WHERE v = 2"), std::vector<std::string>{"3"});
}

TEST(DBPool, BindsEveryKindOfArgument) {
  TempDir dir;
  auto db = OpenDB(dir.file("bind.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (a, b, c, d datetime, e datetime)"));
  quillmesh::base::Time t;
  t.unix = 1760607897;  // 2025-10-16 09:44:57 UTC
  t.nanos = 120'000'000;
  // The default string_view has a null data pointer, which SQLite's text binding would store as
  // NULL if passed on as it is; it has to arrive as empty text.
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (?,?,?,?,?)",
                          {nullptr, int64_t{-7}, std::string_view{}, t, TimeArg(std::nullopt)}));
  RawConn raw(dir.file("bind.db"));
  // typeof() is asked where NULL and empty text could be confused. The time is stored as text with
  // its fraction cut to ".12", trailing zeros dropped, and a UTC offset.
  EXPECT_EQ(raw.column("SELECT typeof(a), b, typeof(c), d, typeof(e) FROM t"),
            (std::vector<std::string>{"null", "-7", "text", "2025-10-16 09:44:57.12+00:00", "null"}));
}

// A database file and the side files SQLite makes beside it while a write is
// under way are readable by the owner only, whatever the umask lets through.
TEST(OpenDB, NewFilesAreOwnerOnly) {
  struct Case {
    const char* name;
    std::string location;  // "%s" stands for the file's path
    std::vector<const char*> sideFiles;
  };
  const Case cases[] = {
      {"plain path, rollback journal", "%s", {"-journal"}},
      {"plain path, WAL", "%s?_pragma=journal_mode(WAL)", {"-wal", "-shm"}},
      {"file: URI, rollback journal", "file:%s", {"-journal"}},
      {"file: URI, WAL", "file:%s?_pragma=journal_mode(WAL)", {"-wal", "-shm"}},
  };
  // Under this mask an ordinary new file would get 0644, so a mode of 0600 can only come from the
  // code under test. The mask belongs to the whole process and is put back at the end.
  const mode_t oldMask = ::umask(022);
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("private.db");
    std::string location = c.location;
    location.replace(location.find("%s"), 2, path);
    auto db = OpenDB(location);
    ASSERT_TRUE(db) << c.name << ": " << db.error().message;
    // Gives -1 when the file does not exist, so a missing side file fails the comparison as a
    // wrong mode does.
    auto modeOf = [](const std::string& p) {
      struct stat st {};
      return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x)")) << c.name;
    // Inside an open write transaction every side file exists.
    auto st = (*db)->Transaction([&](Conn& conn) -> quillmesh::base::Status {
      if (auto s = conn.Exec("INSERT INTO t VALUES (1)"); !s) return s;
      // SQLite normally deletes the rollback journal on commit, so the side files are looked at
      // before the callback returns. EXPECT is used because a fatal assertion cannot appear in a
      // function that returns a value.
      for (const char* side : c.sideFiles) EXPECT_EQ(modeOf(path + side), 0600) << c.name << " " << side;
      EXPECT_EQ(modeOf(path), 0600) << c.name;
      return {};
    });
    ASSERT_TRUE(st) << c.name << ": " << st.error().message;
    EXPECT_EQ(modeOf(path), 0600) << c.name;
  }
  ::umask(oldMask);
}

TEST(OpenDB, AnExistingFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  { RawConn raw(path); raw.exec("CREATE TABLE t (x)"); }
  // 0640 differs from both the 0600 given to new files and the usual 0644, so a mode that was
  // reset either way would show.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto db = OpenDB(path);
  ASSERT_TRUE(db) << db.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}
