#include "websocket/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace quillmesh::websocket {

namespace asio = boost::asio;

namespace {

// How long the reading side waits for a pong or close reply to go out.
constexpr auto controlWriteLimit = std::chrono::seconds(1);
// Most one read can bring in.
constexpr std::size_t readChunk = 32 * 1024;
// Most one turn of the reading side handles before it lets the other
// connections of its loop run: messages handed to the listener, and bytes
// read plus bytes handed over. Acting on a message can cost in proportion to
// its size or to its room, so both are bounded; a single message larger than
// the byte budget still goes in one turn.
constexpr std::size_t turnMessages = 16;
constexpr std::size_t turnBytes = 256 * 1024;

// Receive buffers of the connections served on this thread. A connection
// reads into one only while it is reading; before it waits for more data it
// keeps just its unconsumed bytes (usually none, sometimes part of a frame),
// so busy connections share a few buffers and an idle one holds nothing.
class BufferPool {
 public:
  // Gives into room for one more read after its unconsumed bytes.
  void take(std::string& into) {
    if (into.capacity() - into.size() >= readChunk || spare_.empty()) return;
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    buffer.assign(into);
    into.swap(buffer);
    keep(buffer);
  }
  // Before a wait: s keeps only its bytes, in storage of their size, unless
  // they are many (part of a big message, which would otherwise be copied on
  // every wait).
  void park(std::string& s) {
    if (s.capacity() < readChunk || s.size() > partLimit) return;
    std::string rest(s);
    s.swap(rest);
    keep(rest);
  }

 private:
  static constexpr std::size_t maxSpare = 16;
  static constexpr std::size_t maxKept = 2 * readChunk;
  static constexpr std::size_t partLimit = 4096;

  void keep(std::string& buffer) {
    if (buffer.capacity() < readChunk || buffer.capacity() > maxKept || spare_.size() == maxSpare) return;
    buffer.clear();
    spare_.push_back(std::move(buffer));
  }

  std::vector<std::string> spare_;
};
thread_local BufferPool bufferPool;

}  // namespace

Connection::Connection(Socket socket, std::size_t messageLimit)
    : socket_(std::move(socket)), reader_(messageLimit) {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Reads are attempted directly and only wait for readiness when nothing is
  // there, so an idle connection holds no receive buffer.
  socket_.non_blocking(true, ec);
}

void Connection::startReading(std::shared_ptr<Listener> listener) {
  asio::dispatch(socket_.get_executor(),
                 [self = shared_from_this(), listener = std::move(listener)]() mutable {
                   self->readNext(std::move(listener));
                 });
}

void Connection::readNext(ListenerPtr listener) {
  std::size_t handed = 0;
  std::size_t spent = 0;
  for (;;) {
    if (readDone_) {
      if (!std::exchange(ended_, true)) listener->onEnd();
      return;
    }
    if (handed >= turnMessages || spent >= turnBytes) {
      yieldThenRead(std::move(listener));
      return;
    }
    MessageReader::Event ev = reader_.next(inbuf_, rpos_);
    switch (ev.kind) {
      case MessageReader::Event::Message:
        listener->onMessage(ev.payload);
        ++handed;
        spent += ev.payload.size();
        continue;
      case MessageReader::Event::Ping:
        if (sendControl(opPong, ev.payload, listener)) return;
        continue;
      case MessageReader::Event::Pong:
        continue;
      case MessageReader::Event::Close:
      case MessageReader::Event::Fail:
        readDone_ = true;
        if (sendControl(opClose, ev.reply, listener)) return;
        continue;
      case MessageReader::Event::NeedMore:
        break;
    }
    if (rpos_ > 0) inbuf_.erase(0, rpos_);
    rpos_ = 0;
    // Read straight away unless the last read emptied the socket: then wait
    // for readiness first (which also reports bytes that came meanwhile)
    // rather than spend a call on a read that would find nothing.
    if (drained_) {
      bufferPool.park(inbuf_);
      socket_.async_wait(Socket::wait_read, [self = shared_from_this(), listener = std::move(listener)](
                                                const boost::system::error_code& ec) mutable {
        if (ec) self->readDone_ = true;
        self->drained_ = false;
        self->readNext(std::move(listener));
      });
      return;
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    bufferPool.take(inbuf_);
    // Straight into the buffer's spare room: no zero-filling, no copy. (The
    // size handed to the lambda is not used: libstdc++ 12 passes the grown
    // capacity there.)
    const std::size_t kept = inbuf_.size();
    inbuf_.resize_and_overwrite(kept + readChunk, [&](char* data, std::size_t) {
      n = socket_.read_some(asio::buffer(data + kept, readChunk), ec);
      return kept + n;
    });
    spent += n;
    if (!ec) {
      drained_ = n < readChunk;
    } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
      drained_ = true;
    } else {
      readDone_ = true;  // the peer closed or vanished, or we closed
    }
  }
}

// Behind whatever else is ready on the loop. A connection closed meanwhile
// (replaced by a newer one of its user, say) hands over nothing more.
void Connection::yieldThenRead(ListenerPtr listener) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), listener = std::move(listener)]() mutable {
    if (!self->socket_.is_open()) self->readDone_ = true;
    self->readNext(std::move(listener));
  });
}

bool Connection::sendControl(Opcode opcode, std::string_view payload, ListenerPtr& listener) {
  // A reply that timed out earlier may still be on its way; this one is dropped.
  if (ctl_ != Control::Idle || writeFailed_ || closeSent_ || !socket_.is_open()) return false;
  ctlFrame_ = encodeFrame(opcode, payload);
  ctl_ = Control::Pending;
  writeNext();  // out at once unless a write is under way
  if (ctl_ != Control::Pending && ctl_ != Control::Writing) return false;
  ctlWaiting_ = true;
  if (!ctlTimer_) ctlTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  ctlTimer_->expires_after(controlWriteLimit);
  ctlTimer_->async_wait([self = shared_from_this(), listener = std::move(listener)](
                            const boost::system::error_code&) mutable {
    self->ctlWaiting_ = false;
    if (self->ctl_ == Control::Pending || self->ctl_ == Control::Done) {
      // Pending: the writer was stuck on a data frame for the whole second.
      self->ctl_ = Control::Idle;
      std::string().swap(self->ctlFrame_);
    }
    self->readNext(std::move(listener));
  });
  return true;
}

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

void Connection::close() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void Connection::closeWith(int code) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), code] {
    if (!self->writerRunning_ || self->ctl_ != Control::Idle || self->closeSent_ || self->writeFailed_ ||
        !self->socket_.is_open()) {
      self->closeNow();
      return;
    }
    self->ctlFrame_ = encodeFrame(opClose, closePayload(code, ""));
    self->ctl_ = Control::Pending;
    self->closeAfterControl_ = true;
    // A peer that does not read keeps the writer on a data frame: the socket
    // goes anyway after a while.
    auto timer = std::make_shared<asio::steady_timer>(self->socket_.get_executor(), controlWriteLimit);
    timer->async_wait([self, timer](const boost::system::error_code&) { self->closeNow(); });
    self->writeNext();
  });
}

void Connection::closeNow() {
  // Under the lock: a thread writing frames itself never writes to a
  // descriptor closed, and perhaps reused, meanwhile.
  std::lock_guard lock(mu_);
  directOk_ = false;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace quillmesh::websocket
