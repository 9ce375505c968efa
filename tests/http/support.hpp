#pragma once
// Test helpers: run a request through an engine without a server, and a
// blocking loopback client that reads raw answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/strings.hpp"
#include "http/context.hpp"
#include "http/engine.hpp"

namespace quillmesh::http::testing {

inline Request makeRequest(std::string method, std::string path, std::string rawQuery = {},
                           std::vector<Header> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  r.headers = std::move(headers);
  r.peerIP = "10.0.0.2";
  return r;
}

// Runs the awaitable to completion on a private io_context; rethrows what escaped.
inline void runSync(boost::asio::awaitable<void> a) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Serves one request through the engine; `inspect` sees the finished context.
inline void serveOnce(const Engine& engine, Request req, const std::function<void(Context&)>& inspect) {
  Context ctx(req, nullptr);
  runSync(engine.serve(ctx));
  inspect(ctx);
}

struct RawResponse {
  std::string statusLine;
  std::vector<Header> headers;
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& h : headers)
      if (base::iequals(h.name, name)) return &h.value;
    return nullptr;
  }
};

class Client {
 public:
  explicit Client(unsigned short port, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{};
    tv.tv_sec = timeout.count();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer; nullopt when the connection ends (or times out) first.
  // headOnly: the answer to a HEAD request, which has no body.
  std::optional<RawResponse> readResponse(bool headOnly = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    RawResponse r;
    std::string_view head(buf_.data(), end);
    auto eol = head.find("\r\n");
    r.statusLine = std::string(head.substr(0, eol));
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const auto colon = line.find(':');
      r.headers.push_back({std::string(line.substr(0, colon)), std::string(base::trimSpace(line.substr(colon + 1)))});
    }
    buf_.erase(0, end + 4);
    if (headOnly) return r;
    if (const std::string* cl = r.header("Content-Length")) {
      const std::size_t len = std::stoul(*cl);
      while (buf_.size() < len)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else if (r.statusLine.find(" 101 ") == std::string::npos) {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Exactly n raw bytes; nullopt when the connection ends first.
  std::optional<std::string> readExactly(std::size_t n) {
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Everything until the peer closes; `closed` tells whether it did (rather
  // than the read timing out).
  std::string readUntilClose(bool* closed = nullptr) {
    bool eof = false;
    while (fill(&eof)) {
    }
    if (closed) *closed = eof;
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

 private:
  bool fill(bool* eof = nullptr) {
    char tmp[65536];
    ssize_t n;
    // A read with a timeout is not restarted after a signal, and a thread
    // that started a server on the io_uring backend gets one whenever the
    // kernel has work of that server's to finish on it.
    do n = ::recv(fd_, tmp, sizeof tmp, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (eof) *eof = n == 0 || errno == ECONNRESET;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace quillmesh::http::testing
