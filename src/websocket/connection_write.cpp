// The write side of an upgraded connection: the outbound queue, bounded in
// messages and bytes and shared with producers on any thread, and the
// writer that drains it onto the socket in gathered writes, a control frame
// first. Set-up, the reading side and closing are in connection.cpp.
#include "websocket/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

namespace quillmesh::websocket {

namespace asio = boost::asio;

// The frames of one gathered write; it lives as long as the write does.
struct Connection::Batch {
  std::array<Payload, queueCapacity> payloads;
  std::uint8_t headers[queueCapacity][10];
  std::array<asio::const_buffer, 2 * queueCapacity> buffers;
  std::size_t count = 0;
  std::size_t bytes = 0;  // of the payloads

  std::span<const asio::const_buffer> prepare() {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t headerLen = encodeFrameHeader(headers[i], opText, payloads[i]->size());
      buffers[2 * i] = asio::buffer(headers[i], headerLen);
      buffers[2 * i + 1] = asio::buffer(*payloads[i]);
    }
    return std::span<const asio::const_buffer>(buffers.data(), 2 * count);
  }
};

void Connection::writeNext() {
  if (!writerRunning_) return;
  for (;;) {
    if (writing_) return;  // its completion comes back here
    std::string unsent;
    {
      std::lock_guard lock(mu_);
      directOk_ = false;  // at work: other threads leave the socket alone
      unsent.swap(unsent_);
    }
    if (!unsent.empty()) {
      // The rest of a frame another thread began: before anything else, or
      // the stream of frames breaks.
      if (writeFailed_ || closeSent_ || !socket_.is_open()) {
        release(unsent.size());
        continue;
      }
      writing_ = true;
      auto rest = std::make_shared<std::string>(std::move(unsent));
      asio::async_write(socket_, asio::buffer(*rest),
                        [self = shared_from_this(), rest](const boost::system::error_code& ec, std::size_t) {
                          self->release(rest->size());
                          self->writing_ = false;
                          if (ec) self->writeFailed_ = true;
                          self->writeNext();
                        });
      return;
    }
    if (ctl_ == Control::Pending) {
      if (!writeFailed_ && !closeSent_ && socket_.is_open()) {
        ctl_ = Control::Writing;
        writing_ = true;
        asio::async_write(socket_, asio::buffer(ctlFrame_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            self->controlWritten(static_cast<bool>(ec));
                          });
        return;
      }
      controlSettled();  // it can never go out
    }

    std::unique_ptr<Batch> batch;
    bool finished = false;
    {
      std::lock_guard lock(mu_);
      if (count_ == 0) {
        finished = queueClosed_;
        writerIdle_ = !finished;
        directOk_ = !finished && !writeFailed_ && !closeSent_ && socket_.is_open();
      } else {
        batch = std::make_unique<Batch>();
        for (; count_ > 0; --count_) {
          batch->bytes += (*ring_)[head_]->size();
          batch->payloads[batch->count++] = std::move((*ring_)[head_]);
          head_ = static_cast<std::uint8_t>((head_ + 1) % queueCapacity);
        }
        ring_.reset();
        head_ = 0;
      }
    }
    if (!batch) {
      if (finished) closeNow();
      return;
    }
    // After a failed write, or after our close frame, the rest is discarded.
    if (writeFailed_ || closeSent_ || !socket_.is_open()) {
      release(batch->bytes);
      continue;
    }
    writing_ = true;
    const auto buffers = batch->prepare();
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), batch = std::move(batch)](const boost::system::error_code& ec,
                                                                            std::size_t) mutable {
                        self->release(batch->bytes);
                        batch.reset();
                        self->writing_ = false;
                        if (ec) self->writeFailed_ = true;
                        self->writeNext();
                      });
    return;
  }
}

void Connection::controlWritten(bool failed) {
  writing_ = false;
  if (failed) {
    writeFailed_ = true;
  } else if ((static_cast<unsigned char>(ctlFrame_[0]) & 0x0F) == opClose) {
    closeSent_ = true;
  }
  if (std::exchange(closeAfterControl_, false)) closeNow();
  controlSettled();
  writeNext();
}

