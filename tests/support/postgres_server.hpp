#pragma once
// A PostgreSQL server of the test process's own: initdb in a temporary
// directory, then the server on a Unix socket in that directory, with no TCP
// port and fsync off. initdb refuses to run as root, so under root both run as
// an unprivileged user that owns the directory. The server is stopped by its
// pid at exit, and it also receives SIGQUIT should the test process die first.
// Never touches a system cluster.
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm_test {

class PostgresServer {
 public:
  // The one server of this process, started on first use. nullptr, with the
  // reason in *whyNot, when the server binaries are missing or it failed to start.
  static PostgresServer* Shared(std::string* whyNot) {
    static std::string failure;
    static PostgresServer* server = [] {
      auto s = std::unique_ptr<PostgresServer>(new PostgresServer());
      if (!s->init(&failure)) return static_cast<PostgresServer*>(nullptr);
      PostgresServer* raw = s.release();
      instance() = raw;
      std::atexit([] {
        delete instance();
        instance() = nullptr;
      });
      return raw;
    }();
    if (!server && whyNot) *whyNot = failure;
    return server;
  }

  ~PostgresServer() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // A libpq URI of the database "postgres" on this server.
  std::string URI() const { return "postgresql:///postgres?host=" + dir_ + "&user=qm"; }
  std::string Conninfo() const { return "host=" + dir_ + " dbname=postgres user=qm"; }
  const std::string& Dir() const { return dir_; }

  // Empties the database, so each test starts from nothing.
  bool Reset() { return Run("DROP SCHEMA public CASCADE; CREATE SCHEMA public;"); }

  // Runs statements on a connection of the test's own.
  bool Run(const std::string& sql, std::string* err = nullptr) {
    PGconn* c = PQconnectdb(Conninfo().c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    if (ok) {
      PGresult* r = PQexec(c, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    if (!ok && err) *err = PQerrorMessage(c);
    PQfinish(c);
    return ok;
  }

  // Fast shutdown; waits for the server to end.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Starts the server on the existing data directory and waits until it
  // accepts connections.
  bool Start(std::string* err = nullptr) {
    if (pid_ > 0) return true;
    const std::string postgres = bin_ + "/postgres";
    pid_ = spawn({postgres, "-D", dir_ + "/data", "-k", dir_, "-c", "listen_addresses=", "-c",
                  "fsync=off", "-c", "full_page_writes=off", "-c", "synchronous_commit=off"},
                 dir_ + "/server.log", true);
    if (pid_ <= 0) {
      if (err) *err = "cannot start " + postgres;
      return false;
    }
    const std::string conninfo = Conninfo();
    for (int i = 0; i < 300; ++i) {
      if (PQping(conninfo.c_str()) == PQPING_OK) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (err) *err = "the server ended at start-up; see " + dir_ + "/server.log";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (err) *err = "the server did not accept connections within 30 seconds";
    return false;
  }

 private:
  PostgresServer() = default;

  static PostgresServer*& instance() {
    static PostgresServer* p = nullptr;
    return p;
  }

  static std::string findBinaries() {
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("QUILLMESH_PG_BIN")) candidates.emplace_back(env);
    for (const char* v : {"17", "16", "15"}) candidates.push_back(std::string("/usr/lib/postgresql/") + v + "/bin");
    for (const auto& c : candidates) {
      if (::access((c + "/initdb").c_str(), X_OK) == 0 && ::access((c + "/postgres").c_str(), X_OK) == 0) return c;
    }
    return {};
  }

  bool init(std::string* err) {
    bin_ = findBinaries();
    if (bin_.empty()) {
      *err = "PostgreSQL server binaries not found (install postgresql, or set QUILLMESH_PG_BIN)";
      return false;
    }
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) pw = ::getpwnam("nobody");
      if (!pw) {
        *err = "no unprivileged user to run the PostgreSQL server as";
        return false;
      }
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-pg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      *err = "cannot make a temporary directory";
      return false;
    }
    dir_ = tmpl;
    if (uid_ >= 0 && ::chown(dir_.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)) != 0) {
      *err = "cannot hand the temporary directory to the server's user";
      return false;
    }
    const pid_t initdb = spawn({bin_ + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "qm", "-E", "UTF8",
                                "--no-locale", "--no-sync"},
                               dir_ + "/initdb.log", false);
    int status = 0;
    if (initdb <= 0 || ::waitpid(initdb, &status, 0) != initdb || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      *err = "initdb failed; see " + dir_ + "/initdb.log";
      return false;
    }
    return Start(err);
  }

  // Runs argv as the server's user with output to logFile. A server child
  // gets SIGQUIT (immediate shutdown) when the test process dies.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile, bool server) {
    // Built before the fork: after it the child makes only system calls,
    // since another thread of this process may hold the allocator's lock.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (uid_ >= 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid_)) != 0 ||
          ::setuid(static_cast<uid_t>(uid_)) != 0)
        ::_exit(127);
    }
    // Set after the change of user, which clears it.
    if (server) {
      ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
      if (::getppid() != parent) ::_exit(1);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }

  std::string bin_;
  std::string dir_;
  int uid_ = -1, gid_ = -1;
  pid_t pid_ = -1;
};

}  // namespace qm_test
