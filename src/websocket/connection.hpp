#pragma once
// One upgraded connection. Both directions are driven by completions on the
// socket's executor rather than by tasks: an idle connection holds one
// pending readiness wait and nothing else. The reading side hands complete
// messages to a listener and answers pings, closes and rule violations on
// its own, and gives the thread back after a bounded batch so that one
// busy peer cannot hold up the other connections of its event loop. Text
// messages to send wait in a queue bounded in messages and in bytes (the
// only state shared with other threads); each write sends everything waiting
// in one gathered write, one frame per message. While the writer is parked,
// another thread may write the waiting frames itself under the queue's lock
// (flushHere); otherwise all bytes go out through the writer, so a control
// frame never cuts into a data frame.
// Included only by the signalling code; keep it out of widely used headers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "websocket/frame.hpp"

namespace quillmesh::websocket {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // An encoded text message; one buffer can be queued on many connections.
  using Payload = std::shared_ptr<const std::string>;
  static constexpr std::size_t queueCapacity = 16;
  // Payload bytes a connection may hold for sending: queued plus being
  // written. A message that arrives when nothing is held is taken whatever
  // its size, so the bound holds back a backlog, never a single message.
  static constexpr std::size_t queueByteLimit = std::size_t{4} << 20;

  explicit Connection(Socket socket, std::size_t messageLimit = defaultMessageLimit);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Receives what the reading side reads; called on the executor.
  class Listener {
   public:
    virtual ~Listener() = default;
    // A complete message, text and binary alike; the view is valid during
    // the call.
    virtual void onMessage(std::string_view payload) = 0;
    // Reading is over, once: the peer closed or vanished, it broke the
    // framing rules (a close frame has then been sent), or the connection
    // was closed on our side.
    virtual void onEnd() = 0;
  };

  // Any thread, once: reading starts. The listener is kept by the pending
  // operations until onEnd has returned.
  void startReading(std::shared_ptr<Listener> listener);

  // Any thread, never blocks. Queues payload to go out as one unmasked text
  // frame with FIN set. False (the payload is dropped) when queueCapacity
  // payloads already wait, when it would take the bytes held past
  // queueByteLimit, or when the queue is closed. Nothing goes out before
  // startWriting(); after a failed write, or once a close frame has gone
  // out, what is queued is discarded.
  bool enqueue(Payload payload);
  // Any thread, never blocks: enqueue, except that a writer found parked is
  // not woken; the caller then owes one flushHere(), which it may put off
  // until it has queued whatever else it has for this and other
  // connections. Returns whether the payload was queued, and sets owesFlush.
  bool enqueueHeld(Payload payload, bool& owesFlush);
  // Any thread, after enqueueHeld set owesFlush: when the writer is still
  // parked, writes everything waiting from the calling thread in one
  // gathered write, which saves waking the connection's own loop; whatever
  // the socket does not take, and anything else, is left to the writer.
  void flushHere();
  // Any thread. No more payloads are accepted; the writer sends or discards
  // what waits, then closes the connection.
  void closeQueue();
  // Any thread. Number of payloads waiting.
  std::size_t queued();
  // Any thread. Payload bytes held: waiting or being written.
  std::size_t heldBytes();
  // Any thread, once: the writer starts sending.
  void startWriting();

  // Any thread. Closes the TCP connection without a close frame; a pending
  // read or write then fails. Closing twice is harmless.
  void close();
  // Any thread. Sends a close frame with code and reason, ahead of whatever
  // is queued (which is then discarded), and closes the TCP connection once
  // it has gone out, or after a second if it cannot go out; at once when
  // another control frame is under way or the writer has not started.
  void closeWith(int code, std::string_view reason = {});
  // Any thread. closeWith, with one text message written just before the
  // close frame (and like it, ahead of whatever is queued): the last word a
  // server has for a client it sends away.
  void closeWithNotice(std::string_view notice, int code, std::string_view reason);

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  // Executor only.
  bool isOpen() const { return socket_.is_open(); }

 private:
  enum class Control : std::uint8_t { Idle, Pending, Writing, Done };
  struct Batch;

  using ListenerPtr = std::shared_ptr<Listener>;
  // The reading side's step: hands over the complete messages buffered and
  // reads while the socket has data, then waits for readiness; after a
  // bounded batch it posts its continuation instead of going on.
  void readNext(ListenerPtr listener);
  void yieldThenRead(ListenerPtr listener);
  // Queues a pong or close reply. True when reading pauses until it has gone
  // out (at most a second); the timer then resumes readNext.
  bool sendControl(Opcode opcode, std::string_view payload, ListenerPtr& listener);
  // The writer's step, on the executor: a waiting control frame first, then
  // everything queued; a completion runs the next step.
  void writeNext();
  void controlWritten(bool failed);
  void controlSettled();
  void kick();
  void release(std::size_t bytes);
  void closeNow();
  // The caller holds mu_.
  bool queueLocked(Payload& payload);
  // The caller holds mu_, and the writer is parked: one gathered write of
  // every waiting frame from the calling thread. True when all went out;
  // otherwise the writer must take over what is left (the rest of a frame
  // cut short in unsent_, whole frames in the queue).
  bool writeWaitingLocked();

  Socket socket_;
  // The reading side waits on it for its control frame; made on first use,
  // since most connections never see a ping or a close from their peer.
  std::unique_ptr<boost::asio::steady_timer> ctlTimer_;
  MessageReader reader_;
  std::string inbuf_;  // received bytes not yet consumed; handed back when drained
  std::size_t rpos_ = 0;
  std::string ctlFrame_;  // the encoded control frame of the slot
  Control ctl_ = Control::Idle;
  bool ctlWaiting_ = false;
  bool readDone_ = false;
  bool ended_ = false;  // onEnd has run
  bool drained_ = false;  // the last read left nothing behind in the socket
  bool writing_ = false;  // a write is under way
  bool writerRunning_ = false;
  bool writeFailed_ = false;
  bool closeSent_ = false;
  bool closeAfterControl_ = false;  // closeWith: the socket goes once the close frame has

  // The queue, shared with producers on any thread.
  std::mutex mu_;
  // Allocated while payloads wait: an idle connection keeps no queue storage.
  std::unique_ptr<std::array<Payload, queueCapacity>> ring_;
  std::uint8_t head_ = 0;
  std::uint8_t count_ = 0;
  std::size_t heldBytes_ = 0;  // payload bytes queued or being written
  bool queueClosed_ = false;
  bool writerIdle_ = false;  // the writer found nothing and waits to be kicked
  // The writer is parked with nothing in flight and may still send: another
  // thread may write frames itself (flushHere), under this lock, which the
  // socket is also closed under.
  bool directOk_ = false;
  // The end of a frame flushHere began and the socket did not take; the
  // writer sends it before anything else.
  std::string unsent_;
};

}  // namespace quillmesh::websocket
