// The floor of a relay across instances through Redis: the hops and the
// broker of our instances, at a byte forwarder's cost at the ends. Two of
// these run, sides "a" and "b", each on one epoll loop with two connections
// to Redis (one publishing with replies off, one subscribed). The i-th
// client accepted by side a is paired with the i-th accepted by side b: what
// one sends is published as it was read, on the other side's channel for
// that index, and what a side hears on its own channel goes to its client.
// No WebSocket, no JSON, no rooms, no membership.
//
// With --loops N above 1 a side is laid out as an instance of ours is, at
// a forwarder's cost per step: N epoll loops, the clients dealt to them in
// turn, each loop reading its clients and publishing what they send; one
// thread reading the subscription and writing to the clients. It is the
// floor of the same topology at our thread count, where every loop is woken
// for the few clients it holds.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

int listenForFloor(int ep, unsigned short port, const char* who);  // floor_forwarder.cpp

namespace {

struct Peer {
  int fd = -1;
  std::string pending;  // bytes the kernel has not taken yet
};

int epfd = -1;
char mine = 'a', theirs = 'b';
Peer pub, sub;
std::string subIn;  // what the subscribed connection brought, not yet parsed
std::vector<std::unique_ptr<Peer>> clients;  // by accept order

void watch(Peer& p, bool read, int op = EPOLL_CTL_MOD) {
  epoll_event ev{};
  ev.events = (read ? EPOLLIN : 0u) | (p.pending.empty() ? 0u : EPOLLOUT);
  ev.data.ptr = &p;
  epoll_ctl(epfd, op, p.fd, &ev);
}

// Sends what p has waiting, then `more`; keeps what the kernel does not take.
void send(Peer& p, std::string_view more, bool readSide) {
  const bool wasEmpty = p.pending.empty();
  if (wasEmpty && !more.empty()) {
    const ssize_t n = ::send(p.fd, more.data(), more.size(), MSG_NOSIGNAL);
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    more.remove_prefix(sent);
  }
  p.pending.append(more);
  while (!p.pending.empty()) {
    const ssize_t n = ::send(p.fd, p.pending.data(), p.pending.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    p.pending.erase(0, static_cast<std::size_t>(n));
  }
  if (wasEmpty != p.pending.empty()) watch(p, readSide);
}

std::string command(std::initializer_list<std::string_view> args) {
  std::string out(1, '*');
  out += std::to_string(args.size());
  out += "\r\n";
  for (std::string_view a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

std::string channel(char side, std::size_t index) {
  std::string out = "floor:";
  out += side;
  out += ':';
  out += std::to_string(index);
  return out;
}

// One element of a push at pos: a bulk string or an integer, as its bytes;
// false when it has not fully arrived.
bool element(std::string_view s, std::size_t& pos, std::string_view& out) {
  const auto eol = s.find("\r\n", pos);
  if (eol == std::string_view::npos) return false;
  if (s[pos] == ':') {
    out = s.substr(pos + 1, eol - pos - 1);
    pos = eol + 2;
    return true;
  }
  std::size_t len = 0;
  std::from_chars(s.data() + pos + 1, s.data() + eol, len);
  if (s.size() < eol + 2 + len + 2) return false;
  out = s.substr(eol + 2, len);
  pos = eol + 2 + len + 2;
  return true;
}

// Hands every whole message push at the start of in to deliver(index, payload),
// index being the client's number in the channel's name, and takes them off.
template <class Deliver>
void takeMessages(std::string& in, Deliver deliver) {
  std::size_t pos = 0;
  const std::string_view s(in);
  for (;;) {
    std::size_t p = pos;
    const auto eol = s.find("\r\n", p);
    if (eol == std::string_view::npos || s[p] != '*') break;
    std::size_t n = 0;
    std::from_chars(s.data() + p + 1, s.data() + eol, n);
    p = eol + 2;
    std::string_view parts[3];
    bool whole = n == 3;
    for (std::size_t i = 0; whole && i < 3; ++i) whole = element(s, p, parts[i]);
    if (!whole) break;
    pos = p;
    if (parts[0] != "message") continue;
    std::size_t index = 0;
    const auto colon = parts[1].rfind(':');
    std::from_chars(parts[1].data() + colon + 1, parts[1].data() + parts[1].size(), index);
    deliver(index, parts[2]);
  }
  in.erase(0, pos);
}

void onPushes() {
  takeMessages(subIn, [](std::size_t index, std::string_view payload) {
    if (index < clients.size()) send(*clients[index], payload, true);
  });
}

int dialRedis(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

int runRedisFloor(unsigned short port, const char* redisPath, char side) {
  signal(SIGPIPE, SIG_IGN);
  mine = side;
  theirs = side == 'a' ? 'b' : 'a';
  epfd = epoll_create1(EPOLL_CLOEXEC);
  pub.fd = dialRedis(redisPath);
  sub.fd = dialRedis(redisPath);
  if (pub.fd < 0 || sub.fd < 0) {
    std::perror("redis floor: connect to Redis");
    return 1;
  }
  watch(pub, false, EPOLL_CTL_ADD);
  watch(sub, true, EPOLL_CTL_ADD);
  send(pub, command({"CLIENT", "REPLY", "OFF"}), false);

  const int lfd = listenForFloor(epfd, port, "redis floor");
  if (lfd < 0) return 1;

  epoll_event events[256];
  char buf[65536];
  for (;;) {
    const int n = epoll_wait(epfd, events, 256, -1);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<Peer*>(events[i].data.ptr);
      if (!p) {
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        clients.push_back(std::make_unique<Peer>());
        clients.back()->fd = fd;
        watch(*clients.back(), true, EPOLL_CTL_ADD);
        send(sub, command({"SUBSCRIBE", channel(mine, clients.size() - 1)}), true);
        continue;
      }
      if (events[i].events & EPOLLOUT) send(*p, {}, p != &pub);
      if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      const ssize_t got = read(p->fd, buf, sizeof buf);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          if (p == &sub || p == &pub) return 1;  // Redis went away
          epoll_ctl(epfd, EPOLL_CTL_DEL, p->fd, nullptr);
        }
        continue;
      }
      if (p == &sub) {
        subIn.append(buf, static_cast<std::size_t>(got));
        onPushes();
        continue;
      }
      std::size_t index = 0;
      while (clients[index].get() != p) ++index;
      send(pub, command({"PUBLISH", channel(theirs, index), std::string_view(buf, static_cast<std::size_t>(got))}),
           false);
    }
  }
}

namespace {

// Sends all of bytes on a non-blocking socket, waiting for room when the
// kernel takes less: the threaded side keeps no queues.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

constexpr std::size_t kMaxClients = 4096;

}  // namespace

int runRedisFloorLoops(unsigned short port, const char* redisPath, char side, int loops) {
  signal(SIGPIPE, SIG_IGN);
  const char peerSide = side == 'a' ? 'b' : 'a';
  const int pubFd = dialRedis(redisPath), subFd = dialRedis(redisPath);
  if (pubFd < 0 || subFd < 0) {
    std::perror("redis floor: connect to Redis");
    return 1;
  }
  std::mutex pubMu, subMu;
  sendAll(pubFd, command({"CLIENT", "REPLY", "OFF"}));
  static std::atomic<int> clientFds[kMaxClients];
  for (auto& fd : clientFds) fd = -1;
  std::atomic<std::size_t> accepted{0};

  // The subscription's reader: what is heard on a client's channel goes to it.
  std::thread reader([&] {
    std::string in;
    char buf[65536];
    for (;;) {
      const ssize_t got = ::read(subFd, buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) std::_Exit(1);  // Redis went away
      if (got < 0) {
        pollfd p{subFd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      in.append(buf, static_cast<std::size_t>(got));
      takeMessages(in, [](std::size_t index, std::string_view payload) {
        if (index < kMaxClients && clientFds[index] >= 0) sendAll(clientFds[index], payload);
      });
    }
  });
  reader.detach();

  // The loops: each reads the clients dealt to it and publishes what they send.
  std::vector<int> loopFds;
  for (int i = 0; i < loops; ++i) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    loopFds.push_back(ep);
    std::thread([ep, peerSide, pubFd, &pubMu] {
      epoll_event events[256];
      char buf[65536];
      for (;;) {
        const int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
          const std::size_t index = events[i].data.u64;
          const int fd = clientFds[index];
          const ssize_t got = ::read(fd, buf, sizeof buf);
          if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            continue;
          }
          const std::string cmd =
              command({"PUBLISH", channel(peerSide, index), std::string_view(buf, static_cast<std::size_t>(got))});
          std::lock_guard lock(pubMu);
          sendAll(pubFd, cmd);
        }
      }
    }).detach();
  }

  const int acceptEp = epoll_create1(EPOLL_CLOEXEC);
  const int lfd = listenForFloor(acceptEp, port, "redis floor");
  if (lfd < 0) return 1;
  for (;;) {
    epoll_event ev;
    if (epoll_wait(acceptEp, &ev, 1, -1) <= 0) continue;
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::size_t index = accepted++;
    if (index >= kMaxClients) {
      ::close(fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clientFds[index] = fd;
    {
      std::lock_guard lock(subMu);
      sendAll(subFd, command({"SUBSCRIBE", channel(side, index)}));
    }
    epoll_event cev{};
    cev.events = EPOLLIN;
    cev.data.u64 = index;
    epoll_ctl(loopFds[index % loopFds.size()], EPOLL_CTL_ADD, fd, &cev);
  }
}
