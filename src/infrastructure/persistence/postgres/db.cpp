#include "infrastructure/persistence/postgres/db.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/utf8.hpp"

namespace quillmesh::infrastructure::persistence::postgres {
namespace {

// timestamptz travels in binary as microseconds since 2000-01-01 00:00:00 UTC.
constexpr int64_t kPostgresEpochUnix = 946684800;

int64_t readBigEndian64(const char* p) {
  uint64_t v = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and overwrite the
  // higher bytes already gathered.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int64_t>(v);
}

// libpq's messages end in a line feed and may span lines; the process log
// takes one line per event.
std::string oneLine(const char* text) {
  std::string out;
  bool blank = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    const char c = *p;
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // A run of blanks is only noted here and becomes one space when another character follows,
      // so leading and trailing blanks vanish: "ERROR:  x\n" becomes "ERROR: x".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Run deals with null arguments itself; one passed here would reach std::get and throw.
std::string argText(const Arg& a) {
  if (auto* n = std::get_if<int64_t>(&a)) return std::to_string(*n);
  if (auto* s = std::get_if<std::string_view>(&a)) return std::string(*s);
  return base::formatDBTime(std::get<base::Time>(a));
}

// A SQLSTATE of class 08 (connection exception) or one of the shutdown codes
// of class 57P: the server or the network ended the session.
bool isConnectionState(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ConnectionSettings(std::string_view location) {
  // Without limits, a server that stops answering holds a blocking thread
  // (and at start-up the whole process) until TCP gives up, minutes later,
  // and a lock someone else holds stalls every request queued behind the
  // statement that waits for it. Each of these can be set in the URI, which
  // wins: its parameters come after these, and its own server options after
  // ours, where a later -c overrides an earlier one.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"connect_timeout", "10"}, {"keepalives", "1"},          {"keepalives_idle", "5"},
      {"keepalives_interval", "2"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "10000"},
      {"dbname", std::string(location)},
  };
  std::string options = "-c statement_timeout=5s -c lock_timeout=2s -c idle_in_transaction_session_timeout=30s";
  char* err = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(std::string(location).c_str(), &err)) {
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
      if (o->val && std::strcmp(o->keyword, "options") == 0 && *o->val) options += std::string(" ") + o->val;
    }
    PQconninfoFree(parsed);
  }
  if (err) PQfreemem(err);
  settings.emplace_back("options", std::move(options));
  return settings;
}

bool IsPostgresLocation(std::string_view location) {
  return location.starts_with("postgres://") || location.starts_with("postgresql://");
}

// Copies only host, port and database name, so the user and password of the location stay out of
// the text.
std::string DescribeLocation(std::string_view location) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(location).c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return "postgres (unreadable location)";
  std::string host, dbname, port;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "host") == 0) host = o->val;
    if (std::strcmp(o->keyword, "dbname") == 0) dbname = o->val;
    if (std::strcmp(o->keyword, "port") == 0) port = o->val;
  }
  PQconninfoFree(opts);
  std::string out = "postgres host=" + (host.empty() ? std::string("(default)") : host);
  if (!port.empty()) out += " port=" + port;
  out += " dbname=" + (dbname.empty() ? std::string("(default)") : dbname);
  return out;
}

// A zero byte is valid UTF-8, but PostgreSQL text cannot hold one, and Run's arguments, passed as
// C strings, would end at it.
bool Storable(std::string_view text) {
  return text.find('\0') == std::string_view::npos && base::validUTF8(text);
}

// ---- Rows ----

Rows::~Rows() {
  if (res_) PQclear(res_);
}

int Rows::count() const { return PQntuples(res_); }

bool Rows::isNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }

// The view points into the result and dies with it. NULL also reads as empty text; isNull tells
// the two apart.
std::string_view Rows::text(int row, int col) const {
  return {PQgetvalue(res_, row, col), static_cast<size_t>(PQgetlength(res_, row, col))};
}

// Expects an eight-byte column: a four-byte integer reads as 0, just like NULL, so the query must
// yield bigint.
int64_t Rows::int64(int row, int col) const {
  if (isNull(row, col) || PQgetlength(res_, row, col) != 8) return 0;
  return readBigEndian64(PQgetvalue(res_, row, col));
}

bool Rows::boolean(int row, int col) const {
  return !isNull(row, col) && PQgetlength(res_, row, col) == 1 && PQgetvalue(res_, row, col)[0] != 0;
}

