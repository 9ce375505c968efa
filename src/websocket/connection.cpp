// One upgraded connection: its set-up, the reading side (messages to the
// listener, pong and close replies, a bounded batch per turn) and closing.
// The outbound queue and the writer are in connection_write.cpp.
#include "websocket/connection.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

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

void Connection::close() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void Connection::closeWith(int code, std::string_view reason) { closeWithNotice({}, code, reason); }

void Connection::closeWithNotice(std::string_view notice, int code, std::string_view reason) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), code, reason = std::string(reason),
                                          notice = std::string(notice)] {
    if (!self->writerRunning_ || self->ctl_ != Control::Idle || self->closeSent_ || self->writeFailed_ ||
        !self->socket_.is_open()) {
      self->closeNow();
      return;
    }
    // Both frames go out in one write, between two data frames.
    self->ctlFrame_ = notice.empty() ? std::string() : encodeFrame(opText, notice);
    self->ctlFrame_ += encodeFrame(opClose, closePayload(code, reason));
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
