#pragma once
// One upgraded connection: reads client messages (answering pings, closes and
// rule violations on its own) and writes server text frames. Two tasks use
// it, both on the socket's strand: the reading task (readMessage) and the
// writing task (writeText, flushControl, waitForWork). All bytes go on the
// wire from the writing task, so control frames never cut into data frames.
// Included only by the signalling code; keep it out of widely used headers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "websocket/frame.hpp"

namespace quillmesh::websocket {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  explicit Connection(Socket socket, std::size_t messageLimit = defaultMessageLimit);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reading task. The next complete message, text and binary alike; the view
  // stays valid until the next call. nullopt once reading has failed: the
  // peer closed or vanished, it broke the framing rules (a close frame has
  // then been sent), or the connection was closed on our side.
  boost::asio::awaitable<std::optional<std::string_view>> readMessage();

  // Writing task. Writes payload as one unmasked text frame with FIN set,
  // after any control frame that is waiting. False when the write failed now
  // or earlier, or a close frame has gone out: nothing more is written then.
  boost::asio::awaitable<bool> writeText(std::string_view payload);
  // Writing task. The same for several payloads, each its own frame, handed
  // to the socket in one gathered write.
  boost::asio::awaitable<bool> writeTexts(std::span<const std::string_view> payloads);
  // Writing task. Writes the control frame the reading task is waiting on, if any.
  boost::asio::awaitable<void> flushControl();
  // Writing task. A control frame waits for flushControl.
  bool controlPending() const { return ctl_ == Control::Pending; }
  // Writing task. Completes after wake(), a control frame to write, or
  // spuriously; callers re-check their own state (controlPending() first).
  // A plain operation rather than a coroutine: an idle writer sits in it.
  auto waitForWork() {
    wakeTimer_.expires_at(boost::asio::steady_timer::time_point::max());
    return wakeTimer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Any thread. Wakes the writing task out of waitForWork.
  void wake();
  // Any thread. Closes the TCP connection without a close frame; a pending
  // read or write then fails. Closing twice is harmless.
  void close();

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  // Strand only.
  bool isOpen() const { return socket_.is_open(); }

 private:
  enum class Control : std::uint8_t { Idle, Pending, Writing, Done };

  boost::asio::awaitable<void> sendControl(Opcode opcode, std::string_view payload);
  void closeNow();

  Socket socket_;
  boost::asio::steady_timer wakeTimer_;  // the writing task sleeps on it
  // The reading task waits on it for its control frame; made on first use,
  // since most connections never see a ping or a close from their peer.
  std::unique_ptr<boost::asio::steady_timer> ctlTimer_;
  MessageReader reader_;
  std::string inbuf_;  // received bytes not yet consumed; handed back when drained
  std::size_t rpos_ = 0;
  std::string ctlFrame_;  // the encoded control frame of the slot
  Control ctl_ = Control::Idle;
  bool ctlWaiting_ = false;
  bool readDone_ = false;
  bool drained_ = false;  // the last read left nothing behind in the socket
  bool writeFailed_ = false;
  bool closeSent_ = false;
};

}  // namespace quillmesh::websocket
