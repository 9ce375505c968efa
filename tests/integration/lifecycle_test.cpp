// Sign-out, password change, closing a room, removing a member and the room
// member limit, over HTTP and WebSocket against the whole server, on both
// storage engines.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "infrastructure/persistence/sqlite/db.hpp"
#include "infrastructure/persistence/sqlite/repository/room_repository.hpp"
#include "infrastructure/persistence/sqlite/repository/user_repository.hpp"
#include "ws_client.hpp"

using namespace testapp;

namespace {

// 0x81 is the FIN bit plus the text opcode 0x1, so the whole join message travels as one
// unfragmented frame.
const std::string kJoin = frameBytes(0x81, R"({"type":"join"})");

// Each TEST_P case runs on a server whose rooms hold two members. The helpers take a session from
// upgrade and join to its close frame. A failed EXPECT in joined is recorded but the connection is
// still returned, so look at the first failure reported, not the last.
class Lifecycle : public EngineApp {
 protected:
  void configure(quillmesh::app::AppConfig& cfg) override {
    EngineApp::configure(cfg);
    // Two members let a host and a guest meet, and make a third user's join the first one over the
    // limit.
    cfg.RoomMaxMembers = 2;
  }

  // An open, joined session of acc in room; the join broadcast is read.
  std::unique_ptr<WsConn> joined(const Account& acc, const std::string& room) {
    auto ws = std::make_unique<WsConn>();
    const std::string head = ws->open(port_, "/api/ws/" + room + "?access_token=" + acc.token, kHandshakeHeaders);
    EXPECT_NE(head.find(" 101 "), std::string::npos) << head;
    ws->send(kJoin);
    // The first message read must be a join, which takes the connection's own broadcast off its
    // queue. Members already in the room get that broadcast too and have it waiting, so a test
    // that wants their next message must read it first.
    EXPECT_NE(ws->message().find(R"("type":"join")"), std::string::npos);
    return ws;
  }

  // The refusal of an upgrade to room with acc's token.
  HttpResponse upgrade(const Account& acc, const std::string& room) {
    // A plain GET with the handshake headers, so a refusal comes back as an ordinary HTTP response
    // whose status and body can be checked.
    return get("/api/ws/" + room + "?access_token=" + acc.token, kHandshakeHeaders);
  }

