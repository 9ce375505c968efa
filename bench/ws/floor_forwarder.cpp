// The floor for the relay figures: a forwarder that passes bytes between
// fixed pairs of connections (the first and second accepted, the third and
// fourth, ...) on one epoll loop, with no WebSocket, no JSON and no rooms.
// What it costs per message and how fast a round trip through it is are what
// this machine allows for a relay at all. Level-triggered, so a socket is
// registered once and never re-armed; one read and one write per arrival.
//
// With an upstream port, every accepted connection is instead paired with a
// connection of its own to the upstream forwarder: two such forwarders in
// front of a pairing one make the floor of a relay between two instances
// through a broker (client -> instance -> broker -> instance -> client).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// A non-blocking listener on the loopback port, watched by epoll instance ep
// with a null tag, and "listening" printed for run.sh; -1 when it cannot
// listen (said on stderr). Shared with the floor through Redis.
int listenForFloor(int ep, unsigned short port, const char* who);

namespace {

struct Conn {
  int fd = -1;
  Conn* peer = nullptr;
  std::string pending;  // bytes for this connection the kernel has not taken yet
  bool reading = true;  // false while the peer has pending bytes (backpressure)
  bool dead = false;     // closed; freed after the current batch of events
};

int epfd = -1;
unsigned short upstream = 0;  // 0: pair accepted connections with each other
// Re-arm a connection's readiness after every read, as an event loop on
// Asio's epoll reactor must: its readiness wait costs an epoll_ctl each time
// (and its read, the alternative, a second read that finds nothing).
bool rearm = false;
Conn* unpaired = nullptr;
std::unordered_map<int, std::unique_ptr<Conn>> conns;
std::vector<std::unique_ptr<Conn>> closed;

void watch(Conn& c) {
  epoll_event ev{};
  ev.events = (c.reading ? EPOLLIN : 0u) | (c.pending.empty() ? 0u : EPOLLOUT);
  ev.data.ptr = &c;
  epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
}

void drop(Conn* c) {
  for (Conn* x : {c, c->peer}) {
    if (!x || x->dead) continue;
    if (unpaired == x) unpaired = nullptr;
    x->dead = true;
    epoll_ctl(epfd, EPOLL_CTL_DEL, x->fd, nullptr);
    close(x->fd);
    auto it = conns.find(x->fd);
    closed.push_back(std::move(it->second));
    conns.erase(it);
  }
}

// Sends what `to` has waiting; false when the connection failed.
bool flush(Conn& to) {
  while (!to.pending.empty()) {
    const ssize_t n = send(to.fd, to.pending.data(), to.pending.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    to.pending.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void onReadable(Conn& c) {
  char buf[65536];
  const ssize_t n = read(c.fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return drop(&c);
  if (rearm) watch(c);
  if (n < 0 || !c.peer) {
    if (n > 0) c.pending.append(buf, static_cast<std::size_t>(n));  // held until the peer arrives (not expected)
    return;
  }
  Conn& to = *c.peer;
  std::size_t sent = 0;
  if (to.pending.empty()) {
    const ssize_t w = send(to.fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EINTR) return drop(&c);
    sent = w > 0 ? static_cast<std::size_t>(w) : 0;
  }
  if (sent < static_cast<std::size_t>(n)) {
    to.pending.append(buf + sent, static_cast<std::size_t>(n) - sent);
    c.reading = false;
    watch(c);
    watch(to);
  }
}

void onWritable(Conn& c) {
  if (!flush(c)) return drop(&c);
  if (c.pending.empty()) {
    watch(c);
    if (c.peer && !c.peer->reading) {
      c.peer->reading = true;
      watch(*c.peer);
    }
  }
}

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

Conn* adopt(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto owned = std::make_unique<Conn>();
  Conn* c = owned.get();
  c->fd = fd;
  conns[fd] = std::move(owned);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  return c;
}

// A connection to the upstream forwarder, connected before it is made
// non-blocking: set-up only, on loopback.
int dialUpstream() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(upstream);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void onAccept(int lfd) {
  const int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  Conn* c = adopt(fd);
  if (upstream != 0) {
    const int up = dialUpstream();
    if (up < 0) return drop(c);
    unpaired = adopt(up);
  }
  if (!unpaired) {
    unpaired = c;
    return;
  }
  Conn* first = std::exchange(unpaired, nullptr);
  first->peer = c;
  c->peer = first;
  // Whatever the first sent before its peer arrived goes out now.
  c->pending.swap(first->pending);
  if (!flush(*c)) return drop(c);
  watch(*c);
}

}  // namespace

int listenForFloor(int ep, unsigned short port, const char* who) {
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  if (bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 1024) != 0) {
    std::fprintf(stderr, "%s: bind/listen: %s\n", who, std::strerror(errno));
    return -1;
  }
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;  // the listener
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  std::printf("listening\n");
  std::fflush(stdout);
  return lfd;
}

int runFloorForwarder(unsigned short port, unsigned short upstreamPort, bool rearmEachRead) {
  signal(SIGPIPE, SIG_IGN);
  upstream = upstreamPort;
  rearm = rearmEachRead;
  epfd = epoll_create1(EPOLL_CLOEXEC);
  const int lfd = listenForFloor(epfd, port, "floor forwarder");
  if (lfd < 0) return 1;
  epoll_event events[256];
  for (;;) {
    const int n = epoll_wait(epfd, events, 256, -1);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      if (!c) {
        onAccept(lfd);
        continue;
      }
      if (c->dead) continue;  // dropped earlier in this batch
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        drop(c);
        continue;
      }
      if (events[i].events & EPOLLOUT) onWritable(*c);
      if (!c->dead && (events[i].events & EPOLLIN)) onReadable(*c);
    }
    closed.clear();
  }
}
