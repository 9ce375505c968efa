/*
 * Runs InitSchema against SQLite files in a temporary directory and checks both the statements it
 * issues and what the file holds afterwards. The helper start() opens a file through OpenDB with a
 * StatementLog attached, prepares the schema and hands back the recorded statements. A RawConn
 * then reads the same file independently, or builds an outdated one beforehand. The cases go from
 * an empty file, through one already up to date, to older tables that need a column, a constraint
 * or a full rebuild, and end with a rebuild that fails.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "infrastructure/persistence/sqlite/db.hpp"
#include "infrastructure/persistence/sqlite/schema.hpp"
#include "temp_db.hpp"

using namespace quillmesh::infrastructure::persistence::sqlite;
using qm_test::RawConn;
using qm_test::StatementLog;
using qm_test::TempDir;

namespace {

// The statement as SQLite runs it: the text up to its semicolon, without the
// line feed and tab that follow.
std::string triggerAsRun() {
  std::string t(kCreateRoomsTrigger);
  EXPECT_TRUE(t.ends_with("END;\n\t"));
  // Cuts only the line feed and the tab, so the semicolon stays: of the constant's 265 characters,
  // 263 remain.
  return t.substr(0, t.size() - 2);
}

// Built on first use: the statements of the life-cycle tables live in another
// translation unit, whose constants need not be ready while this one's
// globals are made.
std::vector<std::string> freshStatements() {
  // The order counts, because the result is compared as a whole vector. Eight statements for users
  // and rooms come first, then the eight life-cycle ones.
  return {
    std::string(kCreateUsersTable),
    "CREATE INDEX `ix_users_created_at` ON `users`(`created_at`)",
    "CREATE UNIQUE INDEX `ux_users_username` ON `users`(`username`)",
    std::string(kCreateRoomsTable),
    "CREATE INDEX `ix_rooms_created_at` ON `rooms`(`created_at`)",
    "CREATE INDEX `ix_rooms_status` ON `rooms`(`status`)",
    "CREATE INDEX `ix_rooms_creator_id` ON `rooms`(`creator_id`)",
    triggerAsRun(),
    std::string(kLifecycleSchema[0].sql),
    std::string(kLifecycleSchema[1].sql),
    std::string(kLifecycleSchema[2].sql),
    std::string(kLifecycleSchema[3].sql),
    std::string(kLifecycleSchema[4].sql),
    std::string(kLifecycleSchema[5].sql),
    std::string(kLifecycleSchema[6].sql),
    std::string(kLifecycleSchema[7].sql),
  };
}

// Matches on the first characters of the statement only. Creating the trigger is deliberately not
// counted: that statement runs again on a start that changes nothing, as SecondStartChangesNothing
// expects.
bool changesSchema(const std::string& s) {
  return s.starts_with("CREATE TABLE") || s.starts_with("CREATE INDEX") ||
         s.starts_with("CREATE UNIQUE INDEX") || s.starts_with("ALTER") ||
         s.starts_with("DROP");
}

// Keeps the order of the log and, unlike changesSchema alone, lets through statements that mention
// a trigger, so that a first start can be compared with freshStatements.
std::vector<std::string> schemaChanges(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  std::copy_if(log.begin(), log.end(), std::back_inserter(out),
               [](const std::string& s) { return changesSchema(s) || s.find("TRIGGER") != std::string::npos; });
  return out;
}

// Opens the file, prepares the schema, and returns what ran.
std::vector<std::string> start(const std::string& file, quillmesh::base::Status* result = nullptr) {
  // Must be declared before db. The hook hands SQLite a pointer to this object, and locals are
  // destroyed in reverse order, so the log outlives the handle that reports to it.
  StatementLog log;
  auto db = OpenDB(file, log.hook());
  // A function that returns a value cannot use ASSERT, so the failure is recorded here and the
  // early return keeps the error case from being dereferenced. The caller then gets an empty list,
  // and *result is left untouched.
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return {};
  auto st = InitSchema(db->get());
  // A caller that passes result takes over judging the outcome; without it, a failed InitSchema
  // fails the test here.
  if (result) {
    *result = st;
  } else {
    EXPECT_TRUE(st) << st.error().message;
  }
  return log.take();
}

}  // namespace

// Spells the rooms table out in full. Other tests compare the file with the constant itself, so
// they would still pass if the constant and the created table changed together.
TEST(Schema, TheStatementTexts) {
  EXPECT_EQ(kCreateRoomsTrigger.size(), 265u);
  EXPECT_EQ(kCreateRoomsTable,
            "CREATE TABLE `rooms` (`id` text,`creator_id` text NOT NULL,`status` text NOT NULL "
            "DEFAULT \"active\",`created_at` datetime NOT NULL,`closed_at` datetime,`updated_at` "
            "datetime,PRIMARY KEY (`id`),CONSTRAINT `chk_rooms_status` CHECK (status IN "
            "('active','closed')))");
}

TEST(Schema, EmptyFileGetsEverythingInOrder) {
  TempDir dir;
  auto ran = start(dir.file("fresh.db"));
  // Equality of the whole lists means that an extra, missing or reordered statement fails, not
  // just a wrong text.
  EXPECT_EQ(schemaChanges(ran), freshStatements());

  RawConn raw(dir.file("fresh.db"));
  // The rowid order shows the order of creation. SQLite adds the sqlite_autoindex rows itself for
  // key constraints, so they have no statement in the log: 16 statements plus 5 automatic indexes
  // give 21 rows. The index on closed_at comes last although it belongs to rooms, because it is
  // one of the life-cycle statements.
  EXPECT_EQ(raw.column("SELECT type, name, tbl_name FROM sqlite_master ORDER BY rowid"),
            (std::vector<std::string>{
                "table", "users", "users",                              //
                "index", "sqlite_autoindex_users_1", "users",           //
                "index", "ix_users_created_at", "users",                //
                "index", "ux_users_username", "users",                  //
                "table", "rooms", "rooms",                              //
                "index", "sqlite_autoindex_rooms_1", "rooms",           //
                "index", "ix_rooms_created_at", "rooms",                //
                "index", "ix_rooms_status", "rooms",                    //
                "index", "ix_rooms_creator_id", "rooms",                //
                "trigger", "fk_rooms_creator_id", "rooms",              //
                "table", "revoked_tokens", "revoked_tokens",            //
                "index", "sqlite_autoindex_revoked_tokens_1", "revoked_tokens",  //
                "index", "ix_revoked_tokens_revoked_at", "revoked_tokens",       //
                "index", "ix_revoked_tokens_expires_at", "revoked_tokens",       //
                "table", "user_tokens_valid_from", "user_tokens_valid_from",     //
                "index", "sqlite_autoindex_user_tokens_valid_from_1", "user_tokens_valid_from",  //
                "index", "ix_user_tokens_valid_from_valid_from", "user_tokens_valid_from",       //
                "table", "room_bars", "room_bars",                      //
                "index", "sqlite_autoindex_room_bars_1", "room_bars",   //
                "index", "ix_room_bars_barred_at", "room_bars",         //
                "index", "ix_rooms_closed_at", "rooms",                 //
            }));
  // SQLite keeps the text of a CREATE statement, which is why the file can be compared with the
  // constants directly.
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'users'"), kCreateUsersTable);
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'rooms'"), kCreateRoomsTable);
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'ux_users_username'"),
            "CREATE UNIQUE INDEX `ux_users_username` ON `users`(`username`)");
  // The inner SELECT yields NULL when no user has the new creator_id. Only then does the WHERE
  // hold and RAISE abort the insert.
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'fk_rooms_creator_id'"),
            "CREATE TRIGGER fk_rooms_creator_id\n"
            "\t\tBEFORE INSERT ON rooms\n"
            "\t\tFOR EACH ROW\n"
            "\t\tWHEN NEW.creator_id IS NOT NULL\n"
            "\t\tBEGIN\n"
            "\t\t\tSELECT RAISE(ABORT, 'foreign key constraint failed')\n"
            "\t\t\tWHERE (SELECT id FROM users WHERE id = NEW.creator_id) IS NULL;\n"
            "\t\tEND");
}

TEST(Schema, SecondStartChangesNothing) {
  TempDir dir;
  const std::string file = dir.file("twice.db");
  start(file);
  {
    // The block closes this connection before the next start opens the file. The room leaves
    // status out and so takes the default.
    RawConn raw(file);
    ASSERT_EQ(raw.exec("INSERT INTO users VALUES ('u1','alice','h','2025-10-16 09:44:57+00:00',NULL);"
                       "INSERT INTO rooms (id, creator_id, created_at) VALUES ('r1','u1','2025-10-16 09:44:57+00:00')"),
              SQLITE_OK);
  }
  auto ran = start(file);
  for (const auto& s : ran) EXPECT_FALSE(changesSchema(s)) << s;
  // The trigger statement is expected on every start, even one that finds nothing to change.
  EXPECT_NE(std::find(ran.begin(), ran.end(), triggerAsRun()), ran.end());
  RawConn raw(file);
  EXPECT_EQ(raw.column("SELECT id FROM users UNION ALL SELECT id FROM rooms"),
            (std::vector<std::string>{"u1", "r1"}));
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'rooms'"), kCreateRoomsTable);
}

TEST(Schema, NoHandle) {
  auto st = InitSchema(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "database connection is nil");
}

// The trigger and the CHECK are stored in the file, so they bind connections that never went
// through OpenDB.
TEST(Schema, TriggerAndCheckGuardEveryConnection) {
  TempDir dir;
  const std::string file = dir.file("guard.db");
  start(file);
  // A connection of our own, where foreign-key enforcement is off.
  RawConn raw(file);
  // Enforcement is a setting of each connection. Pinning it to off shows that the refusals below
  // do not depend on it.
  ASSERT_EQ(raw.one("PRAGMA foreign_keys"), "0");
  ASSERT_EQ(raw.exec("INSERT INTO users (id, username, password_hash, created_at) VALUES ('u1','a','h','2025-10-16')"),
            SQLITE_OK);
  std::string err;
  EXPECT_EQ(raw.exec("INSERT INTO rooms (id, creator_id, created_at) VALUES ('r1','nobody','2025-10-16')", &err),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(err, "foreign key constraint failed");
  // The creator u1 exists, so the trigger lets the row pass and the CHECK on status is what
  // refuses it.
  EXPECT_EQ(raw.exec("INSERT INTO rooms (id, creator_id, status, created_at) VALUES ('r2','u1','paused','2025-10-16')", &err),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(err, "CHECK constraint failed: chk_rooms_status");
  EXPECT_EQ(raw.one("SELECT count(*) FROM rooms"), "0");
  ASSERT_EQ(raw.exec("INSERT INTO rooms (id, creator_id, created_at) VALUES ('r3','u1','2025-10-16')"), SQLITE_OK);
  EXPECT_EQ(raw.one("SELECT status FROM rooms WHERE id = 'r3'"), "active");
  // Only inserts are guarded.
  EXPECT_EQ(raw.exec("UPDATE rooms SET creator_id = 'nobody'"), SQLITE_OK);
}

TEST(Schema, AddsMissingColumnAndCheckKeepingRows) {
  TempDir dir;
  const std::string file = dir.file("old.db");
  {
    RawConn raw(file);
    // Here users lacks updated_at, and rooms lacks both status and its CHECK. With no trigger in
    // the file yet, r2 can name a creator that has no row in users.
    ASSERT_EQ(raw.exec("CREATE TABLE `users` (`id` text,`username` text NOT NULL,`password_hash` text NOT NULL,"
                       "`created_at` datetime NOT NULL,PRIMARY KEY (`id`));"
                       "CREATE TABLE `rooms` (`id` text,`creator_id` text NOT NULL,`created_at` datetime NOT NULL,"
                       "`closed_at` datetime,`updated_at` datetime,PRIMARY KEY (`id`));"
                       "CREATE INDEX `ix_rooms_creator_id` ON `rooms`(`creator_id`);"
                       "INSERT INTO users VALUES ('u1','alice','h','2025-10-16 09:44:57+00:00');"
                       "INSERT INTO rooms VALUES ('r1','u1','2025-10-16 09:44:57+00:00',NULL,NULL);"
                       "INSERT INTO rooms VALUES ('r2','ghost','2025-10-16 09:44:58+00:00',NULL,'2025-10-16');"),
              SQLITE_OK);
  }
  std::vector<std::string> alters;
  // The search for " ADD " keeps other kinds of ALTER TABLE out of the comparison.
  for (const auto& s : start(file))
    if (s.starts_with("ALTER TABLE") && s.find(" ADD ") != std::string::npos) alters.push_back(s);
  // SQLite adds a NOT NULL column to a table only with a default that is not NULL, so r1 and r2
  // both come out as "active".
  EXPECT_EQ(alters, (std::vector<std::string>{
                        "ALTER TABLE `users` ADD `updated_at` datetime",
                        "ALTER TABLE `rooms` ADD `status` text NOT NULL DEFAULT \"active\"",
                    }));

  RawConn raw(file);
  EXPECT_EQ(raw.column("SELECT id, username, updated_at FROM users"),
            (std::vector<std::string>{"u1", "alice", "<null>"}));
  // Rows survive the rebuild, the one whose creator is unknown included.
  EXPECT_EQ(raw.column("SELECT id, creator_id, status, created_at, updated_at FROM rooms ORDER BY id"),
            (std::vector<std::string>{"r1", "u1", "active", "2025-10-16 09:44:57+00:00", "<null>",  //
                                      "r2", "ghost", "active", "2025-10-16 09:44:58+00:00", "2025-10-16"}));
  // Dropping a table drops its indexes too, so a rebuild has to end with all of them in place: 2
  // on users, 4 on rooms, 2 on revoked_tokens and 1 each on user_tokens_valid_from and room_bars
  // make 10. Automatic indexes do not match the patterns.
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND (name LIKE 'ix_%' OR name LIKE 'ux_%')"),
            "10");
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "1");
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name LIKE '%old%'"), "0");
  std::string err;
  // The ADD statement above carries no CHECK, so a refusal by this name shows that the table was
  // rebuilt with it.
  EXPECT_EQ(raw.exec("INSERT INTO rooms (id, creator_id, status, created_at) VALUES ('r3','u1','paused','x')", &err),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(err, "CHECK constraint failed: chk_rooms_status");

  // Once brought up to date, the file needs nothing more.
  for (const auto& s : start(file)) EXPECT_FALSE(changesSchema(s)) << s;
}

TEST(Schema, RebuildsDifferentDeclarationKeepingExtraColumns) {
  TempDir dir;
  const std::string file = dir.file("decl.db");
  {
    RawConn raw(file);
    // The type of username differs from the expected text, nickname is a column the schema does
    // not know, and the key is declared inline instead of as a separate clause.
    ASSERT_EQ(raw.exec("CREATE TABLE users (id TEXT PRIMARY KEY, username varchar(64) NOT NULL, nickname text,"
                       " password_hash text NOT NULL, created_at datetime NOT NULL, updated_at datetime);"
                       "CREATE UNIQUE INDEX ux_users_username ON users(username);"
                       "INSERT INTO users VALUES ('u1','alice','Al','h','2025-10-16',NULL);"),
              SQLITE_OK);
  }
  start(file);
  RawConn raw(file);
  // Only the username clause is replaced. The others keep their own wording, including the inline
  // key and the unknown nickname.
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'users'"),
            "CREATE TABLE `users` (id TEXT PRIMARY KEY,`username` text NOT NULL,nickname text,"
            "password_hash text NOT NULL,created_at datetime NOT NULL,updated_at datetime)");
  EXPECT_EQ(raw.column("SELECT id, username, nickname FROM users"),
            (std::vector<std::string>{"u1", "alice", "Al"}));
  std::string err;
  // The row has six values because nickname is still there. It repeats the id but not the
  // username, so the error must come from the primary key rather than from ux_users_username.
  EXPECT_EQ(raw.exec("INSERT INTO users VALUES ('u1','bob',NULL,'h','2025-10-16',NULL)", &err), SQLITE_CONSTRAINT);
  EXPECT_EQ(err, "UNIQUE constraint failed: users.id");
  // The wording that was kept must count as up to date, or the table would be rebuilt on every
  // start.
  for (const auto& s : start(file)) EXPECT_FALSE(changesSchema(s)) << s;
}

TEST(Schema, FailedRebuildLosesNothing) {
  TempDir dir;
  const std::string file = dir.file("bad.db");
  {
    RawConn raw(file);
    // All columns are present and only the CHECK is missing, so the 'paused' row could be stored.
    // It cannot satisfy the constraint that InitSchema wants to bring in.
    ASSERT_EQ(raw.exec("CREATE TABLE `rooms` (`id` text,`creator_id` text NOT NULL,`status` text NOT NULL DEFAULT "
                       "\"active\",`created_at` datetime NOT NULL,`closed_at` datetime,`updated_at` datetime,"
                       "PRIMARY KEY (`id`));"
                       "INSERT INTO rooms VALUES ('r1','u1','paused','2025-10-16',NULL,NULL);"),
              SQLITE_OK);
  }
  quillmesh::base::Status st;
  // Passing &st keeps start() from reporting the expected failure as a test failure.
  start(file, &st);
  ASSERT_FALSE(st);
  // The number is SQLite's extended code for a failed CHECK: 19 for a constraint plus 1 * 256
  // makes 275.
  EXPECT_EQ(st.error().message, "constraint failed: CHECK constraint failed: chk_rooms_status (275)");
  RawConn raw(file);
  // The original table must still be there with its offending row, and no table with "old" in its
  // name may be left behind.
  EXPECT_EQ(raw.column("SELECT id, status FROM rooms"), (std::vector<std::string>{"r1", "paused"}));
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name LIKE '%old%'"), "0");
}