std::optional<base::Time> Rows::time(int row, int col) const {
  if (isNull(row, col) || PQgetlength(res_, row, col) != 8) return std::nullopt;
  const int64_t micros = readBigEndian64(PQgetvalue(res_, row, col));
  int64_t secs = micros / 1'000'000, rest = micros % 1'000'000;
  // Division rounds toward zero, but nanos must not be negative. For micros = -1, secs 0 and rest
  // -1 become -1 and 999999: one microsecond before 2000.
  if (rest < 0) {
    rest += 1'000'000;
    --secs;
  }
  base::Time t;
  t.unix = kPostgresEpochUnix + secs;
  t.nanos = static_cast<int32_t>(rest * 1000);
  return t;
}

// ---- Conn ----

Conn::~Conn() { PQfinish(conn_); }

bool Conn::Broken() const { return abandoned_ || PQstatus(conn_) != CONNECTION_OK; }

bool Conn::Idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }

base::Error Conn::fail(PGresult* res, std::string_view what) {
  failure_ = Failure{};
  std::string msg;
  if (res) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    failure_.sqlstate = state ? state : "";
    failure_.constraint = constraint ? constraint : "";
    msg = primary ? primary : oneLine(PQresultErrorMessage(res));
  }
  if (abandoned_ && !res) {
    msg = "no answer from the database within " + std::to_string(replyDeadline_.count()) + " ms";
  }
  if (msg.empty()) msg = oneLine(PQerrorMessage(conn_));
  if (msg.empty()) msg = std::string(what) + " failed";
  if (!failure_.sqlstate.empty()) msg += " (SQLSTATE " + failure_.sqlstate + ")";
  // A connection given up on is not worth a second try: the server behind it
  // is most likely just as silent to a new one.
  failure_.connectionLost = !abandoned_ && (Broken() || isConnectionState(failure_.sqlstate));
  if (res) PQclear(res);
  return base::Error(std::move(msg));
}

PGresult* Conn::awaitResult(int sent) {
  if (!sent) return nullptr;
  using Clock = std::chrono::steady_clock;
  const bool bounded = replyDeadline_.count() > 0;
  const Clock::time_point deadline = Clock::now() + replyDeadline_;
  // What was sent may end in several results (a script of statements);
  // the last one stands, unless an earlier one failed.
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(conn_)) {
      int wait = -1;
      if (bounded) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        wait = static_cast<int>(std::max<int64_t>(0, left));
      }
      pollfd p{PQsocket(conn_), POLLIN, 0};
      const int ready = ::poll(&p, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) abandoned_ = true;
      if (ready <= 0 || !PQconsumeInput(conn_)) {
        if (kept) PQclear(kept);
        return nullptr;
      }
    }
    PGresult* res = PQgetResult(conn_);
    if (!res) return kept;
    if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      PQclear(res);
      continue;
    }
    if (kept) PQclear(kept);
    kept = res;
  }
}

base::Result<Rows> Conn::Run(std::string_view sql, std::initializer_list<Arg> args) {
  const StatementTimer timer(instruments);
  failure_ = Failure{};
  std::string key(sql);
  auto it = prepared_.find(key);
  if (it == prepared_.end()) {
    std::string name = "qm" + std::to_string(prepared_.size() + 1);
    PGresult* res = awaitResult(PQsendPrepare(conn_, name.c_str(), key.c_str(), 0, nullptr));
    if (PQresultStatus(res) != PGRES_COMMAND_OK) return std::unexpected(fail(res, "prepare"));
    PQclear(res);
    it = prepared_.emplace(std::move(key), std::move(name)).first;
  }

  std::vector<std::string> texts;
  std::vector<const char*> values;
  texts.reserve(args.size());
  values.reserve(args.size());
  for (const Arg& a : args) {
    if (std::holds_alternative<std::nullptr_t>(a)) {
      texts.emplace_back();
      values.push_back(nullptr);
    } else {
      texts.push_back(argText(a));
      values.push_back(texts.back().c_str());
    }
  }
  PGresult* res = awaitResult(PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                                                  values.data(), nullptr, nullptr, 1));
  const ExecStatusType status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    return std::unexpected(fail(res, "statement"));
  return Rows(res);
}

