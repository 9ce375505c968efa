#pragma once
// An nginx of the test's own: the master process in the foreground with one
// worker, its configuration, logs and temporary files in a temporary
// directory, serving one site file (a server block and its upstreams) on a
// loopback port. Stopped by its pid, and killed should the test process die
// first. Never touches a system service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qm_test {

class NginxServer {
 public:
  NginxServer() = default;
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer() {
    Stop();
    std::error_code ec;
    if (!dir_.empty() && !std::getenv("QUILLMESH_KEEP_NGINX")) std::filesystem::remove_all(dir_, ec);
  }

  // A site file of this repository with each (text, replacement) applied, on
  // `port`; every text must occur, so that a changed recipe fails loudly.
  static std::string Site(const std::string& path, const std::vector<std::pair<std::string, std::string>>& edits,
                          std::string* whyNot) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string site = text.str();
    if (site.empty()) {
      *whyNot = "cannot read " + path;
      return {};
    }
    for (const auto& [from, to] : edits) {
      const auto at = site.find(from);
      if (at == std::string::npos) {
        *whyNot = path + " no longer has \"" + from + "\", which the test rewrites";
        return {};
      }
      site.replace(at, from.size(), to);
    }
    return site;
  }

  // Writes the configuration around the site and starts nginx; "" once it
  // accepts connections on port, else why not.
  std::string Start(const std::string& site, int port) {
    if (::access(binary(), X_OK) != 0) return "nginx not found (install nginx)";
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-nginx-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return "cannot make a temporary directory";
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/temp");
    {
      std::ofstream conf(dir_ + "/nginx.conf");
      // As root, the workers would run as a user that cannot read the
      // private temporary directory.
      if (::geteuid() == 0) conf << "user root;\n";
      conf << "worker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log warn;\n"
           << "events { worker_connections 1024; }\nhttp {\n"
           << "  default_type application/octet-stream;\n"
           << "  client_body_temp_path " << dir_ << "/temp/body;\n  proxy_temp_path " << dir_ << "/temp/proxy;\n"
           << "  fastcgi_temp_path " << dir_ << "/temp/fastcgi;\n  uwsgi_temp_path " << dir_ << "/temp/uwsgi;\n"
           << "  scgi_temp_path " << dir_ << "/temp/scgi;\n"
           << site << "\n}\n";
    }
    // Built before the fork, after which the child makes only system calls
    // (another thread of this process may hold the allocator's lock).
    const std::string logPath = dir_ + "/stderr.log";
    const std::string prefix = dir_ + "/", conf = dir_ + "/nginx.conf", errors = dir_ + "/error.log";
    std::vector<std::string> argv{binary(), "-p", prefix, "-e", errors, "-c", conf, "-g", "daemon off;"};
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
      if (accepts(port)) return "";
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "nginx ended at start-up: " + tail(dir_ + "/stderr.log") + tail(dir_ + "/error.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "nginx did not accept connections within 10 seconds";
  }

  // SIGQUIT lets the worker finish what it is doing; SIGKILL after 5 s.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::string& Dir() const { return dir_; }

 private:
  static const char* binary() { return "/usr/sbin/nginx"; }

  static bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  static std::string tail(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace qm_test
