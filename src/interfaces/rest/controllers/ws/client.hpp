#pragma once
// One admitted WebSocket connection as the hub sees it: who it is, and a
// bounded outbound queue drained onto the connection by its writer task.
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quillmesh::websocket {
class Connection;
}

namespace quillmesh::interfaces::rest::controllers::ws {

// An encoded outbound message; one buffer is shared by every recipient.
using Message = std::shared_ptr<const std::string>;

class wsClient {
 public:
  static constexpr std::size_t sendCapacity = 16;

  wsClient(std::string userID, std::string username, std::string roomID,
           std::shared_ptr<websocket::Connection> conn);

  const std::string userID;
  const std::string username;
  const std::string roomID;

  // Any thread, never blocks. False (the message is dropped) when 16
  // messages are already waiting or the queue is closed.
  bool trySend(Message m);
  // The session's reading task only, once: the writer drains what is left,
  // closes the connection and ends.
  void closeSend();
  // Number of messages waiting.
  std::size_t queued();

  // Any thread: closes the network connection abruptly (no close frame).
  void closeConn();

  // The writer task; start it once, on the connection's strand. It keeps
  // the client alive until it has drained the queue and closed the connection.
  static boost::asio::awaitable<void> writeLoop(std::shared_ptr<wsClient> self);

 private:
  static boost::asio::awaitable<void> writeQueued(std::shared_ptr<wsClient> self);
  std::shared_ptr<websocket::Connection> conn_;
  std::mutex mu_;
  // Allocated while messages wait and released when the writer has taken
  // them all: an idle connection keeps no queue storage.
  std::unique_ptr<std::array<Message, sendCapacity>> ring_;
  unsigned char head_ = 0;
  unsigned char count_ = 0;
  bool closed_ = false;
  bool writerWaiting_ = false;
};

}  // namespace quillmesh::interfaces::rest::controllers::ws
