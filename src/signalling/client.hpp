#pragma once
// One admitted WebSocket connection as the hub sees it: who it is, and its
// bounded outbound queue, drained onto the connection by its writer.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillmesh::base::metrics {
class Counter;
}

namespace quillmesh::websocket {
class Connection;
}

namespace quillmesh::signalling {

// An encoded outbound message; one buffer is shared by every recipient.
using Message = std::shared_ptr<const std::string>;

inline constexpr int closeCodeReplaced = 4001;
// The session's token was revoked (sign-out, password change).
inline constexpr int closeCodeSignedOut = 4003;
// The room's creator ended the meeting for everyone.
inline constexpr int closeCodeRoomClosed = 4004;
// The room's creator removed this user from the room.
inline constexpr int closeCodeRemoved = 4005;

class wsClient {
 public:
  // dropped, when given, counts the messages trySend turns away.
  wsClient(std::string userID, std::string username, std::string roomID,
           std::shared_ptr<websocket::Connection> conn, base::metrics::Counter* dropped = nullptr);

  const std::string userID;
  const std::string username;
  const std::string roomID;

  // Any thread, never blocks. False (the message is dropped) when 16
  // messages are already waiting, when the connection already holds its
  // bound in bytes (about 4 MiB), or when the queue is closed.
  bool trySend(Message m);
  // Any thread: trySend, except that a writer found waiting is not woken;
  // the caller then owes one flushHere(), which it may put off until it has
  // queued what else it has (see websocket::Connection::enqueueHeld).
  bool trySendHeld(Message m, bool& owesFlush);
  void flushHere();
  // The session's end only, once: the writer drains what is left,
  // closes the connection and ends.
  void closeSend();
  // Number of messages waiting.
  std::size_t queued();
  // Any thread: counts a message of this client's that was dropped on its
  // way to another instance.
  void countDropped() const;

  // Any thread: ends the connection with a close frame carrying code and
  // reason.
  void closeWith(int code, std::string_view reason = {});
  // Any thread: another connection took this one's place in its room (close
  // code 4001, "replaced"), so its client can tell that from a lost network
  // and need not come back.
  void closeReplaced();
  // Any thread: notice goes out as the last message, then the close frame.
  void closeWithNotice(std::string_view notice, int code, std::string_view reason);
  // Any thread: runs task on the connection's loop once that loop has done
  // what it is doing now (at once when there is no connection).
  void defer(std::function<void()> task) const;

  // Starts the writer, once. It runs on completions, not as a task of its
  // own: an idle connection costs the writer nothing, and a pending write
  // keeps the connection alive until the queue is drained and closed.
  static void writeLoop(const std::shared_ptr<wsClient>& self);

 private:
  std::shared_ptr<websocket::Connection> conn_;
  base::metrics::Counter* dropped_;
};

}  // namespace quillmesh::signalling
