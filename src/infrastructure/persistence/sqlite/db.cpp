#include "infrastructure/persistence/sqlite/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/strings.hpp"
#include "infrastructure/persistence/sqlite/time_text.hpp"

namespace quillmesh::infrastructure::persistence::sqlite {
namespace {

// Enough for every statement the repositories and the schema code run on one
// connection; page statements differ by their LIMIT/OFFSET text.
constexpr size_t kStatementCacheSize = 16;

// Resets the statement and drops its bindings on every way out, so a cached
// statement never keeps a read transaction open or points at dead buffers.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// New database files hold password hashes, so they are readable by the
// service's own user only. SQLite creates a database file with mode 0644 (less
// the umask); its journal, WAL and shared-memory files copy the mode of the
// database file. So the database file is created here first, with 0600, when
// its name is a plain path; changing the process umask instead would reach
// every other file the process or a library writes.
void createPrivately(const Location& loc) {
  const std::string& name = loc.filename;
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return;
  if (!loc.vfs.empty() && !loc.vfs.starts_with("unix")) return;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  // Any failure (it exists, no permission) is SQLite's to report.
}

// A "file:" name is only resolved by SQLite: a database file it has just
// created is still empty, and is made private before anything is written.
void makePrivateIfNew(sqlite3* h) {
  const char* path = sqlite3_db_filename(h, "main");
  if (path == nullptr || *path == '\0') return;
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
  if ((st.st_mode & 077) != 0) ::chmod(path, st.st_mode & 0600);
}

}  // namespace

base::Error EngineError(sqlite3* db, int rc) {
  std::string generic = sqlite3_errstr(rc);
  std::string detail = db ? sqlite3_errmsg(db) : generic;
  std::string msg = generic;
  if (detail != generic) {
    msg += ": ";
    msg += detail;
  }
  msg += " (" + std::to_string(rc) + ")";
  if ((rc & 0xff) == SQLITE_BUSY) msg += " (SQLITE_BUSY)";
  return base::Error(std::move(msg), rc);
}

// ---- Row ----

int Row::columnCount() const { return sqlite3_column_count(stmt_); }

std::string_view Row::name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? std::string_view(n) : std::string_view{};
}

bool Row::isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

int64_t Row::int64(int i) const { return sqlite3_column_int64(stmt_, i); }

std::string_view Row::text(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, i))};
}

base::Result<std::optional<base::Time>> Row::time(int i) const {
  int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_NULL) return std::optional<base::Time>{};
  bool timeColumn = IsTimeDeclType(sqlite3_column_decltype(stmt_, i));
  if (timeColumn && type == SQLITE_TEXT) {
    std::string_view t = text(i);
    if (auto parsed = ParseDBTime(t)) return std::optional<base::Time>(*parsed);
    return base::fail("column " + base::quote(name(i)) + ": cannot read " + base::quote(t) +
                      " as a point in time");
  }
  if (timeColumn && type == SQLITE_INTEGER) {
    // Numbers written by other tools: Unix seconds, or milliseconds when the
    // value is too large to be seconds.
    int64_t v = int64(i);
    if (v > 1'000'000'000'000 || v < -1'000'000'000'000) {
      int64_t secs = v / 1000, ms = v % 1000;
      if (ms < 0) {
        ms += 1000;
        --secs;
      }
      base::Time t;
      t.unix = secs;
      t.nanos = static_cast<int32_t>(ms * 1'000'000);
      return std::optional<base::Time>(t);
    }
    base::Time t;
    t.unix = v;
    return std::optional<base::Time>(t);
  }
  static constexpr const char* kTypeNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  return base::fail("column " + base::quote(name(i)) + ": cannot read a value of type " +
                    (type >= 1 && type <= 5 ? kTypeNames[type] : "?") + " as a point in time");
}

// ---- Conn ----

Conn::Conn(sqlite3* db, std::string beginStatement) : db_(db), begin_(std::move(beginStatement)) {}

