#pragma once
// A minimal WebSocket client for the tests, which builds and parses frames
// by hand.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "integration/app_fixture.hpp"
#include "support/ws_frames.hpp"

namespace testapp {

inline constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline const std::string kHandshakeHeaders = std::string("Connection: Upgrade\r\nUpgrade: websocket\r\n") +
                                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + kKey + "\r\n";

struct Frame {
  int b0 = 0;  // FIN, RSV bits and opcode as received
  std::string payload;
  int opcode() const { return b0 & 0x0F; }
  int closeCode() const {
    return payload.size() < 2 ? -1 : (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  }
};

inline std::string frameBytes(int b0, std::string_view payload, bool masked = true) {
  return testsupport::clientFrame(static_cast<std::uint8_t>(b0), payload, masked);
}

class WsConn {
 public:
  WsConn() = default;
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;
  ~WsConn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends the handshake; returns the raw HTTP answer head (and keeps what follows).
  std::string open(unsigned short port, const std::string& target, const std::string& headers) {
    fd_ = connectTo(port);
    if (fd_ < 0) return {};
    sendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(5000)) return buf_;
    }
    const auto end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    return head;
  }

  void send(std::string_view bytes) { sendAll(fd_, bytes); }
  void text(std::string_view s) { send(frameBytes(0x81, s)); }

  // The next frame within timeoutMs; nullopt on timeout or end of stream.
  std::optional<Frame> read(int timeoutMs = 3000) {
    for (;;) {
      if (buf_.size() >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf_.data());
        std::size_t hl = 2;
        std::uint64_t n = p[1] & 0x7F;
        if (n == 126) hl = 4;
        if (n == 127) hl = 10;
        if (buf_.size() >= hl) {
          if (n == 126) n = (p[2] << 8) | p[3];
          if (n == 127) {
            n = 0;
            for (int i = 2; i < 10; ++i) n = (n << 8) | p[i];
          }
          if (buf_.size() >= hl + n) {
            Frame f{p[0], buf_.substr(hl, n)};
            buf_.erase(0, hl + n);
            return f;
          }
        }
      }
      if (!fill(timeoutMs)) return std::nullopt;
    }
  }

  // The next text message's payload, or "" when none came.
  std::string message(int timeoutMs = 3000) {
    auto f = read(timeoutMs);
    return f && f->opcode() == 1 ? f->payload : std::string();
  }

  // True when the server ended the TCP connection with nothing more to read.
  bool ended(int timeoutMs = 3000) {
    if (!buf_.empty()) return false;
    return !fill(timeoutMs) && eof_;
  }

  // Round trip through this connection's own session: everything its
  // earlier messages caused has been enqueued once the pong is back.
  std::string sync() {
    text(R"({"type":"ping","data":{"timestamp":42}})");
    return message();
  }

  const std::string& pending() const { return buf_; }

  // Keeps what the kernel buffers for us small, so that a peer that stops
  // reading leaves what it was sent waiting in the server.
  void shrinkReceiveBuffer() {
    const int size = 256 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

 private:
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace testapp
