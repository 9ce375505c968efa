// Repository reads against the same statements run through the bare SQLite C
// API (prepared once, rows copied into the same entities, time stamps parsed
// the same way). Each "ours" figure sits next to its "raw" twin, and a ratio
// table follows the usual output.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/entities/room.hpp"
#include "domain/entities/user.hpp"
#include "infrastructure/persistence/sqlite/db.hpp"
#include "infrastructure/persistence/sqlite/repository/room_repository.hpp"
#include "infrastructure/persistence/sqlite/repository/user_repository.hpp"
#include "infrastructure/persistence/sqlite/schema.hpp"
#include "infrastructure/persistence/sqlite/time_text.hpp"

namespace sq = quillmesh::infrastructure::persistence::sqlite;
namespace repo = quillmesh::infrastructure::persistence::sqlite::repository;
using quillmesh::domain::entities::Room;
using quillmesh::domain::entities::User;

namespace {

constexpr int kUsers = 1000;
// The paged reads take rows 11 to 20 of one creator's rooms, so with fewer than 20 rooms per user
// both ListByCreator twins would abort.
constexpr int kRoomsPerUser = 100;  // 100,000 rooms in all

std::string userID(int i) { return "user-" + std::to_string(i); }
std::string roomID(int i) {
  // The unsigned product wraps at 32 bits, and the odd multiplier keeps prefixes distinct while
  // scattering them, so rooms are not inserted in id order. For i = 1 the id is
  // 9e3779b1-0000-4000-8000-000000000001, 36 characters plus the terminator in a 40-byte buffer.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i * 2654435761u, i);
  return buf;
}

// Owns the temporary directory and two separate connections to the one database file: db behind
// the repositories, raw for the hand-written statements. The destructor closes both before it
// deletes the directory.
struct Fixture {
  std::filesystem::path dir;
  std::string file;
  std::shared_ptr<sq::DB> db;
  std::unique_ptr<repo::UserRepository> users;
  std::unique_ptr<repo::RoomRepository> rooms;
  sqlite3* raw = nullptr;

