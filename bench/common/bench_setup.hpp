// Set-up and process figures the WebSocket load tools share: access tokens
// minted with the server's secret, rooms made through the REST API, CPU and
// memory of a server process from /proc, and percentiles.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jwt/token_manager.hpp"

namespace benchsetup {

inline std::unique_ptr<quillmesh::jwt::TokenManager> tokenManager(const std::string& secret) {
  auto opts = quillmesh::jwt::DefaultJWTOptions();
  opts.BlacklistCleanInterval = std::chrono::nanoseconds(0);
  opts.EnableCache = false;
  auto tm = quillmesh::jwt::NewTokenManager(secret, &opts);
  if (!tm) throw std::runtime_error("token manager: " + tm.error().message);
  return std::move(*tm);
}

// User and system time of every thread of the process, in seconds.
inline double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string t; in >> t;) fields.push_back(t);
  // Fields 14 and 15 of the file; the list starts at field 3.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The p-th quantile of samples in microseconds, in milliseconds.
inline double percentileMs(std::vector<uint32_t>& micros, double p) {
  if (micros.empty()) return 0;
  std::sort(micros.begin(), micros.end());
  const std::size_t i = std::min(micros.size() - 1, static_cast<std::size_t>(p * static_cast<double>(micros.size())));
  return micros[i] / 1000.0;
}

// Creates n rooms as the holder of `token` over one keep-alive connection,
// up to `depth` requests in flight, and returns their ids.
inline std::vector<std::string> createRooms(const std::string& host, unsigned short port, const std::string& token,
                                            int n, int depth = 32) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = "POST /api/rooms/create HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::string> rooms;
  std::string buf;
  int sent = 0;
  auto fill = [&] {
    char tmp[16384];
    const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    if (got <= 0) throw std::runtime_error("room creation: connection closed");
    buf.append(tmp, static_cast<std::size_t>(got));
  };
  while (static_cast<int>(rooms.size()) < n) {
    std::string batch;
    for (; sent < n && sent - static_cast<int>(rooms.size()) < depth; ++sent) batch += req;
    for (std::size_t off = 0; off < batch.size();) {
      const ssize_t w = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("room creation: send failed");
      off += static_cast<std::size_t>(w);
    }
    while (static_cast<int>(rooms.size()) < sent) {
      std::size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) fill();
      const auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > headEnd) throw std::runtime_error("room creation: no Content-Length");
      const std::size_t len = std::stoul(buf.substr(cl + 16));
      while (buf.size() < headEnd + 4 + len) fill();
      const std::string body = buf.substr(headEnd + 4, len);
      buf.erase(0, headEnd + 4 + len);
      const auto at = body.find("\"id\":\"");
      if (at == std::string::npos) throw std::runtime_error("room creation failed: " + body);
      rooms.push_back(body.substr(at + 6, 36));
    }
  }
  return rooms;
}

}  // namespace benchsetup
