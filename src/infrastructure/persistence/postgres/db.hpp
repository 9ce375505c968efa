#pragma once
// The shared PostgreSQL handle: a pool of libpq connections to one database,
// each with its own prepared statements. Every call blocks; callers run it on
// the blocking pool, which has one thread per connection the pool keeps.
// Thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "infrastructure/persistence/instruments.hpp"
#include "infrastructure/persistence/pool.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace quillmesh::infrastructure::persistence::postgres {

// True for a database location that names a PostgreSQL server: a libpq URI.
bool IsPostgresLocation(std::string_view location);

// "host=H dbname=D" for the process log: the URI itself may carry a password.
std::string DescribeLocation(std::string_view location);

// The libpq keywords and values a connection to location is opened with:
// our limits on waiting for the server (connecting, keep-alive probes, TCP
// acknowledgements, statements, locks, idle transactions), then the
// location's own, which override them.
std::vector<std::pair<std::string, std::string>> ConnectionSettings(std::string_view location);

// True for a text PostgreSQL can hold: valid UTF-8 without NUL. Every stored
// id and name is such a text, so a lookup by any other text finds nothing
// (sent as a parameter it would fail the statement, or be cut at the NUL).
bool Storable(std::string_view text);

// A bound statement parameter, sent as text. Instants go in the form
// PostgreSQL reads back into timestamptz without loss at microseconds.
using Arg = std::variant<std::nullptr_t, int64_t, std::string_view, base::Time>;
inline Arg TimeArg(const std::optional<base::Time>& t) { return t ? Arg(*t) : Arg(nullptr); }

// The rows of one statement, read in binary form. Valid while it lives.
class Rows {
 public:
  explicit Rows(PGresult* res) : res_(res) {}
  ~Rows();
  Rows(Rows&& o) noexcept : res_(o.res_) { o.res_ = nullptr; }
  Rows& operator=(Rows&&) = delete;

  int count() const;
  bool isNull(int row, int col) const;
  std::string_view text(int row, int col) const;  // NULL reads as ""
  int64_t int64(int row, int col) const;          // int8 columns
  bool boolean(int row, int col) const;           // bool columns; NULL reads as false
  // A timestamptz column, as a UTC instant; NULL gives nullopt.
  std::optional<base::Time> time(int row, int col) const;

 private:
  PGresult* res_;
};

// What ended a failed statement, kept apart from the message so callers
// branch on it without reading text. sqlstate is "" for failures of our own.
struct Failure {
  std::string sqlstate;
  std::string constraint;
  bool connectionLost = false;
};

// One open connection and the names of the statements prepared on it. Used
// by one thread at a time (whoever holds its lease).
class Conn {
 public:
  explicit Conn(PGconn* conn) : conn_(conn) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a statement with $1.. parameters, prepared on first use.
  base::Result<Rows> Run(std::string_view sql, std::initializer_list<Arg> args);
  // Runs statements without parameters through the simple protocol.
  base::Status Script(std::string_view sql);
  base::Status Transaction(const std::function<base::Status(Conn&)>& body);
  // Broken: the server or the network ended the session, or a reply did not
  // come in time and the connection was given up on.
  bool Broken() const;
  bool Idle() const;  // not inside a transaction
  // Start-up of the connection: replies are waited for as long as the
  // server's statement timeout allows, plus a margin; without one, as long
  // as the keep-alive probes say the server is there.
  base::Status limitReplies();
  const Failure& lastFailure() const { return failure_; }

  // What statements on this connection are counted into; set by the pool
  // with each lease.
  const Instruments* instruments = nullptr;

 private:
  base::Error fail(PGresult* res, std::string_view what);
  // The result of what was just sent (sent: what the libpq send call
  // returned), waited for up to the reply deadline; nullptr on a failure.
  PGresult* awaitResult(int sent);

  PGconn* conn_;
  std::chrono::milliseconds replyDeadline_{0};  // 0: no deadline
  bool abandoned_ = false;
  Failure failure_;
  std::unordered_map<std::string, std::string> prepared_;  // text -> statement name
};

// A connection taken from the pool; gives it back when destroyed, unless the
// connection broke or is still inside a transaction, in which case it is
// closed.
using Lease = persistence::Lease<Conn>;

class DB {
 public:
  DB(std::string uri, size_t maxIdle);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  base::Result<Lease> Acquire() { return pool_.Acquire(); }
  // A read: when the connection turns out to be lost, it is run once more on
  // a new connection.
  base::Result<Rows> Read(std::string_view sql, std::initializer_list<Arg> args);
  // A write in a transaction of its own; never repeated. What ended a failed
  // write goes to *failure when given.
  base::Status Write(std::string_view sql, std::initializer_list<Arg> args,
                     Failure* failure = nullptr);
  base::Status Ping();
  // Closes idle connections now and leased ones when they come back; later
  // calls fail with "database is closed".
  void Close() { pool_.Close(); }

  size_t OpenConnections() const { return pool_.OpenConnections(); }

  // Start-up only, before concurrent use: statements and pool waits are
  // counted into m from now on.
  void instrument(const Instruments* m) { pool_.instrument(m); }

 private:
  base::Result<std::unique_ptr<Conn>> connect();

  const std::string uri_;
  const std::vector<std::pair<std::string, std::string>> connectionSettings_;
  Pool<Conn> pool_;
};

base::Result<std::shared_ptr<DB>> OpenDB(std::string_view uri, size_t maxIdle = 2);

}  // namespace quillmesh::infrastructure::persistence::postgres
