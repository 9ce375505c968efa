// The same reads through the PostgreSQL repositories next to the same
// statements through bare libpq: prepared once on a connection of its own,
// binary results decoded into the same records. The server is one of the
// benchmark's own (see tests/support), on a Unix socket; its work happens in
// other processes, so these figures are wall-clock time per operation.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../tests/support/postgres_server.hpp"
#include "domain/entities/room.hpp"
#include "domain/entities/user.hpp"
#include "infrastructure/persistence/postgres/db.hpp"
#include "infrastructure/persistence/postgres/repository/room_repository.hpp"
#include "infrastructure/persistence/postgres/repository/user_repository.hpp"
#include "infrastructure/persistence/postgres/schema.hpp"

namespace pg = quillmesh::infrastructure::persistence::postgres;
using quillmesh::domain::entities::Room;
using quillmesh::domain::entities::User;

namespace {

// kFill spells these sizes out as literals: users 0 to 999, i % 1000 for the creator, rooms 0 to
// 99999. Changing a constant here without the SQL makes the lookups miss and the benchmarks abort.
constexpr int kUsers = 1000;
constexpr int kRoomsPerUser = 100;

std::string userID(int i) { return "user-" + std::to_string(i); }
// Must give the same text as the expression in kFill. The product wraps modulo 2^32, which the SQL
// spells out with % 4294967296: roomID(2) starts with 3c6ef362, since 5308871522 - 4294967296 =
// 1013904226. The multiplier scatters neighbouring numbers over the key range, and the tail holds
// i itself, so IDs stay distinct. The text is 36 characters, which fits buf with its terminator.
std::string roomID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i * 2654435761u, i);
  return buf;
}

// The same rows as the SQLite file of the other benchmarks, made by the server.
constexpr const char* kFill = R"sql(
INSERT INTO users
  SELECT 'user-' || i, 'name' || i, '$argon2id$v=19$m=65536,t=1,p=4$c2FsdHNhbHQ$aGFzaGhhc2g',
         to_timestamp(1760607897), '2025-10-16 17:44:57+08:00'
  FROM generate_series(0, 999) AS i;
INSERT INTO rooms
  SELECT lpad(to_hex((i::bigint * 2654435761) % 4294967296), 8, '0') || '-0000-4000-8000-' ||
           lpad(to_hex(i), 12, '0'),
         'user-' || (i % 1000), 'active',
         to_timestamp(1760607897 + i) + ((i::bigint * 7919) % 1000000000 / 1000) * interval '1 microsecond',
         NULL, '2025-10-16 17:44:57.5+08:00'
  FROM generate_series(0, 99999) AS i;
ANALYZE;
)sql";

// Holds both sides' connections to one server. If no server can be had, the constructor stops
// early and db, users, rooms and raw all stay null, so a benchmark has to pass ready() before it
// touches them.
struct PgFixture {
  qm_test::PostgresServer* server = nullptr;
  std::string whyNot;
  std::shared_ptr<pg::DB> db;
  std::unique_ptr<pg::repository::UserRepository> users;
  std::unique_ptr<pg::repository::RoomRepository> rooms;
  PGconn* raw = nullptr;

  PgFixture() {
    server = qm_test::PostgresServer::Shared(&whyNot);
    if (!server) return;
    // The order matters: clear what an earlier user of the shared server left, create the tables,
    // then fill them. kFill inserts without column lists, so its values have to follow the
    // schema's column order. From here on a failure aborts, because a half-built data set would
    // give meaningless figures.
    if (!server->Reset()) std::abort();
    auto opened = pg::OpenDB(server->URI(), 2);
    if (!opened || !pg::InitSchema(opened->get())) std::abort();
    db = *opened;
    std::string err;
    if (!server->Run(kFill, &err)) {
      std::fprintf(stderr, "fill: %s\n", err.c_str());
      std::abort();
    }
    users = std::make_unique<pg::repository::UserRepository>(db);
    rooms = std::make_unique<pg::repository::RoomRepository>(db);
    raw = PQconnectdb(server->Conninfo().c_str());
    if (PQstatus(raw) != CONNECTION_OK) std::abort();
  }
  ~PgFixture() {
    // raw is still null when no server was found or when construction never got that far. The
    // server pointer is left alone, as this struct does not own it. Close() runs before the
    // repositories are destroyed, since members go only after this body.
    if (raw) PQfinish(raw);
    if (db) db->Close();
  }
};