Conn::~Conn() {
  for (auto& c : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

base::Result<sqlite3_stmt*> Conn::prepare(std::string_view sql) {
  for (size_t i = 0; i < cache_.size(); ++i) {
    if (cache_[i].sql == sql) {
      sqlite3_stmt* stmt = cache_[i].stmt;
      if (i != 0) std::rotate(cache_.begin(), cache_.begin() + i, cache_.begin() + i + 1);
      return stmt;
    }
  }
  if (sql.size() > INT_MAX) return base::fail("statement too long");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(EngineError(db_, rc));
  if (stmt == nullptr) return stmt;  // only blanks or comments: nothing to run
  if (cache_.size() >= kStatementCacheSize) {
    sqlite3_finalize(cache_.back().stmt);
    cache_.pop_back();
  }
  cache_.insert(cache_.begin(), Cached{std::string(sql), stmt});
  return stmt;
}

base::Status Conn::bind(sqlite3_stmt* stmt, std::initializer_list<Arg> args) {
  int idx = 0;
  for (const Arg& a : args) {
    ++idx;
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(a)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (auto* n = std::get_if<int64_t>(&a)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (auto* s = std::get_if<std::string_view>(&a)) {
      // A null data pointer would bind NULL; an empty text must stay text.
      // The caller's buffer outlives the statement run, and the bindings are
      // cleared afterwards, so no copy is needed.
      rc = sqlite3_bind_text64(stmt, idx, s->data() ? s->data() : "", s->size(), SQLITE_STATIC,
                               SQLITE_UTF8);
    } else {
      std::string t = base::formatDBTime(std::get<base::Time>(a));
      rc = sqlite3_bind_text64(stmt, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return std::unexpected(EngineError(db_, rc));
  }
  return {};
}

base::Status Conn::run(std::string_view sql, std::initializer_list<Arg> args, RowFn* onRow) {
  const StatementTimer timer(instruments);
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  sqlite3_stmt* stmt = *prepared;
  if (stmt == nullptr) return {};
  ResetGuard guard{stmt};
  if (auto st = bind(stmt, args); !st) return st;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(EngineError(db_, rc));
    if (onRow) {
      if (auto st = (*onRow)(Row(stmt)); !st) return st;
    }
  }
}

base::Status Conn::Exec(std::string_view sql, std::initializer_list<Arg> args) {
  return run(sql, args, nullptr);
}

base::Status Conn::Query(std::string_view sql, std::initializer_list<Arg> args, RowFn onRow) {
  return run(sql, args, &onRow);
}

base::Status Conn::Transaction(FunctionRef<base::Status(Conn&)> body) {
  if (auto st = Exec(begin_); !st) return st;
  auto st = body(*this);
  if (st) st = Exec("COMMIT");
  // Some failures end the transaction by themselves; only roll back an open one.
  if (!st && sqlite3_get_autocommit(db_) == 0) (void)Exec("ROLLBACK");
  return st;
}

// ---- DB ----

DB::DB(Location location, ConnectHook hook)
    : location_(std::move(location)),
      hook_(std::move(hook)),
      pool_(
          kMaxIdle, [this] { return connect(); },
          [](Conn& conn) {
            // A connection must not go back into the pool in the middle of a
            // transaction.
            if (sqlite3_get_autocommit(conn.handle()) == 0) (void)conn.Exec("ROLLBACK");
            return Returned::reusable;
          }) {}

base::Result<std::unique_ptr<Conn>> DB::connect() {
  sqlite3* h = nullptr;
  // A connection is only ever used by the one thread holding its lease, so
  // SQLite's own per-call locking of it would buy nothing.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  createPrivately(location_);
  int rc = sqlite3_open_v2(location_.filename.c_str(), &h, flags,
                           location_.vfs.empty() ? nullptr : location_.vfs.c_str());
  if (rc != SQLITE_OK) {
    base::Error err = h ? EngineError(h, sqlite3_extended_errcode(h)) : EngineError(nullptr, rc);
    sqlite3_close_v2(h);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(h, 1);
  makePrivateIfNew(h);
  if (hook_) hook_(h);
  auto conn = std::make_unique<Conn>(h, location_.beginStatement);
  if (auto st = conn->Exec("pragma BUSY_TIMEOUT(5000)"); !st) return std::unexpected(st.error());
  for (const auto& p : location_.pragmas) {
    if (auto st = conn->Exec("pragma " + p); !st) return std::unexpected(st.error());
  }
  return conn;
}

base::Status DB::Exec(std::string_view sql, std::initializer_list<Arg> args) {
  auto lease = Acquire();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->Exec(sql, args);
}

base::Status DB::Query(std::string_view sql, std::initializer_list<Arg> args, RowFn onRow) {
  auto lease = Acquire();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->Query(sql, args, onRow);
}

bool DB::Turns::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  const std::uint64_t mine = next_++;
  if (cv_.wait_for(lock, wait, [&] { return serving_ == mine; })) return true;
  abandoned_.push_back(mine);
  return false;
}

void DB::Turns::give() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
    for (auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_); it != abandoned_.end();
         it = std::find(abandoned_.begin(), abandoned_.end(), serving_)) {
      abandoned_.erase(it);
      ++serving_;
    }
  }
  cv_.notify_all();
}

base::Status DB::Transaction(FunctionRef<base::Status(Conn&)> body) {
  if (!turns_.take(kTurnWait)) return std::unexpected(EngineError(nullptr, SQLITE_BUSY));
  struct Give {
    Turns& turns;
    ~Give() { turns.give(); }
  } give{turns_};
  auto lease = Acquire();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->Transaction(body);
}

base::Status DB::Ping() { return Exec("PRAGMA schema_version"); }

base::Result<std::shared_ptr<DB>> OpenDB(std::string_view location, DB::ConnectHook hook) {
  auto loc = ParseLocation(location);
  if (!loc) return std::unexpected(loc.error());
  auto db = std::make_shared<DB>(std::move(*loc), std::move(hook));
  if (auto st = db->Query("select sqlite_version()", {}, [](const Row&) -> base::Status { return {}; });
      !st)
    return std::unexpected(st.error());
  if (auto st = db->Ping(); !st) return std::unexpected(st.error());
  if (auto st = db->Exec("PRAGMA foreign_keys = ON"); !st) return std::unexpected(st.error());
  return db;
}

std::int64_t MemoryUsed() { return sqlite3_memory_used(); }

}  // namespace quillmesh::infrastructure::persistence::sqlite