base::Status Conn::Script(std::string_view sql) {
  const StatementTimer timer(instruments);
  failure_ = Failure{};
  PGresult* res = awaitResult(PQsendQuery(conn_, std::string(sql).c_str()));
  const ExecStatusType status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    return std::unexpected(fail(res, "statement"));
  PQclear(res);
  return {};
}

base::Status Conn::limitReplies() {
  // The server ends a statement that runs longer than its statement timeout;
  // a reply that has not come some seconds after that never will.
  constexpr auto kMargin = std::chrono::seconds(5);
  replyDeadline_ = std::chrono::seconds(10);
  auto rows = Run("SELECT setting::bigint FROM pg_settings WHERE name = 'statement_timeout'", {});
  if (!rows) return std::unexpected(rows.error());
  const int64_t serverLimit = rows->count() == 1 ? rows->int64(0, 0) : 0;
  replyDeadline_ = serverLimit > 0 ? std::chrono::milliseconds(serverLimit) + kMargin : std::chrono::milliseconds(0);
  return {};
}

// The body must use the Conn it is given; a statement run through the DB would take another
// connection, outside this transaction.
base::Status Conn::Transaction(const std::function<base::Status(Conn&)>& body) {
  if (auto st = Script("BEGIN"); !st) return st;
  auto st = body(*this);
  if (st) st = Script("COMMIT");
  // A failed COMMIT may already have ended the transaction, in which case there is nothing to roll
  // back.
  if (!st && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    // Script resets failure_, so the original cause is saved across the rollback for the caller to
    // read.
    const Failure keep = failure_;
    (void)Script("ROLLBACK");
    failure_ = keep;
  }
  return st;
}

// ---- DB ----

DB::DB(std::string uri, size_t maxIdle)
    : uri_(std::move(uri)),
      connectionSettings_(ConnectionSettings(uri_)),
      pool_(
          maxIdle, [this] { return connect(); },
          [](Conn& conn) {
            // A lost connection usually means the server went away: the idle
            // ones are just as dead, and the next caller should not meet them
            // first. A connection left inside a transaction would hand its
            // locks and its half-done work to the next caller.
            if (conn.Broken()) return Returned::lost;
            return conn.Idle() ? Returned::reusable : Returned::spent;
          }) {}

base::Result<std::unique_ptr<Conn>> DB::connect() {
  const auto& settings = connectionSettings_;
  std::vector<const char*> keywords, values;
  for (const auto& [k, v] : settings) {
    keywords.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (c == nullptr) return base::fail("cannot allocate a database connection");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = oneLine(PQerrorMessage(c));
    PQfinish(c);
    return base::fail(msg.empty() ? "cannot connect to the database" : msg);
  }
  // libpq prints the server's notices ("already exists, skipping" from the
  // schema statements) to standard error; they are not events of ours.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  auto conn = std::make_unique<Conn>(c);
  if (auto st = conn->limitReplies(); !st) return std::unexpected(st.error());
  return conn;
}

// Repeats the statement once if the connection was lost, so sql must be harmless to run twice. The
// failed lease ends before the next Acquire, and if its connection is broken, release has emptied
// the idle list by then.
base::Result<Rows> DB::Read(std::string_view sql, std::initializer_list<Arg> args) {
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire();
    if (!lease) return std::unexpected(lease.error());
    auto rows = (*lease)->Run(sql, args);
    if (rows || attempt > 0 || !(*lease)->lastFailure().connectionLost) return rows;
  }
}

// Not repeated after a lost connection, because the server may have applied the change before the
// answer went missing.
base::Status DB::Write(std::string_view sql, std::initializer_list<Arg> args, Failure* failure) {
  auto lease = Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto rows = (*lease)->Run(sql, args);
  if (rows) return {};
  // Filled only when the statement itself failed; if Acquire failed, *failure is left as it was.
  if (failure) *failure = (*lease)->lastFailure();
  return std::unexpected(rows.error());
}

base::Status DB::Ping() {
  auto lease = Acquire();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->Script("SELECT 1");
}

// Connects to nothing yet, so an unreachable server shows at the first Acquire. A maxIdle of 0
// becomes 1, or every statement would open its own connection.
base::Result<std::shared_ptr<DB>> OpenDB(std::string_view uri, size_t maxIdle) {
  if (!IsPostgresLocation(uri)) return base::fail("not a PostgreSQL location");
  return std::make_shared<DB>(std::string(uri), maxIdle == 0 ? 1 : maxIdle);
}

}  // namespace quillmesh::infrastructure::persistence::postgres
