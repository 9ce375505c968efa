#pragma once
// The shared database handle: a pool of SQLite connections to one file.
// Every call blocks; callers run it on the blocking pool. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "infrastructure/persistence/instruments.hpp"
#include "infrastructure/persistence/pool.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "infrastructure/persistence/sqlite/location.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmesh::infrastructure::persistence::sqlite {

// A bound statement parameter. Instants are bound as text in the stored form.
using Arg = std::variant<std::nullptr_t, int64_t, std::string_view, base::Time>;
inline Arg TimeArg(const std::optional<base::Time>& t) {
  return t ? Arg(*t) : Arg(nullptr);
}

// A non-owning reference to a callable, so row callbacks cost no allocation.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// The current row of a query, valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int columnCount() const;
  std::string_view name(int i) const;
  bool isNull(int i) const;
  int64_t int64(int i) const;
  std::string_view text(int i) const;  // NULL reads as ""
  // A point in time: parsed from text when the column is declared
  // DATE/DATETIME/TIMESTAMP; NULL gives nullopt; anything else is an error.
  base::Result<std::optional<base::Time>> time(int i) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFn = FunctionRef<base::Status(const Row&)>;

// One open connection with its cache of prepared statements. Used by one
// thread at a time (whoever holds its lease).
class Conn {
 public:
  Conn(sqlite3* db, std::string beginStatement);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Status Exec(std::string_view sql, std::initializer_list<Arg> args = {});
  base::Status Query(std::string_view sql, std::initializer_list<Arg> args, RowFn onRow);
  // Runs body between the configured BEGIN and COMMIT; rolls back when the
  // body or the commit fails.
  base::Status Transaction(FunctionRef<base::Status(Conn&)> body);
  sqlite3* handle() const { return db_; }

  // What statements on this connection are counted into; set by the pool
  // with each lease.
  const Instruments* instruments = nullptr;

 private:
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  base::Result<sqlite3_stmt*> prepare(std::string_view sql);
  base::Status bind(sqlite3_stmt* stmt, std::initializer_list<Arg> args);
  base::Status run(std::string_view sql, std::initializer_list<Arg> args, RowFn* onRow);

  sqlite3* db_;
  std::string begin_;
  std::vector<Cached> cache_;  // most recently used first
};

// A connection taken from the pool; gives it back when destroyed (rolled
// back first if it is still inside a transaction).
using Lease = persistence::Lease<Conn>;

class DB {
 public:
  // Called with every newly opened connection before its set-up statements
  // run; lets tests and tools attach tracing.
  using ConnectHook = std::function<void(sqlite3*)>;
  static constexpr size_t kMaxIdle = 2;

  DB(Location location, ConnectHook hook);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  base::Result<Lease> Acquire() { return pool_.Acquire(); }
  base::Status Exec(std::string_view sql, std::initializer_list<Arg> args = {});
  base::Status Query(std::string_view sql, std::initializer_list<Arg> args, RowFn onRow);
  // The transactions of this process run one at a time, in the order they
  // asked; one that waits longer than kTurnWait for its turn fails with the
  // engine's busy error, as a statement does when the lock is held elsewhere.
  base::Status Transaction(FunctionRef<base::Status(Conn&)> body);
  static constexpr std::chrono::milliseconds kTurnWait{5000};
  // Reads the file header, so a file that is not a database is noticed.
  base::Status Ping();
  // Closes idle connections now and leased ones when they come back; later
  // calls fail with "database is closed".
  void Close() { pool_.Close(); }

  size_t OpenConnections() const { return pool_.OpenConnections(); }
  size_t IdleConnections() const { return pool_.IdleConnections(); }

  // Start-up only, before concurrent use: statements and pool waits are
  // counted into m from now on.
  void instrument(const Instruments* m) { pool_.instrument(m); }

 private:
  base::Result<std::unique_ptr<Conn>> connect();

  // SQLite's busy wait polls with sleeps of up to 100 ms, so a writer that
  // keeps the file busy back to back can keep another out until its timeout
  // runs out. Writers of this process queue here instead: a ticket each,
  // served in order; a ticket given up on is skipped.
  class Turns {
   public:
    bool take(std::chrono::milliseconds wait);
    void give();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::vector<std::uint64_t> abandoned_;
  };

  const Location location_;
  const ConnectHook hook_;
  Turns turns_;
  Pool<Conn> pool_;
};

// The engine's error for result code rc on connection db:
// "generic: detail (code)", "generic (code)" when both say the same, and
// " (SQLITE_BUSY)" appended for busy errors.
base::Error EngineError(sqlite3* db, int rc);

base::Result<std::shared_ptr<DB>> OpenDB(std::string_view location, DB::ConnectHook hook = {});

// Bytes the SQLite library holds for every connection of the process
// (page caches, statements, schemas).
std::int64_t MemoryUsed();

}  // namespace quillmesh::infrastructure::persistence::sqlite
