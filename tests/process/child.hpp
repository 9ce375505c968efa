#pragma once
// Runs the built server binary as a child process with its own environment,
// collecting standard output and standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testproc {

class Child {
 public:
  Child(std::vector<std::string> args, std::map<std::string, std::string> env, const std::string& cwd) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    // Everything the child needs is built before the fork: the test process
    // has threads of its own (instances running in process), and one of
    // them may hold the allocator's lock at the moment of the fork, which
    // the child would then wait for for ever. After the fork the child
    // only makes system calls.
    std::vector<std::string> envStrings;
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(QUILLMESH_BINARY));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(QUILLMESH_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(outFd_);
    close(errFd_);
  }

  void signal(int sig) { kill(pid_, sig); }

  // Waits until stderr contains text; false on timeout or exit.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      drain();
      // All text collected so far is searched on each round, so a line that arrived earlier
      // matches at once, and one split over two reads is still found.
      if (err_.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Exit status, or -1 when it does not end in time (then it is killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // Reading while waiting keeps the pipes from filling up, which would block the child in a
      // write and stop it from ever exiting.
      drain();
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // The pipes still hold what the child wrote between the last drain and its exit.
        drain();
        // Death by a signal is mapped as shells do it: SIGTERM, number 15, gives 143, which cannot
        // pass for a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  const std::string& err() {
    drain();
    return err_;
  }
  const std::string& out() {
    drain();
    return out_;
  }

 private:
  void drain() {
    char buf[4096];
    // Each pipe is read until it is empty, where read gives -1, or closed, where it gives 0. Both
    // end the inner loop.
    for (auto [fd, dst] : {std::pair{outFd_, &out_}, std::pair{errFd_, &err_}}) {
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) dst->append(buf, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

// A loopback port that is free right now.
inline int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which asks the system to choose a free one; getsockname
  // then tells which.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // Released before returning, because the child could not bind a port that is still held here.
  close(s);
  return ntohs(a.sin_port);
}

// One HTTP/1.0 request to 127.0.0.1:port; the whole answer, or "" on failure.
inline std::string httpRequest(int port, const std::string& method, const std::string& path,
                               const std::string& body = "", const std::string& headers = "") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = method + " " + path + " HTTP/1.0\r\nHost: x\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return answer;
}

}  // namespace testproc
