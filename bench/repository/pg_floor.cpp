// The most a PostgreSQL server serves of the REST reads on this machine: the
// validate statement (one per request) or the listing's two statements (a
// "pair" per request), with --concurrency requests in flight at all times,
// as an HTTP load of that many connections keeps, spread over --conns
// connections in pipeline mode. Each connection queues a new request as soon
// as one completes and sends what it queued with one sync (--sync each: a
// sync per request, so that one failing request would abort no other), so
// the server never waits for the client. One thread, poll(2) over the
// connections.
//
//   bench_repository floor --conninfo URI --kind validate --room ID
//   bench_repository floor --conninfo URI --kind my --creator ID [--page 1 --limit 10]
//       [--concurrency 64] [--conns 4] [--seconds 8] [--warmup 1] [--sync batch|each]
//
// Prints "key value" lines: statements and requests per second, the
// client's CPU and the PostgreSQL backends' CPU per request.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/bench_setup.hpp"
#include "infrastructure/persistence/postgres/repository/row_mapping.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quillmesh::infrastructure::persistence::postgres::repository::kRoomColumns;

// The statements of RoomRepository::GetByID and ListByCreator, word for word.
const std::string kValidate = std::string("SELECT ") + kRoomColumns + " FROM rooms WHERE id = $1 LIMIT 1";
const std::string kCount = "SELECT count(*) FROM rooms WHERE creator_id = $1";
const std::string kPage = std::string("SELECT ") + kRoomColumns +
                          " FROM rooms WHERE creator_id = $1 ORDER BY created_at DESC LIMIT $2 OFFSET $3";

struct Options {
  std::string conninfo, kind = "validate", room, creator;
  long page = 1, limit = 10;
  int concurrency = 64, conns = 4;
  bool syncEach = false;  // a sync after every request instead of one per batch
  double seconds = 8, warmup = 1;
};

double ownCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class Connection {
 public:
  Connection(const Options& o, int target) : o_(o), target_(target) {
    conn_ = PQconnectdb(o.conninfo.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn_));
    prepare("validate", kValidate);
    prepare("count", kCount);
    prepare("page", kPage);
    if (PQsetnonblocking(conn_, 1) != 0 || PQenterPipelineMode(conn_) != 1)
      throw std::runtime_error(std::string("pipeline mode: ") + PQerrorMessage(conn_));
    pageText_ = std::to_string(o.page);
    limitText_ = std::to_string(o.limit);
    offsetText_ = std::to_string((o.page - 1) * o.limit);
  }
  ~Connection() { PQfinish(conn_); }

  int socket() const { return PQsocket(conn_); }
  int backendPid() const { return PQbackendPID(conn_); }
  bool wantsWrite() const { return wantWrite_; }

  // Queues requests up to the target in flight, with one sync for them all.
  void topUp() {
    int queued = 0;
    while (static_cast<int>(inFlight_.size()) < target_) {
      if (o_.kind == "my") {
        const char* countArgs[] = {o_.creator.c_str()};
        const char* pageArgs[] = {o_.creator.c_str(), limitText_.c_str(), offsetText_.c_str()};
        send("count", 1, countArgs);
        send("page", 3, pageArgs);
        inFlight_.push_back(2);
      } else {
        const char* args[] = {o_.room.c_str()};
        send("validate", 1, args);
        inFlight_.push_back(1);
      }
      ++queued;
      if (o_.syncEach) sync();
    }
    if (queued == 0) return;
    if (!o_.syncEach) sync();
    flush();
  }

  void flush() { wantWrite_ = PQflush(conn_) == 1; }

  void sync() {
    if (PQpipelineSync(conn_) != 1) throw std::runtime_error(std::string("sync: ") + PQerrorMessage(conn_));
    ++syncs_;
  }

  // Reads what arrived; counts finished statements and requests.
  void read(uint64_t* statements, uint64_t* requests) {
    if (PQconsumeInput(conn_) != 1) throw std::runtime_error(std::string("read: ") + PQerrorMessage(conn_));
    while (!inFlight_.empty() || syncs_ > 0) {
      if (PQisBusy(conn_)) break;
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) continue;  // the end of one statement's results
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_PIPELINE_SYNC) {
        --syncs_;
      } else if (st == PGRES_TUPLES_OK) {
        // Every column of every row is read, as the repository does.
        std::size_t bytes = 0;
        for (int row = 0; row < PQntuples(r); ++row)
          for (int col = 0; col < PQnfields(r); ++col) bytes += static_cast<std::size_t>(PQgetlength(r, row, col));
        sink_ += bytes;
        ++*statements;
        if (--inFlight_.front() == 0) {
          inFlight_.pop_front();
          ++*requests;
        }
      } else {
        const std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error("statement failed: " + msg);
      }
      PQclear(r);
    }
  }

 private:
  void prepare(const char* name, const std::string& sql) {
    PGresult* r = PQprepare(conn_, name, sql.c_str(), 0, nullptr);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) throw std::runtime_error(std::string("prepare ") + name + ": " + PQerrorMessage(conn_));
  }
  void send(const char* name, int n, const char* const* args) {
    // Text arguments, binary results: the repository's way.
    if (PQsendQueryPrepared(conn_, name, n, args, nullptr, nullptr, 1) != 1)
      throw std::runtime_error(std::string("send: ") + PQerrorMessage(conn_));
  }

  const Options& o_;
  const int target_;
  PGconn* conn_ = nullptr;
  std::deque<int> inFlight_;  // statements still to come, per request
  int syncs_ = 0;
  bool wantWrite_ = false;
  std::string pageText_, limitText_, offsetText_;
  std::size_t sink_ = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: bench_repository floor --conninfo URI --kind validate|my [--room ID] [--creator ID]\n"
               "       [--page 1] [--limit 10] [--concurrency 64] [--conns 4] [--seconds 8] [--warmup 1]\n"
               "       [--sync batch|each]\n");
  return 2;
}

}  // namespace