PgFixture& fixture() {
  // Built on the first call, which comes from ready() ahead of a benchmark's timed loop, so the
  // fill is not measured.
  static PgFixture f;
  return f;
}

bool ready(benchmark::State& state) {
  if (fixture().server) return true;
  // Marks the run as failed with the reason and lets the other benchmarks go on. The caller must
  // return at once on false, without entering its loop.
  state.SkipWithError(("no PostgreSQL server: " + fixture().whyNot).c_str());
  return false;
}

// ---- the raw side ----

// Once per name: repetitions call the benchmark function again.
void prepareRaw(const char* name, const char* sql) {
  // A second PQprepare under a name already used on the same connection is an error, so the set
  // remembers the names. A later call with a known name and different SQL would keep the first
  // statement.
  static std::set<std::string> done;
  if (!done.insert(name).second) return;
  // Passing no parameter types leaves the server to infer them from the statement, such as an
  // integer for LIMIT $2.
  PGresult* r = PQprepare(fixture().raw, name, sql, 0, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) std::abort();
  PQclear(r);
}

PGresult* execRaw(const char* name, std::vector<const char*> values) {
  // The null lengths and formats mean that the parameters go out as zero-terminated text, while
  // the final 1 asks for binary results. That is why be64 can read numbers and times directly. The
  // caller owns the result and must PQclear it.
  PGresult* r = PQexecPrepared(fixture().raw, name, static_cast<int>(values.size()), values.data(), nullptr,
                               nullptr, 1);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) std::abort();
  return r;
}

int64_t be64(const char* p) {
  uint64_t v = 0;
  // Binary integers arrive with the highest byte first, so each step shifts the earlier bytes up:
  // a tail of 01 02 gives 1 * 256 + 2 = 258. The cast to unsigned char keeps a byte above 0x7f
  // from being sign-extended over the rest.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int64_t>(v);
}

std::optional<quillmesh::base::Time> colTime(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  const int64_t us = be64(PQgetvalue(r, row, col));
  // A binary timestamp counts microseconds from 2000-01-01 UTC, which is 946684800 in Unix
  // seconds. User rows hold 1760607897, so they arrive as 813923097000000 and come back to
  // 1760607897 seconds here.
  return quillmesh::base::Time::fromUnixNanos((946684800LL * 1'000'000 + us) * 1000);
}

std::string colText(PGresult* r, int row, int col) {
  return {PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col))};
}

// The column numbers follow the SELECT lists of "byid" and "page", so those two and this function
// have to change together. created_at is dereferenced unchecked and must not be NULL; kFill sets
// it in each room, while closed_at is NULL throughout.
Room rawRoom(PGresult* r, int row) {
  Room x;
  x.ID = colText(r, row, 0);
  x.CreatorID = colText(r, row, 1);
  x.Status = colText(r, row, 2);
  x.CreatedAt = *colTime(r, row, 3);
  x.ClosedAt = colTime(r, row, 4);
  x.UpdatedAt = colTime(r, row, 5);
  return x;
}

// ---- GetByID ----

void GetByID_pg_ours(benchmark::State& state) {
  if (!ready(state)) return;
  int i = 0;
  for (auto _ : state) {
    // The index wraps at 100000, so each ID asked for exists and a missing row means a broken
    // fixture. Building the ID is timed here and in the raw twin alike.
    auto r = fixture().rooms->GetByID(roomID(i++ % (kUsers * kRoomsPerUser)));
    if (!r || !*r) std::abort();
    benchmark::DoNotOptimize(r);
  }
}

