// The floor for the idle members' CPU: the least a server can spend on a
// joined member that pings now and then. It answers the upgrade with a fixed
// 101, a join with an announcement naming the member (read from the token's
// "sub", unchecked), and each ping with a pong carrying the ping's data. No
// rooms, no validation, no queue: per ping one wake-up, one read and one
// write. Level-triggered epoll, each socket registered once, on as many
// threads as the server has event loops; the first also accepts and deals
// connections out in turn.
//
//   bench_scale pongs --port P [--threads 2] [--seconds 3600]
//
// Prints "listening 1" once it accepts; ends after --seconds or on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/ws_wire.hpp"
#include "args.hpp"
#include "base/base64.hpp"

namespace scale {

namespace {

struct Conn {
  int fd = -1;
  bool open = false;  // upgraded
  std::string user;
  std::string in;
  std::string out;  // what the kernel has not taken yet
};

constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

std::string serverFrame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  }
  f.append(payload);
  return f;
}

// The "sub" of the access_token in the request line, or "".
std::string userOf(std::string_view head) {
  auto at = head.find("access_token=");
  if (at == std::string_view::npos) return {};
  at += 13;
  const auto end = head.find_first_of(" &", at);
  const std::string_view token = head.substr(at, end - at);
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return {};
  const auto claims = quillmesh::base::base64Decode(token.substr(dot + 1, token.find('.', dot + 1) - dot - 1),
                                                   quillmesh::base::Base64Alphabet::URL);
  if (!claims) return {};
  auto s = claims->find(R"("sub":")");
  if (s == std::string::npos) return {};
  s += 7;
  return claims->substr(s, claims->find('"', s) - s);
}

class Shard {
 public:
  Shard() : ep_(epoll_create1(EPOLL_CLOEXEC)) {}

  // Any thread: from now on this shard's thread serves fd.
  void adopt(int fd) {
    auto* c = new Conn{};
    c->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  void watchListener(int lfd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(ep_, EPOLL_CTL_ADD, lfd, &ev);
    lfd_ = lfd;
  }

  void run(std::vector<Shard>& all, const std::atomic<bool>& stop) {
    epoll_event evs[256];
    std::size_t next = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(ep_, evs, 256, 1000);
      for (int i = 0; i < n; ++i) {
        if (!evs[i].data.ptr) {
          for (int fd; (fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            all[next++ % all.size()].adopt(fd);
          }
          continue;
        }
        auto* c = static_cast<Conn*>(evs[i].data.ptr);
        if (evs[i].events & EPOLLOUT) flush(*c);
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable(c);
      }
    }
  }

 private:
  void readable(Conn* c) {
    char buf[16384];
    const ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      close(c);
      return;
    }
    c->in.append(buf, static_cast<std::size_t>(n));
    if (!c->open) {
      const auto end = c->in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      c->user = userOf(std::string_view(c->in).substr(0, end));
      c->in.erase(0, end + 4);
      c->open = true;
      send(*c, kSwitching);
    }
    std::size_t at = 0;
    while (const auto head = benchwire::frameHead(std::string_view(c->in).substr(at))) {
      if (c->in.size() - at < head->headerLen + head->payloadLen) break;
      char* payload = c->in.data() + at + head->headerLen;
      const auto len = static_cast<std::size_t>(head->payloadLen);
      if (static_cast<unsigned char>(c->in[at + 1]) & 0x80) {
        const char* key = payload - 4;
        for (std::size_t k = 0; k < len; ++k) payload[k] = static_cast<char>(payload[k] ^ key[k & 3]);
      }
      at += head->headerLen + len;
      if (head->opcode == 0x8) {
        close(c);
        return;
      }
      if (head->opcode == 0x1) answer(*c, std::string_view(payload, len));
    }
    c->in.erase(0, at);
  }

  void answer(Conn& c, std::string_view msg) {
    if (msg.starts_with(R"({"type":"join")")) {
      send(c, serverFrame(R"({"type":"join","room_id":"","user_id":")" + c.user + R"(","data":{"participants":[]}})"));
    } else if (msg.starts_with(R"({"type":"ping")")) {
      const auto at = msg.find(R"("data":)");
      const std::string_view data = at == std::string_view::npos ? "{}" : msg.substr(at + 7, msg.size() - at - 8);
      std::string pong = R"({"type":"pong","room_id":"","user_id":")" + c.user + R"(","data":)";
      pong.append(data).push_back('}');
      send(c, serverFrame(pong));
    }
  }

  void send(Conn& c, std::string_view bytes) {
    if (c.out.empty()) {
      const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(bytes.size())) return;
      bytes.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.ptr = &c;
      epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }
    c.out.append(bytes);
  }

  void flush(Conn& c) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
    if (!c.out.empty()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void close(Conn* c) {
    ::close(c->fd);  // also leaves the epoll set
    delete c;
  }

  int ep_;
  int lfd_ = -1;
};

}  // namespace

int runPongs(const Args& args) {
  const auto port = static_cast<unsigned short>(args.num("--port", 0));
  const long threads = std::max(1L, args.num("--threads", 2));
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0) {
    std::perror("pongs: listen");
    return 1;
  }
  std::vector<Shard> shards(static_cast<std::size_t>(threads));
  shards[0].watchListener(lfd);
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  for (auto& s : shards) running.emplace_back([&] { s.run(shards, stop); });
  std::printf("listening 1\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(args.num("--seconds", 3600)));
  stop = true;
  for (auto& t : running) t.join();
  return 0;
}

}  // namespace scale
