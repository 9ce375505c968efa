/*
 * Maps room ids to hubs and, within a hub, user ids to clients, with one shared mutex at each
 * level. Sending and listing take the hub's lock shared, so they can run side by side; adding and
 * removing take it exclusively.
 */
#include "interfaces/rest/controllers/ws/hubs.hpp"

#include <mutex>

namespace quillmesh::interfaces::rest::controllers::ws {

void roomHub::addClient(const std::shared_ptr<wsClient>& client) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(client->userID);
  if (it != clients_.end()) {
    // Only schedules the close on the connection's own loop: never waits.
    it->second->closeConn();
    it->second = client;
    return;
  }
  clients_.emplace(client->userID, client);
}

void roomHub::removeClient(const std::string& userID) {
  std::shared_ptr<wsClient> removed;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = clients_.find(userID);
  if (it == clients_.end()) return;
  removed = std::move(it->second);
  clients_.erase(it);
  lock.unlock();
}

std::vector<dto::responses::ParticipantBrief> roomHub::listParticipants() {
  std::shared_lock lock(mu_);
  std::vector<dto::responses::ParticipantBrief> out;
  out.reserve(clients_.size());
  for (const auto& [id, c] : clients_) out.push_back({c->userID, c->username});
  return out;
}

void roomHub::broadcast(const Message& m) {
  std::shared_lock lock(mu_);
  // The shared lock is enough here: the map is only read, and trySend guards the client's queue
  // with its own mutex.
  for (const auto& [id, c] : clients_) c->trySend(m);
}

wsClient* roomHub::getClient(const std::string& userID) {
  // Takes no lock of its own, and the raw pointer is good only while the caller's lock keeps the
  // entry in place.
  auto it = clients_.find(userID);
  return it == clients_.end() ? nullptr : it->second.get();
}

void roomHub::sendTo(const std::string& userID, const Message& m) {
  std::shared_lock lock(mu_);
  if (wsClient* c = getClient(userID)) c->trySend(m);
}

std::size_t roomHub::size() {
  std::shared_lock lock(mu_);
  return clients_.size();
}

roomHub& Hubs::getHub(const std::string& roomID) {
  std::unique_lock lock(mu_);
  // A missing id is inserted by this lookup, hence the exclusive lock. The hub sits behind a
  // unique_ptr, so the returned reference survives a rehash.
  auto& slot = rooms_[roomID];
  if (!slot) slot = std::make_unique<roomHub>();
  return *slot;
}

}  // namespace quillmesh::interfaces::rest::controllers::ws

