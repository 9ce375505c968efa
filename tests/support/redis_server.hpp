#pragma once
// A Redis server of the test's own: redis-server on a Unix socket in a
// temporary directory, with no TCP port and nothing written to disk. Stopped
// (or killed) by its pid, and killed should the test process die first.
// Never touches a system service.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qm_test {

class RedisServer {
 public:
  RedisServer() = default;
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer() {
    Kill();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts the server (again, on the same socket, after Stop or Kill) and
  // waits until it answers. "" on success, else why not.
  std::string Start() {
    if (pid_ > 0) return "";
    if (binary().empty()) return "redis-server not found (install redis-server, or set QUILLMESH_REDIS_SERVER)";
    if (dir_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "qm-redis-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) return "cannot make a temporary directory";
      dir_ = tmpl;
    }
    // Built before the fork: a test's instances run in this process, and
    // one of their threads may hold the allocator's lock at that moment;
    // the child makes only system calls.
    const std::string logPath = dir_ + "/server.log";
    std::vector<std::string> argv{binary(), "--port",      "0",  "--unixsocket", Socket(), "--unixsocketperm",
                                  "700",    "--save",      "",   "--appendonly", "no",     "--dir",
                                  dir_,     "--daemonize", "no"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (answers()) return "";
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "redis-server ended at start-up; see " + dir_ + "/server.log";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "redis-server did not answer within 10 seconds";
  }

  // SIGTERM, and waits for the end.
  void Stop() { end(SIGTERM); }
  // SIGKILL: gone at once, as in a crash.
  void Kill() { end(SIGKILL); }
  // SIGSTOP and SIGCONT: a server that stops reading, as one stalled by its host.
  void Pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  std::string Socket() const { return dir_ + "/redis.sock"; }
  std::string URL() const { return "unix://" + Socket(); }
  const std::string& Dir() const { return dir_; }

 private:
  static std::string binary() {
    if (const char* env = std::getenv("QUILLMESH_REDIS_SERVER")) return env;
    for (const char* c : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
      if (::access(c, X_OK) == 0) return c;
    return {};
  }

  void end(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // A PING on the socket gets its PONG.
  bool answers() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, Socket().c_str(), sizeof a.sun_path - 1);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, "PING\r\n", 6) == 6) {
      char buf[16] = {};
      ok = ::read(fd, buf, sizeof buf - 1) > 0 && std::strncmp(buf, "+PONG", 5) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace qm_test