void GetByID_pg_raw(benchmark::State& state) {
  if (!ready(state)) return;
  prepareRaw("byid", "SELECT id, creator_id, status, created_at, closed_at, updated_at FROM rooms WHERE id = $1 LIMIT 1");
  int i = 0;
  for (auto _ : state) {
    const std::string id = roomID(i++ % (kUsers * kRoomsPerUser));
    PGresult* r = execRaw("byid", {id.c_str()});
    std::optional<Room> room;
    if (PQntuples(r) > 0) room = rawRoom(r, 0);
    // rawRoom has copied the texts into the entity, so the result can go before the check.
    // Skipping this would leak one result per iteration.
    PQclear(r);
    if (!room) std::abort();
    benchmark::DoNotOptimize(room);
  }
}

// ---- GetByUsername ----

void GetByUsername_pg_ours(benchmark::State& state) {
  if (!ready(state)) return;
  int i = 0;
  for (auto _ : state) {
    auto u = fixture().users->GetByUsername("name" + std::to_string(i++ % kUsers));
    if (!u || !*u) std::abort();
    benchmark::DoNotOptimize(u);
  }
}

void GetByUsername_pg_raw(benchmark::State& state) {
  if (!ready(state)) return;
  prepareRaw("byname",
             "SELECT id, username, password_hash, created_at, updated_at FROM users WHERE username = $1 LIMIT 1");
  int i = 0;
  for (auto _ : state) {
    const std::string name = "name" + std::to_string(i++ % kUsers);
    PGresult* r = execRaw("byname", {name.c_str()});
    std::optional<User> u;
    if (PQntuples(r) > 0) {
      User x;
      x.ID = colText(r, 0, 0);
      x.Username = colText(r, 0, 1);
      x.PasswordHash = colText(r, 0, 2);
      x.CreatedAt = *colTime(r, 0, 3);
      x.UpdatedAt = colTime(r, 0, 4);
      u = std::move(x);
    }
    PQclear(r);
    if (!u) std::abort();
    benchmark::DoNotOptimize(u);
  }
}

// ---- ListByCreator (page 2 of 10 out of 100 rooms) ----

void ListByCreator_pg_ours(benchmark::State& state) {
  if (!ready(state)) return;
  int i = 0;
  for (auto _ : state) {
    // Page 2 at 10 per page matches LIMIT 10 OFFSET 10 in the raw twin. Created times rise with i,
    // so for user-0 the first page holds rooms 99000 down to 90000 and this one 89000 down to
    // 80000.
    auto page = fixture().rooms->ListByCreator(userID(i++ % kUsers), 2, 10);
    if (!page || page->rooms.size() != 10) std::abort();
    benchmark::DoNotOptimize(page);
  }
}

void ListByCreator_pg_raw(benchmark::State& state) {
  if (!ready(state)) return;
  prepareRaw("count", "SELECT count(*) FROM rooms WHERE creator_id = $1");
  prepareRaw("page",
             "SELECT id, creator_id, status, created_at, closed_at, updated_at FROM rooms WHERE creator_id = $1 "
             "ORDER BY created_at DESC LIMIT $2 OFFSET $3");
  int i = 0;
  for (auto _ : state) {
    const std::string creator = userID(i++ % kUsers);
    PGresult* c = execRaw("count", {creator.c_str()});
    // count(*) yields one row even when nothing matches, and its type is an 8-byte integer, so
    // reading row 0 with be64 holds.
    const int64_t total = be64(PQgetvalue(c, 0, 0));
    PQclear(c);
    PGresult* r = execRaw("page", {creator.c_str(), "10", "10"});
    std::vector<Room> rooms;
    for (int row = 0; row < PQntuples(r); ++row) rooms.push_back(rawRoom(r, row));
    PQclear(r);
    if (rooms.size() != 10 || total != kRoomsPerUser) std::abort();
    benchmark::DoNotOptimize(rooms);
  }
}

// RatioReporter finds these results by function name, with "_pg_" marking the engine and "ours" or
// "raw" the side. A renamed function drops out of the ratio table.
BENCHMARK(GetByID_pg_ours)->UseRealTime();
BENCHMARK(GetByID_pg_raw)->UseRealTime();
BENCHMARK(GetByUsername_pg_ours)->UseRealTime();
BENCHMARK(GetByUsername_pg_raw)->UseRealTime();
BENCHMARK(ListByCreator_pg_ours)->UseRealTime();
BENCHMARK(ListByCreator_pg_raw)->UseRealTime();

}  // namespace