int runPgFloor(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  o.conninfo = args["--conninfo"];
  if (args.count("--kind")) o.kind = args["--kind"];
  o.room = args["--room"];
  o.creator = args["--creator"];
  if (args.count("--page")) o.page = std::stol(args["--page"]);
  if (args.count("--limit")) o.limit = std::stol(args["--limit"]);
  if (args.count("--concurrency")) o.concurrency = std::stoi(args["--concurrency"]);
  if (args.count("--conns")) o.conns = std::stoi(args["--conns"]);
  if (args.count("--seconds")) o.seconds = std::stod(args["--seconds"]);
  if (args.count("--warmup")) o.warmup = std::stod(args["--warmup"]);
  o.syncEach = args["--sync"] == "each";
  if (o.conninfo.empty() || (o.kind != "validate" && o.kind != "my") || (o.kind == "validate" && o.room.empty()) ||
      (o.kind == "my" && o.creator.empty()) || o.conns < 1 || o.concurrency < o.conns)
    return usage();
  try {
    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < o.conns; ++i)
      conns.push_back(std::make_unique<Connection>(o, o.concurrency / o.conns + (i < o.concurrency % o.conns ? 1 : 0)));
    uint64_t statements = 0, requests = 0;
    auto backendCpu = [&] {
      double s = 0;
      for (const auto& c : conns) s += benchsetup::cpuSeconds(c->backendPid());
      return s;
    };
    for (auto& c : conns) c->topUp();
    const auto start = Clock::now();
    const auto measureFrom = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
    const auto end = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    bool measuring = false;
    uint64_t statements0 = 0, requests0 = 0;
    double own0 = 0, backend0 = 0;
    Clock::time_point t0;
    std::vector<pollfd> fds(conns.size());
    for (;;) {
      const auto now = Clock::now();
      if (!measuring && now >= measureFrom) {
        measuring = true;
        statements0 = statements;
        requests0 = requests;
        own0 = ownCpuSeconds();
        backend0 = backendCpu();
        t0 = now;
      }
      if (now >= end) break;
      for (std::size_t i = 0; i < conns.size(); ++i)
        fds[i] = pollfd{conns[i]->socket(), static_cast<short>(POLLIN | (conns[i]->wantsWrite() ? POLLOUT : 0)), 0};
      if (poll(fds.data(), fds.size(), 100) < 0) continue;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (fds[i].revents & POLLOUT) conns[i]->flush();
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
          conns[i]->read(&statements, &requests);
          conns[i]->topUp();
        }
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double own = ownCpuSeconds() - own0, backend = backendCpu() - backend0;
    const double n = static_cast<double>(requests - requests0);
    const std::string k = "floor_" + o.kind;
    std::printf("%s_statements_per_s %.0f\n", k.c_str(), static_cast<double>(statements - statements0) / elapsed);
    std::printf("%s_%s_per_s %.0f\n", k.c_str(), o.kind == "my" ? "pairs" : "requests", n / elapsed);
    std::printf("%s_client_cpu_us_per_request %.2f\n", k.c_str(), n > 0 ? own * 1e6 / n : 0.0);
    std::printf("%s_backend_cpu_us_per_request %.2f\n", k.c_str(), n > 0 ? backend * 1e6 / n : 0.0);
    std::printf("%s_concurrency %d\n%s_connections %d\n%s_sync %s\n", k.c_str(), o.concurrency, k.c_str(), o.conns,
                k.c_str(), o.syncEach ? "each" : "batch");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_repository floor: %s\n", e.what());
    return 1;
  }
  return 0;
}
