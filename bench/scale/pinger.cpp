// GET /ping on every instance, one request at a time on a keep-alive
// connection per instance, a new one --interval-ms after the last answer.
//
//   bench_scale pinger --ports P1[,P2...] [--interval-ms 10] [--seconds 3600]
//
// "window LABEL" prints the latencies since the previous window (p50, p99
// and max over all instances, and p99 per instance); a request still
// unanswered then counts with the time it has waited so far, so a stall
// shows in the window where it happens. "exit" ends.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "../common/bench_setup.hpp"
#include "args.hpp"

namespace scale {

namespace {

// A request unanswered this long counts as failed and its connection is replaced.
constexpr auto kGiveUp = std::chrono::seconds(10);

// Each connection cycles between sendNext(), onEvents() and a timer. inFlight_ is true from the
// moment a request is queued until its answer, failure or give-up, and sentAt_ means something
// only while it is.
class PingConn : public Watcher {
 public:
  PingConn(Loop& loop, unsigned short port, Clock::duration interval) : loop_(loop), port_(port), interval_(interval) {}
  ~PingConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void begin() { connectAndSend(); }

  // Samples since the last call, with the wait of a request in flight.
  std::vector<uint32_t> take(uint64_t* failed) {
    // The swap empties samples_, so the next window starts from nothing. A waiting request stays
    // in flight after its wait is added, so one that stalls across two windows shows up in both.
    std::vector<uint32_t> out;
    out.swap(samples_);
    if (inFlight_) out.push_back(micros(Clock::now() - sentAt_));
    *failed = failed_;
    failed_ = 0;
    return out;
  }

 private:
  static uint32_t micros(Clock::duration d) {
    // Microseconds in 32 bits reach about 71 minutes; kGiveUp is 10,000,000 of them.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }

  // Serves the first connection and each reconnect. The result of connect() is not looked at: a
  // refused connection comes out as an error of send or recv in onEvents().
  void connectAndSend() {
    if (fd_ >= 0) {
      loop_.remove(fd_);
      ::close(fd_);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in to = loopback(port_);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    loop_.add(fd_, EPOLLIN | EPOLLOUT, this);
    in_.clear();
    out_ = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
    // Taken before the socket is writable, so the first sample on a new connection includes what
    // is left of the handshake.
    sentAt_ = Clock::now();
    inFlight_ = true;
    armGiveUp();
  }

  void sendNext() {
    out_ = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
    sentAt_ = Clock::now();
    inFlight_ = true;
    loop_.modify(fd_, EPOLLIN | EPOLLOUT, this);
    armGiveUp();
  }

  void armGiveUp() {
    // Timers are not cancelled, so each one remembers its request's number. If request 7 was
    // answered and 8 is waiting, the timer of 7 finds requests_ at 8 and does nothing.
    const uint64_t request = ++requests_;
    loop_.after(kGiveUp, [this, request] {
      if (!inFlight_ || requests_ != request) return;
      ++failed_;
      // A give-up adds both a failure and a sample of the time waited, whereas fail() adds a
      // failure alone.
      samples_.push_back(micros(Clock::now() - sentAt_));
      inFlight_ = false;
      connectAndSend();
    });
  }

  void fail() {
    ++failed_;
    inFlight_ = false;
    loop_.remove(fd_);
    ::close(fd_);
    // Keeps connectAndSend() from removing and closing the same descriptor again after the pause.
    fd_ = -1;
    loop_.after(interval_, [this] { connectAndSend(); });
  }

  void onEvents(uint32_t events) override {
    if (events & EPOLLOUT) {
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      // With EAGAIN or ENOTCONN the request stays whole in out_ and is tried again at the next
      // EPOLLOUT.
      if (n < 0 && errno != EAGAIN && errno != ENOTCONN) return fail();
      if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
      if (out_.empty()) loop_.modify(fd_, EPOLLIN, this);
    }
    // Errors and hang-ups go on to recv, which returns the error or end of stream that leads to
    // fail().
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return fail();
    in_.append(buf, static_cast<std::size_t>(n));
    const auto head = in_.find("\r\n\r\n");
    if (head == std::string::npos) return;
    const auto cl = in_.find("Content-Length: ");
    // The 16 is the length of "Content-Length: ". A header that is missing, or found only past the
    // head, counts as an empty body. With the head ending at 80 and a length of 2, the answer is
    // complete at 80 + 4 + 2 = 86 bytes.
    const std::size_t len = cl == std::string::npos || cl > head ? 0 : std::stoul(in_.substr(cl + 16));
    if (in_.size() < head + 4 + len) return;
    in_.erase(0, head + 4 + len);
    samples_.push_back(micros(Clock::now() - sentAt_));
    inFlight_ = false;
    // The pause runs from the answer, not from the send, so a slow answer delays the next request
    // instead of overlapping it.
    loop_.after(interval_, [this] { sendNext(); });
  }

  Loop& loop_;
  const unsigned short port_;
  const Clock::duration interval_;
  int fd_ = -1;
  std::string out_, in_;
  bool inFlight_ = false;
  Clock::time_point sentAt_{};
  uint64_t requests_ = 0, failed_ = 0;
  std::vector<uint32_t> samples_;
};

}  // namespace

int runPinger(const Args& args) {
  Loop loop;
  const auto ports = args.ports("--ports");
  const auto interval = std::chrono::milliseconds(args.num("--interval-ms", 10));
  // The loop keeps raw pointers to the connections, and unique_ptr keeps their addresses fixed
  // while the vector grows. Declared after the loop, they are also destroyed before it.
  std::vector<std::unique_ptr<PingConn>> conns;
  for (auto port : ports) {
    conns.push_back(std::make_unique<PingConn>(loop, port, interval));
    conns.back()->begin();
  }
  loop.onCommand([&](std::string_view cmd) {
    if (cmd == "exit") loop.stop();
    if (cmd.rfind("window ", 0) != 0) return;
    // "window " is 7 characters, so "window idle" gives keys such as idle_ping_p99_ms_1, numbered
    // from 1 in the order of --ports.
    const std::string label(cmd.substr(7));
    std::vector<uint32_t> all;
    uint64_t failedAll = 0;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      uint64_t failed = 0;
      auto one = conns[i]->take(&failed);
      failedAll += failed;
      all.insert(all.end(), one.begin(), one.end());
      say((label + "_ping_p99_ms_" + std::to_string(i + 1)).c_str(), benchsetup::percentileMs(one, 0.99), 3);
    }
    say((label + "_ping_count").c_str(), static_cast<double>(all.size()));
    say((label + "_ping_failed").c_str(), static_cast<double>(failedAll));
    say((label + "_ping_p50_ms").c_str(), benchsetup::percentileMs(all, 0.50), 3);
    say((label + "_ping_p99_ms").c_str(), benchsetup::percentileMs(all, 0.99), 3);
    say((label + "_ping_max_ms").c_str(), benchsetup::percentileMs(all, 1.0), 3);
    // Printed last, so a reader that sees it has the whole window.
    say((label + "_done").c_str(), 1);
  });
  say("ready", 1);
  loop.run(deadline(args));
  return 0;
}

}  // namespace scale
