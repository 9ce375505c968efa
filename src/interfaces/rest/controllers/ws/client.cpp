#include "interfaces/rest/controllers/ws/client.hpp"

#include <array>
#include <span>
#include <string_view>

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
    if (!ring_) ring_ = std::make_unique<std::array<Message, sendCapacity>>();
    (*ring_)[(head_ + count_) % sendCapacity] = std::move(m);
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

// Everything queued goes out in one gathered write, one frame per message:
// under load that is one system call for many messages. A coroutine of its
// own, so its buffers exist only while a write is under way, not in the
// frame of every idle writer.
boost::asio::awaitable<void> wsClient::writeQueued(std::shared_ptr<wsClient> self) {
  std::array<Message, sendCapacity> batch;
  std::array<std::string_view, sendCapacity> payloads;
  std::size_t taken = 0;
  {
    std::lock_guard lock(self->mu_);
    while (self->count_ > 0) {
      batch[taken] = std::move((*self->ring_)[self->head_]);
      payloads[taken] = *batch[taken];
      ++taken;
      self->head_ = static_cast<unsigned char>((self->head_ + 1) % sendCapacity);
      --self->count_;
    }
    self->ring_.reset();
    self->head_ = 0;
  }
  // After a failed write every later one fails at once: the rest of the
  // queue is drained and discarded until the session closes it.
  if (taken > 0) co_await self->conn_->writeTexts(std::span<const std::string_view>(payloads.data(), taken));
}

boost::asio::awaitable<void> wsClient::writeLoop(std::shared_ptr<wsClient> self) {
  // Kept small: an idle connection's writer costs only this frame and the
  // pending wait.
  websocket::Connection& conn = *self->conn_;
  for (;;) {
    if (conn.controlPending()) co_await conn.flushControl();
    bool queued = false;
    bool finished = false;
    {
      std::lock_guard lock(self->mu_);
      if (self->count_ > 0) {
        queued = true;
      } else if (self->closed_) {
        finished = true;
      } else {
        // A producer that sees this flag wakes us; the wait starts before
        // anything else can run on this strand.
        self->writerWaiting_ = true;
      }
    }
    if (queued) {
      co_await writeQueued(self);
      continue;
    }
    if (finished) break;
    if (!conn.controlPending()) co_await conn.waitForWork();
  }
  conn.close();
}

}  // namespace quillmesh::interfaces::rest::controllers::ws
