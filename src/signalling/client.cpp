/*
 * Passes a session's sends, flushes and closes on to its connection, which holds the queue and the
 * writer, so nothing here locks or buffers. A client built without a connection still works: sends
 * return false and count as dropped, closes do nothing, and its queue reads as empty.
 */
#include "signalling/client.hpp"

#include <boost/asio/post.hpp>

#include "base/metrics.hpp"
#include "websocket/connection.hpp"

namespace quillmesh::signalling {

// The counter is borrowed, not owned, so it must outlive the client.
wsClient::wsClient(std::string userID_, std::string username_, std::string roomID_,
                   std::shared_ptr<websocket::Connection> conn, base::metrics::Counter* dropped)
    : userID(std::move(userID_)),
      username(std::move(username_)),
      roomID(std::move(roomID_)),
      conn_(std::move(conn)),
      dropped_(dropped) {}

bool wsClient::trySend(Message m) {
  if (conn_ && conn_->enqueue(std::move(m))) return true;
  if (dropped_) dropped_->inc();
  return false;
}

bool wsClient::trySendHeld(Message m, bool& owesFlush) {
  // Set first, so the caller reads a definite value even when there is no connection.
  owesFlush = false;
  if (conn_ && conn_->enqueueHeld(std::move(m), owesFlush)) return true;
  if (dropped_) dropped_->inc();
  return false;
}

void wsClient::flushHere() {
  if (conn_) conn_->flushHere();
}

void wsClient::closeSend() {
  if (conn_) conn_->closeQueue();
}

void wsClient::countDropped() const {
  if (dropped_) dropped_->inc();
}

std::size_t wsClient::queued() { return conn_ ? conn_->queued() : 0; }

void wsClient::closeWith(int code, std::string_view reason) {
  if (conn_) conn_->closeWith(code, reason);
}

void wsClient::closeWithNotice(std::string_view notice, int code, std::string_view reason) {
  if (conn_) conn_->closeWithNotice(notice, code, reason);
}

void wsClient::closeReplaced() { closeWith(closeCodeReplaced, "replaced"); }

// A posted task never runs inside this call, even on the loop's own thread. Without a connection
// it runs before defer returns, so callers must hold no lock the task takes.
void wsClient::defer(std::function<void()> task) const {
  if (conn_)
    boost::asio::post(conn_->executor(), std::move(task));
  else
    task();
}

void wsClient::writeLoop(const std::shared_ptr<wsClient>& self) {
  if (self->conn_) self->conn_->startWriting();
}

}  // namespace quillmesh::signalling
