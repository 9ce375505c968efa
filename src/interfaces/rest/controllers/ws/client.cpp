#include "interfaces/rest/controllers/ws/client.hpp"

#include "websocket/connection.hpp"

namespace quillmesh::interfaces::rest::controllers::ws {

wsClient::wsClient(std::string userID_, std::string username_, std::string roomID_,
                   std::shared_ptr<websocket::Connection> conn)
    : userID(std::move(userID_)), username(std::move(username_)), roomID(std::move(roomID_)), conn_(std::move(conn)) {}

bool wsClient::trySend(Message m) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || count_ == sendCapacity) return false;
    ring_[(head_ + count_) % sendCapacity] = std::move(m);
    ++count_;
    wake = writerWaiting_;
    writerWaiting_ = false;
  }
  if (wake && conn_) conn_->wake();
  return true;
}

void wsClient::closeSend() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake = writerWaiting_;
    writerWaiting_ = false;
  }
  if (wake && conn_) conn_->wake();
}

std::size_t wsClient::queued() {
  std::lock_guard lock(mu_);
  return count_;
}

void wsClient::closeConn() {
  if (conn_) conn_->close();
}

boost::asio::awaitable<Message> wsClient::next() {
  for (;;) {
    co_await conn_->flushControl();
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) {
        Message m = std::move(ring_[head_]);
        head_ = static_cast<unsigned char>((head_ + 1) % sendCapacity);
        --count_;
        co_return m;
      }
      if (closed_) co_return nullptr;
      // A producer that sees this flag wakes us; it is set before the wait
      // starts and nothing else runs on this strand in between.
      writerWaiting_ = true;
    }
    co_await conn_->waitForWork();
  }
}

boost::asio::awaitable<void> wsClient::writeLoop(std::shared_ptr<wsClient> self) {
  for (;;) {
    Message m = co_await self->next();
    if (!m) break;
    // After a failed write every later one fails at once: the rest of the
    // queue is drained and discarded until the session closes it.
    co_await self->conn_->writeText(*m);
  }
  self->conn_->close();
}

}  // namespace quillmesh::interfaces::rest::controllers::ws