  // Checks how the server ends a session: lastMessage first, then a close frame with code and
  // reason. An empty lastMessage skips the first part. The ASSERT in here leaves only this helper;
  // the calling test goes on.
  static void expectClosedWith(WsConn& ws, const std::string& lastMessage, int code, const std::string& reason) {
    if (!lastMessage.empty()) {
      // Presence messages may still arrive first.
      std::string m;
      // At most five messages are read. If none matches, m holds the last one read and the failure
      // below prints it.
      for (int i = 0; i < 5 && m != lastMessage; ++i) m = ws.message();
      EXPECT_EQ(m, lastMessage);
    }
    std::optional<Frame> f;
    // Frames still queued before the close frame are passed over, up to four of them. Having no
    // frame at all ends the loop as well and fails the ASSERT below.
    for (int i = 0; i < 5; ++i) {
      f = ws.read();
      if (!f || f->opcode() == 0x8) break;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode(), 0x8);
    EXPECT_EQ(f->closeCode(), code);
    // A close payload starts with the status code in two big-endian bytes, and the reason text
    // follows. For 4003 the bytes are 0x0F 0xA3, then "signed out", hence the offset of 2.
    EXPECT_EQ(f->payload.substr(2), reason);
  }
};

// Every TEST_P of this suite runs once on SQLite and once on PostgreSQL, so an expectation written
// here must hold for both engines.
INSTANTIATE_TEST_SUITE_P(BothEngines, Lifecycle, ::testing::Values(Engine::SQLite, Engine::Postgres), engineName);

// Two tokens of one account are live at once; signing out with the first must leave the second
// working. A revoked token cannot sign out again either: the second attempt gets 401, not a
// repeated success.
TEST_P(Lifecycle, SignOutRevokesOnlyTheTokenUsed) {
  auto a = signUp("alice");
  auto again = post("/api/auth/login", R"({"username":"alice","password":"passw0rd"})");
  const std::string other = field(again.body, "token");
  ASSERT_NE(other, a.token);

  EXPECT_EQ(post("/api/auth/logout", "").body,
            R"({"success":false,"code":"UNAUTHORIZED","error":{"code":"UNAUTHORIZED","message":"Token 无效或已过期"}})");
  auto out = post("/api/auth/logout", "", bearer(a.token));
  EXPECT_EQ(out.status, 200) << out.raw;
  EXPECT_EQ(out.body, R"({"success":true,"code":"20000","data":{}})");
  EXPECT_EQ(get("/api/auth/me", bearer(a.token)).status, 401);
  EXPECT_EQ(post("/api/auth/logout", "", bearer(a.token)).status, 401);
  EXPECT_EQ(get("/api/auth/me", bearer(other)).status, 200);
}

TEST_P(Lifecycle, PasswordChange) {
  auto a = signUp("alice");
  auto again = post("/api/auth/login", R"({"username":"alice","password":"passw0rd"})");
  const std::string older = field(again.body, "token");
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"", 400, "INVALID_REQUEST_BODY"},
      {"[1]", 400, "INVALID_REQUEST_BODY"},
      {R"({"current_password":"passw0rd"})", 400, "INVALID_REQUEST_BODY"},
      {R"({"current_password":"wrong1","new_password":"newpassw0rd"})", 401, "INVALID_CREDENTIALS"},
      {R"({"current_password":"passw0rd","new_password":"short"})", 400, "INVALID_PASSWORD"},
      {R"({"current_password":"passw0rd","new_password":"lettersonly"})", 400, "INVALID_PASSWORD"},
  };
  // All six requests must be refused, since the same token is used for each and a successful
  // change would revoke it midway. "lettersonly" has 11 characters, as many as the accepted
  // "newpassw0rd", so its refusal is not about length. A wrong current password answers 401 like a
  // missing token does, and only the code tells them apart.
  for (const auto& c : cases) {
    auto r = post("/api/auth/password", c.body, bearer(a.token));
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
    EXPECT_EQ(field(r.body, "code"), c.code) << c.body;
  }
  // Both passwords are right here and only the bearer token is missing.
  EXPECT_EQ(post("/api/auth/password", R"({"current_password":"passw0rd","new_password":"newpassw0rd"})").status, 401);
  // Nothing so far changed anything.
  EXPECT_EQ(get("/api/auth/me", bearer(older)).status, 200);

  auto changed = post("/api/auth/password", R"({"current_password":"passw0rd","new_password":"newpassw0rd"})",
                      bearer(a.token));
  ASSERT_EQ(changed.status, 200) << changed.raw;
  // The answer carries a new token, because the change revokes the very token that asked for it.
  const std::string fresh = field(changed.body, "token");
  // The search text stops after the digits 86 with no delimiter, so 86400 and 86399 both match and
  // a second lost on the way does not fail the test.
  EXPECT_NE(changed.body.find(R"("expires_in":86)"), std::string::npos) << changed.body;
  // Every token from before the change is refused, the fresh one and those
  // issued after it are not.
  EXPECT_EQ(get("/api/auth/me", bearer(a.token)).status, 401);
  EXPECT_EQ(get("/api/auth/me", bearer(older)).status, 401);
  EXPECT_EQ(get("/api/auth/me", bearer(fresh)).status, 200);
  EXPECT_EQ(post("/api/auth/login", R"({"username":"alice","password":"passw0rd"})").status, 401);
  auto later = post("/api/auth/login", R"({"username":"alice","password":"newpassw0rd"})");
  ASSERT_EQ(later.status, 200);
  EXPECT_EQ(get("/api/auth/me", bearer(field(later.body, "token"))).status, 200);
}

