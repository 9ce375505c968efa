/*
 * Runs the client side of a WebSocket connection on a shared epoll loop, without blocking. start()
 * queues the upgrade request and connects; onEvents() then moves the connection from connecting to
 * upgrading to open, and readFrames() hands text messages to events_. Output gathers in out_ and
 * leaves through flush(), while in_ keeps an incomplete head or frame between reads. The callbacks
 * may send or close on the same connection, so state_ is checked again after them. Since the read
 * buffer is shared, all connections of a process must be served by one thread.
 */
#include "ws_conn.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "../common/ws_wire.hpp"

namespace scale {

namespace {
// Every connection of the process reads into this one buffer; only what is
// left of an incomplete frame stays with the connection.
char readBuffer[1 << 16];
}  // namespace

WsConn::~WsConn() {
  if (fd_ >= 0) ::close(fd_);
}

// A from of 0 leaves the source address to the kernel. Failures here call events_.ended() before
// start() returns, so the owner must be ready for that callback by then.
void WsConn::start(const sockaddr_in& to, in_addr_t from, std::string upgradeRequest) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    errno_ = errno;
    state_ = State::connecting;
    end(Failure::local);
    return;
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (from != 0) {
    // The port is chosen at connect time for the whole four-tuple, so each
    // source address serves every server port without running out.
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = from;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
      errno_ = errno;
      state_ = State::connecting;
      end(Failure::local);
      return;
    }
  }
  out_ = std::move(upgradeRequest);
  state_ = State::connecting;
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    errno_ = errno;
    end(errno_ == ECONNREFUSED ? Failure::refused : Failure::connect);
    return;
  }
  // Must match the EPOLLOUT registered below: flush() changes the registration only when this flag
  // differs from what it needs.
  wantWrite_ = true;
  loop_.add(fd_, EPOLLIN | EPOLLOUT, this);
}

// Dropped without notice unless the connection is open. If out_ already holds bytes, a flush is
// waiting for EPOLLOUT, and appending keeps the frames in order. A failing flush can end the
// connection inside this call.
void WsConn::send(std::string_view payload) {
  if (state_ != State::open) return;
  const bool idle = out_.empty();
  out_ += benchwire::clientFrame(payload);
  if (idle) flush();
}

// The owner's own way out: unlike end(), it does not call events_.ended() and leaves failure_
// alone.
void WsConn::close() {
  if (state_ == State::ended || state_ == State::idle) return;
  loop_.remove(fd_);
  ::close(fd_);
  fd_ = -1;
  state_ = State::ended;
  out_.clear();
  out_.shrink_to_fit();
  in_.clear();
  in_.shrink_to_fit();
}

// The reason is kept only if the connection never opened; a later drop leaves failure_ as it was.
// The callback comes last and sees the final state, but must not destroy the connection, because
// onEvents() still reads state_ afterwards.
void WsConn::end(Failure why) {
  const bool wasOpen = state_ == State::open;
  if (fd_ >= 0) {
    loop_.remove(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  if (!wasOpen) failure_ = why;
  state_ = State::ended;
  out_.clear();
  in_.clear();
  events_.ended(*this);
}

void WsConn::onEvents(uint32_t events) {
  if (state_ == State::connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the non-blocking connect; 0 means connected, and the same
    // event then goes on to send the upgrade request.
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      errno_ = err;
      end(err == ECONNREFUSED ? Failure::refused : Failure::connect);
      return;
    }
    state_ = State::upgrading;
  }
  if (events & EPOLLOUT) onWritable();
  // The flush may have ended the connection, leaving no descriptor to read from.
  if (state_ == State::ended) return;
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) onReadable();
}

void WsConn::flush() {
  while (!out_.empty()) {
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      end(Failure::closed);
      return;
    }
    out_.erase(0, static_cast<std::size_t>(n));
  }
  const bool want = !out_.empty();
  // Calls into epoll only when the need for EPOLLOUT changes, not on each send.
  if (want != wantWrite_) {
    wantWrite_ = want;
    loop_.modify(fd_, want ? EPOLLIN | EPOLLOUT : EPOLLIN, this);
  }
  // Gives back the memory of a burst, which would otherwise stay with each connection.
  if (!want && out_.capacity() > 4096) out_.shrink_to_fit();
}

void WsConn::onWritable() {
  if (state_ == State::upgrading || state_ == State::open) flush();
}

void WsConn::onReadable() {
  const ssize_t n = ::recv(fd_, readBuffer, sizeof readBuffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    errno_ = n < 0 ? errno : 0;
    end(Failure::closed);
    return;
  }
  std::string_view data(readBuffer, static_cast<std::size_t>(n));
  std::string carried;
  if (!in_.empty()) {
    in_.append(data);
    // Moves the kept bytes out of in_, because data must not point into a string that readFrames()
    // assigns to or a callback's close() clears. With 6 bytes of a 10-byte frame kept and 4
    // arriving, carried holds all 10 and in_ is empty.
    carried.swap(in_);
    data = carried;
  }
  if (state_ == State::upgrading) {
    std::size_t used = 0;
    if (!readHead(data, &used)) {
      // readHead() also returns false once the connection has ended; only an incomplete head is
      // kept for the next read.
      if (state_ == State::upgrading) in_.assign(data);
      return;
    }
    data.remove_prefix(used);
  }
  readFrames(data);
}

// On a complete head, opens or ends the connection and tells how many bytes
// it took; false while it is incomplete or when the connection did not open.
bool WsConn::readHead(std::string_view data, std::size_t* used) {
  const auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  // In "HTTP/1.1 101" the status is the three characters from offset 9. Anything not starting with
  // "HTTP/" gives -1 and fails like any other status but 101.
  status_ = data.size() > 12 && data.substr(0, 5) == "HTTP/" ? std::atoi(std::string(data.substr(9, 3)).c_str()) : -1;
  if (status_ != 101) {
    this->end(Failure::http);
    return false;
  }
  *used = end + 4;
  // Set before the callback, since send() drops messages in any other state.
  state_ = State::open;
  events_.opened(*this);
  return state_ == State::open;
}

void WsConn::readFrames(std::string_view data) {
  // Stops as soon as a callback or a failed flush ends the connection. A payload points into the
  // read data, so it is valid only during message().
  while (state_ == State::open) {
    const auto head = benchwire::frameHead(data);
    if (!head || data.size() < head->headerLen + head->payloadLen) break;
    const std::string_view payload = data.substr(head->headerLen, head->payloadLen);
    data.remove_prefix(head->headerLen + head->payloadLen);
    if (head->opcode == 0x1) {
      events_.message(*this, payload);
    } else if (head->opcode == 0x9) {
      // A ping is answered with a pong carrying the same payload, queued behind whatever is still
      // unsent. Opcodes other than text, ping and close are skipped.
      const bool idle = out_.empty();
      out_ += benchwire::clientFrame(payload, 0xA);
      if (idle) flush();
    } else if (head->opcode == 0x8) {
      end(Failure::closed);
      return;
    }
  }
  // What remains is the start of a frame; onReadable() puts it in front of the next bytes.
  if (state_ == State::open && !data.empty()) in_.assign(data);
}

}  // namespace scale
