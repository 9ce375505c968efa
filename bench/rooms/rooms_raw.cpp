// The floor under GET /api/rooms/my: the listing's two statements (the
// creator's room count and the first page of ten, newest first) through the
// raw SQLite C API on the server's own database file, prepared once, every
// column of every row read out. Prints the process CPU per listing.
//
//   bench_rooms --db PATH --creator USER_ID [--seconds 3]
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// User plus system time of the whole process, so a figure only means something as the difference
// between two calls.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  // -1 reads the SQL up to its terminating NUL; the persistent flag tells SQLite the statement
  // will be kept and reused many times.
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, creator;
  double seconds = 3;
  // Flags are taken in pairs: an unknown flag is skipped with its value, and a last flag without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--db")) path = argv[i + 1];
    if (!std::strcmp(argv[i], "--creator")) creator = argv[i + 1];
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::stod(argv[i + 1]);
  }
  if (path.empty() || creator.empty()) {
    std::fprintf(stderr, "usage: bench_rooms --db PATH --creator USER_ID [--seconds 3]\n");
    return 2;
  }
  sqlite3* db = nullptr;
  // Read-only, so a wrong path fails here instead of creating an empty database. No connection
  // mutex is needed, as one thread does everything.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), sqlite3_errmsg(db));
    return 1;
  }
  // Waits up to 5 s for a lock held by another connection before a step fails.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* count = prepare(db, "SELECT count(*) FROM `rooms` WHERE creator_id = ?");
  sqlite3_stmt* list = prepare(db, "SELECT * FROM `rooms` WHERE creator_id = ? ORDER BY created_at DESC LIMIT 10");

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const double cpu0 = cpuSeconds();
  long listings = 0, rows = 0;
  std::vector<std::string> cells;
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 100 listings to keep its cost out of the figure, so a run ends on
    // a whole batch, slightly past the deadline.
    for (int k = 0; k < 100; ++k) {
      // SQLITE_STATIC makes SQLite keep the pointer rather than a copy: creator must stay
      // unchanged while the statements are in use.
      sqlite3_bind_text(count, 1, creator.data(), static_cast<int>(creator.size()), SQLITE_STATIC);
      int64_t total = 0;
      if (sqlite3_step(count) == SQLITE_ROW) total = sqlite3_column_int64(count, 0);
      // A stepped statement must be reset before it can be bound again in the next round.
      sqlite3_reset(count);
      sqlite3_bind_text(list, 1, creator.data(), static_cast<int>(creator.size()), SQLITE_STATIC);
      while (sqlite3_step(list) == SQLITE_ROW) {
        cells.clear();
        for (int c = 0; c < sqlite3_column_count(list); ++c) {
          // Numbers arrive converted to text and NULL as a null pointer. The text lasts only until
          // the next step, hence the copy.
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(list, c));
          cells.emplace_back(t ? t : "");
        }
        ++rows;
      }
      sqlite3_reset(list);
      if (total <= 0) {
        std::fprintf(stderr, "no rooms for creator %s\n", creator.c_str());
        return 1;
      }
      ++listings;
    }
  }
  const double cpu = cpuSeconds() - cpu0;
  // For example, 2 s of CPU over 40000 listings prints 50.00 us.
  std::printf("raw_listings %ld\nraw_rows_per_listing %.1f\nraw_us_per_listing %.2f\n", listings,
              static_cast<double>(rows) / static_cast<double>(listings), cpu * 1e6 / static_cast<double>(listings));
  sqlite3_finalize(count);
  sqlite3_finalize(list);
  sqlite3_close(db);
  return 0;
}