TEST_P(Lifecycle, CloseRoom) {
  auto a = signUp("alice");
  auto b = signUp("bobby");
  const std::string room = createRoom(a.token);
  // Kept whole, to be compared byte for byte after the refused requests.
  const std::string before = get("/api/rooms/" + room + "/validate").body;
  EXPECT_EQ(before.find("closed_at"), std::string::npos);

  struct Case {
    std::string path, token;
    int status;
    std::string code;
  } cases[] = {
      {room, "", 401, "UNAUTHORIZED"},
      {"not-a-room", a.token, 400, "INVALID_ROOM_ID"},
      {"00000000-0000-4000-8000-000000000000", a.token, 404, "NOT_FOUND"},
      {room, b.token, 403, "FORBIDDEN"},
  };
  // A malformed id answers 400, a well-formed one that no room has answers 404, and an existing
  // room answers 403 to anyone but its creator.
  for (const auto& c : cases) {
    auto r = post("/api/rooms/" + c.path + "/close", "", c.token.empty() ? "" : bearer(c.token));
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.raw;
    EXPECT_EQ(field(r.body, "code"), c.code);
  }
  EXPECT_EQ(get("/api/rooms/" + room + "/validate").body, before);

  // The open session belongs to bobby, not to the creator who closes the room, so its end shows
  // that closing reaches the other members.
  auto member = joined(b, room);
  auto closed = post("/api/rooms/" + room + "/close", "", bearer(a.token));
  ASSERT_EQ(closed.status, 200) << closed.raw;
  EXPECT_NE(closed.body.find(R"("status":"closed")"), std::string::npos);
  const std::string closedAt = field(closed.body, "closed_at");
  EXPECT_FALSE(closedAt.empty());
  expectClosedWith(*member, R"({"type":"room-closed","room_id":")" + room + R"("})", 4004, "room closed");

  // Twice: the same room, the first closing instant.
  auto twice = post("/api/rooms/" + room + "/close", "", bearer(a.token));
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(field(twice.body, "closed_at"), closedAt);
  auto v = get("/api/rooms/" + room + "/validate");
  EXPECT_NE(v.body.find(R"("valid":true)"), std::string::npos);
  EXPECT_NE(v.body.find(R"("status":"closed")"), std::string::npos);
  EXPECT_EQ(field(v.body, "closed_at"), closedAt);
  EXPECT_NE(get("/api/rooms/my", bearer(a.token)).body.find(R"("status":"closed")"), std::string::npos);

  // A closed room is refused during the upgrade itself, with 410 and no WebSocket. The body is
  // compared as text, so the order of its keys counts as well.
  auto refused = upgrade(b, room);
  EXPECT_EQ(refused.status, 410);
  EXPECT_EQ(refused.body,
            R"({"code":"ROOM_CLOSED","error":{"code":"ROOM_CLOSED","message":"房间已关闭"},"success":false})");
}

TEST_P(Lifecycle, RemoveMember) {
  auto a = signUp("alice");
  auto b = signUp("bobby");
  const std::string room = createRoom(a.token);
  struct Case {
    std::string token, body;
    int status;
    std::string code;
  } cases[] = {
      {"", R"({"user_id":")" + b.userID + R"("})", 401, "UNAUTHORIZED"},
      {b.token, R"({"user_id":")" + a.userID + R"("})", 403, "FORBIDDEN"},
      {a.token, "nonsense", 400, "INVALID_REQUEST_BODY"},
      {a.token, R"({"user_id":"bob"})", 400, "INVALID_USER_ID"},
      {a.token, R"({"user_id":")" + a.userID + R"("})", 400, "INVALID_USER_ID"},
  };
  // The creator cannot remove herself: her own id is well formed but gets the same INVALID_USER_ID
  // as the malformed "bob". None of these requests may bar bobby, who joins right after the loop.
  for (const auto& c : cases) {
    auto r = post("/api/rooms/" + room + "/remove", c.body, c.token.empty() ? "" : bearer(c.token));
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
    EXPECT_EQ(field(r.body, "code"), c.code);
  }

  // The host joins first, so that she hears bobby's join. It is read off below, and the next
  // message she gets after the removal is then his leave.
  auto host = joined(a, room);
  auto guest = joined(b, room);
  (void)host->message();  // bobby's join
  auto r = post("/api/rooms/" + room + "/remove", R"({"user_id":")" + b.userID + R"("})", bearer(a.token));
  ASSERT_EQ(r.status, 200) << r.raw;
  expectClosedWith(*guest, R"({"type":"removed","room_id":")" + room + R"("})", 4005, "removed");
  EXPECT_NE(host->message().find(R"("type":"leave")"), std::string::npos);

  auto refused = upgrade(b, room);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(field(refused.body, "code"), "REMOVED_FROM_ROOM");
  // A fresh token changes nothing.
  auto login = post("/api/auth/login", R"({"username":"bobby","password":"passw0rd"})");
  // Only the token and the room go into the upgrade request. The 403 therefore shows that the bar
  // is tied to the user and not to the token that was in use at the removal.
  EXPECT_EQ(upgrade({"bobby", field(login.body, "token"), b.userID}, room).status, 403);
}