// The control frame went out or never will: the reading side, if it still
// waits, learns of it; otherwise the slot is free again.
void Connection::controlSettled() {
  if (ctlWaiting_) {
    ctl_ = Control::Done;
    ctlTimer_->cancel();
  } else {
    ctl_ = Control::Idle;
    std::string().swap(ctlFrame_);
  }
}

void Connection::kick() {
  // Deferred, not posted: a producer on this loop runs the write itself right
  // after its current handler, by which time everything it queued in that
  // handler goes out together.
  asio::defer(socket_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
}

bool Connection::queueLocked(Payload& payload) {
  if (queueClosed_ || count_ == queueCapacity) return false;
  if (heldBytes_ > 0 && heldBytes_ + payload->size() > queueByteLimit) return false;
  heldBytes_ += payload->size();
  if (!ring_) ring_ = std::make_unique<std::array<Payload, queueCapacity>>();
  (*ring_)[(head_ + count_) % queueCapacity] = std::move(payload);
  ++count_;
  return true;
}

bool Connection::enqueue(Payload payload) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!queueLocked(payload)) return false;
    wake = std::exchange(writerIdle_, false);
  }
  if (wake) kick();
  return true;
}

bool Connection::enqueueHeld(Payload payload, bool& owesFlush) {
  std::lock_guard lock(mu_);
  owesFlush = false;
  if (!queueLocked(payload)) return false;
  // Whoever takes the parked writer out of its wait must see the queue out.
  owesFlush = std::exchange(writerIdle_, false);
  return true;
}

void Connection::flushHere() {
  {
    std::lock_guard lock(mu_);
    if (directOk_ && (count_ == 0 || writeWaitingLocked())) {
      writerIdle_ = true;  // still parked, with nothing left to send
      return;
    }
  }
  kick();
}

bool Connection::writeWaitingLocked() {
  std::uint8_t headers[queueCapacity][10];
  std::array<iovec, 2 * queueCapacity> iov;
  std::array<std::size_t, queueCapacity> frameBytes;
  const std::size_t n = count_;
  for (std::size_t i = 0; i < n; ++i) {
    const Payload& p = (*ring_)[(head_ + i) % queueCapacity];
    const std::size_t headerLen = encodeFrameHeader(headers[i], opText, p->size());
    iov[2 * i] = {headers[i], headerLen};
    iov[2 * i + 1] = {const_cast<char*>(p->data()), p->size()};
    frameBytes[i] = headerLen + p->size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = 2 * n;
  const ssize_t written = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  // An error is left for the writer to meet on its own write.
  std::size_t sent = written > 0 ? static_cast<std::size_t>(written) : 0;
  const auto pop = [this] {
    heldBytes_ -= (*ring_)[head_]->size();
    (*ring_)[head_].reset();
    head_ = static_cast<std::uint8_t>((head_ + 1) % queueCapacity);
    --count_;
  };
  std::size_t i = 0;
  for (; i < n && sent >= frameBytes[i]; ++i) {
    sent -= frameBytes[i];
    pop();
  }
  if (i < n && sent > 0) {
    // A frame cut short: its rest goes first when the writer takes over.
    const Payload& p = (*ring_)[head_];
    const std::size_t headerLen = frameBytes[i] - p->size();
    if (sent < headerLen) unsent_.assign(reinterpret_cast<const char*>(headers[i]) + sent, headerLen - sent);
    unsent_.append(*p, sent > headerLen ? sent - headerLen : 0);
    heldBytes_ += unsent_.size();
    pop();
  }
  if (count_ == 0) {
    ring_.reset();
    head_ = 0;
  }
  if (unsent_.empty() && count_ == 0) return true;
  directOk_ = false;  // the writer takes over
  return false;
}

void Connection::closeQueue() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queueClosed_ = true;
    wake = std::exchange(writerIdle_, false);
  }
  if (wake) kick();
}

std::size_t Connection::queued() {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t Connection::heldBytes() {
  std::lock_guard lock(mu_);
  return heldBytes_;
}

// Payloads written or discarded: their bytes no longer count against the bound.
void Connection::release(std::size_t bytes) {
  std::lock_guard lock(mu_);
  heldBytes_ -= bytes;
}

void Connection::startWriting() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    self->writerRunning_ = true;
    self->writeNext();
  });
}

}  // namespace quillmesh::websocket