  Fixture() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string rather than a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    file = (dir / "bench.db").string();
    auto opened = sq::OpenDB(file);
    if (!opened || !sq::InitSchema(opened->get())) std::abort();
    db = *opened;
    fill();
    users = std::make_unique<repo::UserRepository>(db);
    rooms = std::make_unique<repo::RoomRepository>(db);
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of yielding a new, empty
    // database.
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK)
      std::abort();
  }
  ~Fixture() {
    sqlite3_close(raw);
    db->Close();
    std::filesystem::remove_all(dir);
  }

  // Inserts over a short-lived connection of its own, after InitSchema has made the tables. One
  // transaction covers all 101,000 rows; otherwise each insert would commit by itself.
  void fill() {
    sqlite3* h = nullptr;
    sqlite3_open(file.c_str(), &h);
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* u = nullptr;
    sqlite3_stmt* r = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO users VALUES (?,?,'$argon2id$v=19$m=65536,t=1,p=4$c2FsdHNhbHQ$aGFzaGhhc2g',?,?)",
                       -1, &u, nullptr);
    sqlite3_prepare_v2(h, "INSERT INTO rooms VALUES (?,?,'active',?,NULL,?)", -1, &r, nullptr);
    quillmesh::base::Time t;
    t.unix = 1760607897;
    for (int i = 0; i < kUsers; ++i) {
      std::string id = userID(i), name = "name" + std::to_string(i), ts = quillmesh::base::formatDBTime(t);
      sqlite3_bind_text(u, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(u, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(u, 3, ts.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(u, 4, "2025-10-16 17:44:57+08:00", -1, SQLITE_STATIC);
      if (sqlite3_step(u) != SQLITE_DONE) std::abort();
      sqlite3_reset(u);
    }
    for (int i = 0; i < kUsers * kRoomsPerUser; ++i) {
      // The largest product is 99,999 * 7919 = 791,892,081, which fits an int. Much beyond 271,000
      // rooms it would overflow before the modulo is taken.
      t.nanos = (i * 7919) % 1'000'000'000;
      // Each room is one second younger than the one before, and creators rotate, so one creator's
      // rooms lie 1000 seconds apart and sort without ties. user-7 owns rooms 7, 1007, up to
      // 99007; newest first, its second page of ten runs from 89007 down to 80007.
      t.unix = 1760607897 + i;
      std::string id = roomID(i), creator = userID(i % kUsers), ts = quillmesh::base::formatDBTime(t);
      sqlite3_bind_text(r, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(r, 2, creator.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(r, 3, ts.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(r, 4, "2025-10-16 17:44:57.5+08:00", -1, SQLITE_STATIC);
      if (sqlite3_step(r) != SQLITE_DONE) std::abort();
      sqlite3_reset(r);
    }
    // Statements have to be finalized before the close, which otherwise refuses with SQLITE_BUSY.
    sqlite3_finalize(u);
    sqlite3_finalize(r);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---- the raw side: what a hand-written caller would have to do ----

sqlite3_stmt* prepareRaw(const char* sql) {
  sqlite3_stmt* st = nullptr;
  // The persistent flag tells SQLite that the statement will be kept and reused. The caller
  // finalizes it, and must do so before the fixture closes the connection.
  if (sqlite3_prepare_v3(fixture().raw, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    std::abort();
  return st;
}

std::string colText(sqlite3_stmt* st, int i) {
  // The text is fetched before its length, so the byte count belongs to the UTF-8 form. NULL
  // becomes an empty string.
  const unsigned char* p = sqlite3_column_text(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, i)) : std::string();
}

std::optional<quillmesh::base::Time> colTime(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(st, i);
  // The parser reads straight from SQLite's buffer, which stays valid only until the statement is
  // stepped, reset or finalized, or the column is converted.
  auto t = sq::ParseDBTime({reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i))});
  if (!t) std::abort();
  return t;
}

// Reads columns by position from SELECT *, so a change to the table's column order has to be
// repeated here. The creation time is dereferenced unchecked and must not be NULL; the other two
// times may be.
Room rawRoom(sqlite3_stmt* st) {
  Room r;
  r.ID = colText(st, 0);
  r.CreatorID = colText(st, 1);
  r.Status = colText(st, 2);
  r.CreatedAt = *colTime(st, 3);
  r.ClosedAt = colTime(st, 4);
  r.UpdatedAt = colTime(st, 5);
  return r;
}

void bindText(sqlite3_stmt* st, int i, const std::string& s) {
  // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the string must live until
  // the statement has finished with it. The loops below reset before their string goes out of
  // scope and bind a new one before the next step.
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// ---- GetByID (rooms) ----

void GetByID_ours(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    // The key is built inside the timed loop in both twins, so its cost weighs on both figures
    // alike. The index wraps after the last room.
    std::string id = roomID(i++ % (kUsers * kRoomsPerUser));
    auto r = f.rooms->GetByID(id);
    if (!r || !*r) std::abort();
    benchmark::DoNotOptimize(r);
  }
}

void GetByID_raw(benchmark::State& state) {
  sqlite3_stmt* st = prepareRaw("SELECT * FROM `rooms` WHERE id = ? ORDER BY `rooms`.`id` LIMIT 1");
  int i = 0;
  for (auto _ : state) {
    std::string id = roomID(i++ % (kUsers * kRoomsPerUser));
    bindText(st, 1, id);
    std::optional<Room> r;
    if (sqlite3_step(st) == SQLITE_ROW) r = rawRoom(st);
    // A statement that has returned a row must be reset before it can be bound again. The row is
    // already copied by then, since the reset invalidates the column pointers.
    sqlite3_reset(st);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  sqlite3_finalize(st);
}

// ---- GetByUsername ----

void GetByUsername_ours(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    std::string name = "name" + std::to_string(i++ % kUsers);
    auto u = f.users->GetByUsername(name);
    if (!u || !*u) std::abort();
    benchmark::DoNotOptimize(u);
  }
}

void GetByUsername_raw(benchmark::State& state) {
  sqlite3_stmt* st = prepareRaw("SELECT * FROM `users` WHERE username = ? ORDER BY `users`.`id` LIMIT 1");
  int i = 0;
  for (auto _ : state) {
    std::string name = "name" + std::to_string(i++ % kUsers);
    bindText(st, 1, name);
    std::optional<User> u;
    if (sqlite3_step(st) == SQLITE_ROW) {
      User x;
      x.ID = colText(st, 0);
      x.Username = colText(st, 1);
      x.PasswordHash = colText(st, 2);
      x.CreatedAt = *colTime(st, 3);
      x.UpdatedAt = colTime(st, 4);
      u = std::move(x);
    }
    sqlite3_reset(st);
    if (!u) std::abort();
    benchmark::DoNotOptimize(u);
  }
  sqlite3_finalize(st);
}

// ---- ListByCreator (page 2 of 10 out of 100 rooms) ----

void ListByCreator_ours(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    std::string creator = userID(i++ % kUsers);
    auto page = f.rooms->ListByCreator(creator, 2, 10);
    if (!page || page->rooms.size() != 10) std::abort();
    benchmark::DoNotOptimize(page);
  }
}

void ListByCreator_raw(benchmark::State& state) {
  sqlite3_stmt* count = prepareRaw("SELECT count(*) FROM `rooms` WHERE creator_id = ?");
  // Page 2 with 10 rows a page, written out: skip 10, take 10. The sizes must match the arguments
  // in ListByCreator_ours.
  sqlite3_stmt* list = prepareRaw(
      "SELECT * FROM `rooms` WHERE creator_id = ? ORDER BY created_at DESC LIMIT 10 OFFSET 10");
  int i = 0;
  for (auto _ : state) {
    std::string creator = userID(i++ % kUsers);
    bindText(count, 1, creator);
    int64_t total = 0;
    if (sqlite3_step(count) == SQLITE_ROW) total = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    bindText(list, 1, creator);
    std::vector<Room> rooms;
    while (sqlite3_step(list) == SQLITE_ROW) rooms.push_back(rawRoom(list));
    sqlite3_reset(list);
    if (rooms.size() != 10 || total != kRoomsPerUser) std::abort();
    benchmark::DoNotOptimize(rooms);
  }
  sqlite3_finalize(count);
  sqlite3_finalize(list);
}

// The reporter finds its figures by these function names, operation plus "_ours" or "_raw"; a
// renamed benchmark would silently drop out of the ratio table.
BENCHMARK(GetByID_ours);
BENCHMARK(GetByID_raw);
BENCHMARK(GetByUsername_ours);
BENCHMARK(GetByUsername_raw);
BENCHMARK(ListByCreator_ours);
BENCHMARK(ListByCreator_raw);

// Console output as usual, then ours/raw per operation.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the operation; otherwise the one run.
    for (const auto& r : runs) {
      const std::string& name = r.run_name.function_name;
      // The PostgreSQL server works in processes of its own: wall-clock time there.
      const double t = name.find("_pg_") != std::string::npos ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
      // Once a median is stored for a name, later single runs no longer replace it.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians_.count(name)) {
        times_[name] = t;
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = t;
        medians_.insert(name);
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Adjusted times come in each benchmark's own time unit, nanoseconds by default, so these
    // headings hold as long as no other unit is set.
    std::printf("\n%-10s %-16s %12s %12s %8s\n", "engine", "operation", "ours (ns)", "raw (ns)", "ratio");
    // The infix picks the engine: "GetByID" with "_" gives GetByID_ours, with "_pg_"
    // GetByID_pg_ours.
    for (const auto& [engine, infix] : {std::pair{"sqlite", "_"}, std::pair{"postgres", "_pg_"}}) {
      for (const char* op : {"GetByID", "GetByUsername", "ListByCreator"}) {
        auto o = times_.find(std::string(op) + infix + "ours");
        auto r = times_.find(std::string(op) + infix + "raw");
        // A pair with one side missing, for example after --benchmark_filter, gets no line.
        if (o == times_.end() || r == times_.end()) continue;
        std::printf("%-10s %-16s %12.0f %12.0f %8.2f\n", engine, op, o->second, r->second, o->second / r->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

// Declared outside the unnamed namespace, so that it links to a definition in another source file.
int runPgFloor(int argc, char** argv);

int main(int argc, char** argv) {
  // "floor": the PostgreSQL floor of the REST reads (pg_floor.cpp), not a benchmark run.
  if (argc > 1 && std::string_view(argv[1]) == "floor") return runPgFloor(argc - 1, argv + 1);
  // Initialize takes the flags it knows out of argv; whatever remains is reported as an error.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();  // build the file before any timing starts
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