TEST_P(Lifecycle, SignOutEndsTheSessions) {
  auto a = signUp("alice");
  const std::string room = createRoom(a.token);
  auto ws = joined(a, room);
  ASSERT_EQ(post("/api/auth/logout", "", bearer(a.token)).status, 200);
  // No last message is asked for; only the close frame is checked.
  expectClosedWith(*ws, "", 4003, "signed out");
  EXPECT_EQ(upgrade(a, room).status, 401);
}

TEST_P(Lifecycle, PasswordChangeEndsTheSessions) {
  auto a = signUp("alice");
  const std::string room = createRoom(a.token);
  auto ws = joined(a, room);
  ASSERT_EQ(post("/api/auth/password", R"({"current_password":"passw0rd","new_password":"newpassw0rd"})",
                 bearer(a.token))
                .status,
            200);
  // A password change ends the session with the same code and reason as a sign-out, so a client
  // cannot tell the two apart from the close frame.
  expectClosedWith(*ws, "", 4003, "signed out");
}

TEST_P(Lifecycle, FullRoomAnswersOnTheConnectionAndKeepsIt) {
  auto a = signUp("alice");
  auto b = signUp("bobby");
  auto c = signUp("carol");
  const std::string room = createRoom(a.token);
  // Alice and bobby take both places, which makes carol's join below the one too many.
  auto first = joined(a, room);
  auto second = joined(b, room);

  WsConn third;
  ASSERT_NE(third.open(port_, "/api/ws/" + room + "?access_token=" + c.token, kHandshakeHeaders).find(" 101 "),
            std::string::npos);
  third.send(kJoin);
  // The refusal must be the first message carol gets: nothing from the room may reach a connection
  // that has not been admitted.
  EXPECT_EQ(third.message(), R"({"type":"error","data":{"code":"ROOM_FULL","message":"房间已满"}})");
  // Still open, and still served.
  EXPECT_NE(third.sync().find(R"("type":"pong")"), std::string::npos);

  // A registered user joining again, from another connection, is never
  // refused: the new connection takes the place of the old.
  second = joined(b, room);

  // Once a place is free, the refused connection gets in.
  second.reset();
  (void)first->message();
  third.send(kJoin);
  std::string m;
  // Up to three messages are read to find a join, which must then be carol's own.
  for (int i = 0; i < 3 && m.find(R"("type":"join")") == std::string::npos; ++i) m = third.message();
  EXPECT_NE(m.find(R"("user_id":")" + c.userID), std::string::npos) << m;
}

// A database file made by the schema before these tables existed.
class FileFromBefore : public App {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from sharing a
    // directory.
    scratch_ = std::filesystem::temp_directory_path() / ("qm-before-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch_);
    std::filesystem::copy_file(std::string(QUILLMESH_SOURCE_DIR) + "/tests/persistence/fixtures/before_lifecycle.db",
                               scratch_ / "old.db", std::filesystem::copy_options::overwrite_existing);
    // The copy comes first, so the old file is already at the path configure puts in DBPath when
    // the base class sets up.
    App::SetUp();
  }
  void configure(quillmesh::app::AppConfig& cfg) override { cfg.DBPath = (scratch_ / "old.db").string(); }
  void TearDown() override {
    // The base class tears down first, and only then is the directory with the database file
    // removed.
    App::TearDown();
    std::filesystem::remove_all(scratch_);
  }
  std::filesystem::path scratch_;
};

TEST_F(FileFromBefore, ServesWhatItServedAndTheNewRequests) {
  // The exact body also shows that a room from the old file is served without a closed_at key.
  EXPECT_EQ(get("/api/rooms/8a6e0804-2bd0-4672-b79d-d97027f9071a/validate").body,
            R"({"success":true,"code":"20000","data":{"valid":true,"room":{"id":"8a6e0804-2bd0-4672-b79d-d97027f9071a",)"
            R"("creator_id":"3f1c2a9e-5b7d-4c1e-9a2b-6d8e0f1a2b3c","status":"active","created_at":"2025-10-16T09:45:01.5Z"}}})");
  auto login = post("/api/auth/login", R"({"username":"alice","password":"secret123"})");
  ASSERT_EQ(login.status, 200) << login.raw;
  const std::string token = field(login.body, "token");
  auto my = get("/api/rooms/my", bearer(token));
  EXPECT_NE(my.body.find(R"("pagination":{"page":1,"limit":10,"total":2,"total_pages":1})"), std::string::npos)
      << my.body;
  auto closed = post("/api/rooms/c0ffee00-1234-4abc-8def-0123456789ab/close", "", bearer(token));
  EXPECT_EQ(closed.status, 200) << closed.raw;
  EXPECT_EQ(post("/api/auth/logout", "", bearer(token)).status, 200);
  EXPECT_EQ(get("/api/auth/me", bearer(token)).status, 401);
}

// The schema statements of the recipe, one each, without the ending ";".
std::vector<std::string> recipeStatements() {
  std::ifstream in(std::string(QUILLMESH_SOURCE_DIR) + "/tests/persistence/fixtures/before_lifecycle.sql");
  std::stringstream all;
  all << in.rdbuf();
  std::vector<std::string> out;
  std::string line, statement;
  while (std::getline(all, line)) {
    // Comment lines are skipped only between statements. Inside one they are kept, because the
    // text is later compared with what SQLite stored.
    if (statement.empty() && line.starts_with("--")) continue;
    statement += line + "\n";
    // sqlite3_complete knows trigger bodies: a semicolon inside one does not end the statement,
    // the one after END does. Splitting at each semicolon would cut triggers apart.
    if (!sqlite3_complete(statement.c_str())) continue;
    // Cuts the final semicolon and the newline after it, neither of which SQLite keeps in
    // sqlite_master.
    statement.erase(statement.find_last_of(';'));
    if (statement.starts_with("CREATE")) out.push_back(statement);
    statement.clear();
  }
  return out;
}

std::string withoutIfNotExists(std::string s) {
  // SQLite drops this clause from the text it stores. The 14 characters are the leading space and
  // "IF NOT EXISTS", so one space remains before the name.
  if (auto at = s.find(" IF NOT EXISTS"); at != std::string::npos) s.erase(at, 14);
  return s;
}

std::string ifNotExists(std::string s) {
  if (s.find("IF NOT EXISTS") != std::string::npos) return s;
  for (const char* kind : {"TABLE ", "INDEX ", "TRIGGER "}) {
    // The limit of 20 accepts the keyword only at the head of the statement, not in a body. In
    // "CREATE UNIQUE INDEX " the keyword is at 14, and the clause goes in at 14 + 6 = 20, right
    // before the name.
    if (auto at = s.find(kind); at != std::string::npos && at < 20) return s.insert(at + std::strlen(kind), "IF NOT EXISTS ");
  }
  return s;
}

// The other direction: a file this build has written revocations, a bar and
// a closed room into, then opened by the build before it. Short of that
// build itself, its part is played by its schema statements, which must
// find every object as they would make it and change nothing, and by the
// user and room reads, which are still that build's own.
TEST_F(FileFromBefore, WhatThisBuildWritesTheBuildBeforeStillReads) {
  // One token serves all the requests alice makes below, so the sign-out that revokes it has to
  // come last. Bobby is removed without ever having joined, which is enough to write a bar.
  auto login = post("/api/auth/login", R"({"username":"alice","password":"secret123"})");
  ASSERT_EQ(login.status, 200) << login.raw;
  const std::string token = field(login.body, "token");
  auto bob = signUp("bobby");
  ASSERT_EQ(post("/api/rooms/c0ffee00-1234-4abc-8def-0123456789ab/close", "", bearer(token)).status, 200);
  ASSERT_EQ(post("/api/rooms/8a6e0804-2bd0-4672-b79d-d97027f9071a/remove", R"({"user_id":")" + bob.userID + R"("})",
                 bearer(token))
                .status,
            200);
  ASSERT_EQ(post("/api/auth/logout", "", bearer(token)).status, 200);
  // The application is stopped and destroyed before the file is opened directly, so the checks
  // below have it to themselves.
  EXPECT_TRUE(app_->Stop());
  app_.reset();
  const std::string file = (scratch_ / "old.db").string();

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  // Gives the first column of the first row as text. No row or a NULL gives "(none)" and a
  // statement that does not compile gives "(error)", so a failed comparison shows which it was. An
  // empty bind means the statement has no parameter.
  auto one = [&](const std::string& sql, const std::string& bind = "") {
    sqlite3_stmt* st = nullptr;
    std::string out = "(none)";
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::string("(error)");
    if (!bind.empty()) sqlite3_bind_text(st, 1, bind.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  };
  // The new rows are there.
  EXPECT_EQ(one("SELECT count(*) FROM revoked_tokens"), "1");
  EXPECT_EQ(one("SELECT user_id FROM room_bars"), bob.userID);

  const std::vector<std::string> statements = recipeStatements();
  ASSERT_EQ(statements.size(), 8u);
  // SQLite raises schema_version whenever the schema changes. The same value after the loop proves
  // that the statements created nothing.
  const std::string version = one("PRAGMA schema_version");
  for (const auto& s : statements) {
    // The object's name is the text between the first two backticks. For "CREATE TABLE `rooms`"
    // they are at 13 and 19, which gives 19 - 13 - 1 = 5 characters from 14 on. Triggers are
    // looked up by a fixed name instead.
    const std::string name = s.substr(s.find('`') + 1, s.find('`', s.find('`') + 1) - s.find('`') - 1);
    const std::string stored = s.find("TRIGGER") != std::string::npos
                                   ? one("SELECT sql FROM sqlite_master WHERE name = 'fk_rooms_creator_id'")
                                   : one("SELECT sql FROM sqlite_master WHERE name = ?", name);
    EXPECT_EQ(stored, withoutIfNotExists(s));
    char* err = nullptr;
    // Without the clause, SQLite would report an error for an object that already exists.
    EXPECT_EQ(sqlite3_exec(raw, ifNotExists(s).c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  EXPECT_EQ(one("PRAGMA schema_version"), version);
  sqlite3_close(raw);

  namespace sqlite = quillmesh::infrastructure::persistence::sqlite;
  auto db = sqlite::OpenDB(file);
  ASSERT_TRUE(db) << db.error().message;
  auto users = sqlite::repository::NewUserRepository(*db);
  auto rooms = sqlite::repository::NewRoomRepository(*db);
  auto alice = users->GetByUsername("alice");
  // The outer value tells whether the query worked, the inner one whether a user was found; both
  // are needed before the record is read. The room lookups below follow the same pattern.
  ASSERT_TRUE(alice && *alice);
  EXPECT_EQ((*alice)->ID, "3f1c2a9e-5b7d-4c1e-9a2b-6d8e0f1a2b3c");
  // Compared up to and including the salt: the sign-in above must not have replaced the stored
  // hash with one of other parameters.
  EXPECT_TRUE((*alice)->PasswordHash.starts_with("$argon2id$v=19$m=65536,t=1,p=1$Zml4dHVyZXNhbHQxMjM0NQ$"));
  auto bobby = users->GetByID(bob.userID);
  ASSERT_TRUE(bobby && *bobby);
  EXPECT_EQ((*bobby)->Username, "bobby");
  auto open = rooms->GetByID("8a6e0804-2bd0-4672-b79d-d97027f9071a");
  ASSERT_TRUE(open && *open);
  // Barring bobby from this room must leave the room's own row active and without a closing time.
  EXPECT_EQ((*open)->Status, quillmesh::domain::entities::RoomStatusActive);
  EXPECT_FALSE((*open)->ClosedAt);
  auto closed = rooms->GetByID("c0ffee00-1234-4abc-8def-0123456789ab");
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->Status, quillmesh::domain::entities::RoomStatusClosed);
  EXPECT_TRUE((*closed)->ClosedAt);
  auto page = rooms->ListByCreator("3f1c2a9e-5b7d-4c1e-9a2b-6d8e0f1a2b3c", 1, 10);
  ASSERT_TRUE(page);
  // The closed room still counts, so the total is the same as before it was closed.
  EXPECT_EQ(page->total, 2);
}

}  // namespace
