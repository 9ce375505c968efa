#pragma once
// A TCP proxy of the test's own that can be told to misbehave, for putting
// network faults between the server and Redis or PostgreSQL. It listens on
// 127.0.0.1 (a port of the kernel's choosing) and forwards every accepted
// connection to one target, a Unix socket path or a host:port, over one
// connection of its own per client. One thread of its own runs every socket
// with poll().
//
//   pause()      forwarding stops both ways; bytes wait (in our buffers and
//                the kernel's), connections stay open; new connections are
//                accepted and reach the target only after resume().
//   blackhole()  like pause(), but whatever arrives meanwhile, and whatever
//                was still buffered, is read and thrown away: a silent
//                partition. The target is never told; connections accepted
//                meanwhile reach it only after resume().
//   cut()        every open connection is closed, with a reset (SO_LINGER 0)
//                on the TCP sides; the proxy keeps listening, in the mode it
//                was in.
//   resume()     forwarding again; a connection one of whose ends went away
//                meanwhile is closed now.
//
// Every method may be called from any thread; pause, blackhole, cut and
// resume return once the proxy's thread has acted on them, so a test knows
// that nothing is forwarded after pause() returns. The destructor stops the
// thread and closes everything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm_test {

class FaultProxy {
 public:
  struct Target {
    std::string unixPath;  // set: a Unix socket; otherwise host and port
    std::string host;
    unsigned short port = 0;
  };
  static Target unixSocket(std::string path) { return Target{std::move(path), {}, 0}; }
  static Target tcp(std::string host, unsigned short port) { return Target{{}, std::move(host), port}; }

  explicit FaultProxy(Target target) : target_(std::move(target)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || wake_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      const std::string why = std::strerror(errno);
      closeQuietly(listener_);
      closeQuietly(wake_);
      throw std::runtime_error("fault proxy: cannot listen on 127.0.0.1: " + why);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  ~FaultProxy() {
    order(Order::stop);
    thread_.join();
    for (auto& l : links_) closeLink(*l, false);
    closeQuietly(listener_);
    closeQuietly(wake_);
  }

  unsigned short port() const { return port_; }
  // Client connections open now (forwarded or waiting to be).
  std::size_t connections() const { return open_.load(); }

  void pause() { order(Order::pause); }
  void blackhole() { order(Order::blackhole); }
  void cut() { order(Order::cut); }
  void resume() { order(Order::resume); }

 private:
  enum class Mode { forward, paused, blackholed };
  enum class Order { pause, blackhole, cut, resume, stop };

  // What one direction may hold before we stop reading its source.
  static constexpr std::size_t kBufferLimit = std::size_t{1} << 20;

  struct Link {
    int client = -1;
    int upstream = -1;  // -1 until it reaches the target
    std::string toUpstream, toClient;
    bool clientGone = false, upstreamGone = false;  // read their end, or failed
  };

  static void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // A close that the peer sees as a reset rather than an orderly end; on a
  // Unix socket it is a plain close.
  static void resetAndClose(int& fd) {
    if (fd < 0) return;
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    closeQuietly(fd);
  }

  void closeLink(Link& l, bool reset) {
    if (l.client >= 0) open_.fetch_sub(1);
    if (reset) {
      resetAndClose(l.client);
      resetAndClose(l.upstream);
    } else {
      closeQuietly(l.client);
      closeQuietly(l.upstream);
    }
  }

  // Blocks until the proxy's thread has carried the order out.
  void order(Order o) {
    std::unique_lock lock(mu_);
    orders_.push_back(o);
    const std::uint64_t mine = ++ordered_;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    done_.wait(lock, [&] { return carriedOut_ >= mine; });
  }

  // A blocking connect: the targets are local and answer at once (or refuse).
  int connectTarget() const {
    if (!target_.unixPath.empty()) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, target_.unixPath.c_str(), sizeof a.sun_path - 1);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return nonBlocking(fd);
      if (fd >= 0) ::close(fd);
      return -1;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target_.port);
    if (::getaddrinfo(target_.host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) closeQuietly(fd);
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return nonBlocking(fd);
    }
    return -1;
  }

  static int nonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  // Reads what fd has into buf (or nowhere, when discard). False once fd has
  // ended or failed.
  static bool drain(int fd, std::string* buf) {
    char chunk[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        if (buf) buf->append(chunk, static_cast<std::size_t>(n));
        if (buf && buf->size() >= kBufferLimit) return true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // Writes what it can of buf to fd. False when fd has failed.
  static bool flush(int fd, std::string& buf) {
    while (!buf.empty()) {
      const ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n > 0) {
        buf.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  // Gives the target to every link still waiting for it; one the target
  // refuses is closed.
  void reachTarget(Link& l) {
    if (l.upstream >= 0 || l.clientGone) return;
    l.upstream = connectTarget();
    if (l.upstream < 0) l.clientGone = l.upstreamGone = true;
  }

  void carryOut(Order o) {
    switch (o) {
      case Order::pause:
        mode_ = Mode::paused;
        break;
      case Order::blackhole:
        mode_ = Mode::blackholed;
        for (auto& l : links_) {
          l->toUpstream.clear();
          l->toClient.clear();
        }
        break;
      case Order::cut:
        for (auto& l : links_) closeLink(*l, true);
        links_.clear();
        break;
      case Order::resume:
        mode_ = Mode::forward;
        for (auto& l : links_) {
          // A partition that outlived one end: the other end learns it now.
          if (l->clientGone || l->upstreamGone) {
            l->clientGone = l->upstreamGone = true;
            l->toUpstream.clear();
            l->toClient.clear();
          }
          reachTarget(*l);
        }
        break;
      case Order::stop:
        stopping_ = true;
        break;
    }
  }

  void takeOrders() {
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    std::lock_guard lock(mu_);
    for (const Order o : orders_) carryOut(o);
    orders_.clear();
    carriedOut_ = ordered_;
    done_.notify_all();
  }

  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto l = std::make_unique<Link>();
      l->client = fd;
      open_.fetch_add(1);
      if (mode_ == Mode::forward) reachTarget(*l);
      links_.push_back(std::move(l));
    }
  }

  // One side of a link, after poll() said revents of its socket fd: `to`
  // takes what it sends the other side, `pending` holds what waits to be
  // written to it, `gone` is set once it has ended.
  void serve(int fd, short revents, std::string& to, std::string& pending, bool& gone) {
    if (fd < 0 || gone) return;
    if (mode_ == Mode::blackholed) {
      if (revents & (POLLIN | POLLHUP | POLLERR)) gone = !drain(fd, nullptr);
      return;
    }
    if (mode_ == Mode::paused) {
      // Nothing is read or written, but an end reported unasked (a reset, a
      // closed Unix peer) would be reported again at once: that side is over.
      if (revents & (POLLERR | POLLHUP)) gone = true;
      return;
    }
    if ((revents & POLLOUT) && !flush(fd, pending)) gone = true;
    if (!gone && (revents & (POLLIN | POLLHUP | POLLERR))) gone = !drain(fd, &to);
  }

  void run() {
    std::vector<pollfd> fds;
    while (!stopping_) {
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      fds.push_back({listener_, POLLIN, 0});
      for (const auto& l : links_) {
        const bool forwarding = mode_ == Mode::forward && l->upstream >= 0;
        const bool reading = mode_ == Mode::blackholed || forwarding;
        short c = 0, u = 0;
        if (reading && l->toUpstream.size() < kBufferLimit) c |= POLLIN;
        if (reading && l->toClient.size() < kBufferLimit) u |= POLLIN;
        if (forwarding && !l->toClient.empty()) c |= POLLOUT;
        if (forwarding && !l->toUpstream.empty()) u |= POLLOUT;
        // A side that has ended is not polled again (it would report so for ever).
        fds.push_back({l->clientGone ? -1 : l->client, c, 0});
        fds.push_back({l->upstreamGone ? -1 : l->upstream, u, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) takeOrders();
      if (stopping_) break;
      for (std::size_t i = 0; i < links_.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
        Link& l = *links_[i];
        serve(l.client, fds[2 + 2 * i].revents, l.toUpstream, l.toClient, l.clientGone);
        serve(l.upstream, fds[3 + 2 * i].revents, l.toClient, l.toUpstream, l.upstreamGone);
      }
      endFinishedLinks();
      if (fds[1].revents) acceptAll();
    }
  }

  // While forwarding, an end on one side is passed on once what it sent
  // has been written: the link closes. While paused or blackholed the other
  // side is told nothing until resume().
  void endFinishedLinks() {
    if (mode_ != Mode::forward) return;
    for (auto it = links_.begin(); it != links_.end();) {
      Link& l = **it;
      if (l.clientGone && l.upstream >= 0 && !l.upstreamGone) (void)flush(l.upstream, l.toUpstream);
      if (l.upstreamGone && !l.clientGone) (void)flush(l.client, l.toClient);
      if (l.clientGone || l.upstreamGone) {
        closeLink(l, false);
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const Target target_;
  int listener_ = -1;
  int wake_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> open_{0};

  // Orders from other threads, and how far the proxy's thread has got.
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Order> orders_;
  std::uint64_t ordered_ = 0, carriedOut_ = 0;

  // The proxy's thread only.
  Mode mode_ = Mode::forward;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace qm_test
