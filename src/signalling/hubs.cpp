#include "signalling/hubs.hpp"

#include <mutex>


namespace quillmesh::signalling {

void roomHub::join(const std::shared_ptr<wsClient>& client) {
  // Full: the connection stays open, unregistered, and may try again.
  if (!addClient(client)) {
    client->trySend(roomFullMessage());
    return;
  }
  broadcast(presenceMessage(Presence::Join, client->roomID, client->userID, client->username, listParticipants()));
}

bool roomHub::leave(const std::shared_ptr<wsClient>& client) {
  const Removal removal = removeClient(*client);
  // The user is still here on another connection: the room hears no leave.
  if (removal == Removal::HeldByOther) return false;
  broadcast(presenceMessage(Presence::Leave, client->roomID, client->userID, client->username, listParticipants()));
  return removal == Removal::Removed;
}

bool roomHub::relay(const wsClient& from, const std::string& targetID, Message m) {
  std::shared_ptr<wsClient> waiting;
  {
    std::shared_lock lock(mu_);
    auto it = clients_.find(targetID);
    bool owesFlush = false;
    if (it == clients_.end() || !it->second->trySendHeld(std::move(m), owesFlush)) return false;
    if (owesFlush) waiting = it->second;
  }
  // The receiver's writer was waiting: the sender's loop writes for it once
  // it has handled what it read, so the receiver's loop is not woken and a
  // burst still leaves in one write.
  if (waiting) from.defer([waiting] { waiting->flushHere(); });
  return true;
}

bool roomHub::addClient(const std::shared_ptr<wsClient>& client) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(client->userID);
  if (it != clients_.end()) {
    // Only schedules the close on the connection's own loop: never waits.
    it->second->closeReplaced();
    it->second = client;
    return true;
  }
  if (maxMembers_ > 0 && clients_.size() >= maxMembers_) return false;
  clients_.emplace(client->userID, client);
  return true;
}

roomHub::Removal roomHub::removeClient(const wsClient& client) {
  std::shared_ptr<wsClient> removed;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = clients_.find(client.userID);
  if (it == clients_.end()) return Removal::Absent;
  if (it->second.get() != &client) return Removal::HeldByOther;
  removed = std::move(it->second);
  clients_.erase(it);
  lock.unlock();
  return Removal::Removed;
}

std::vector<ParticipantBrief> roomHub::listParticipants() {
  std::shared_lock lock(mu_);
  std::vector<ParticipantBrief> out;
  out.reserve(clients_.size());
  for (const auto& [id, c] : clients_) out.push_back({c->userID, c->username});
  return out;
}

void roomHub::broadcast(const Message& m) {
  std::shared_lock lock(mu_);
  for (const auto& [id, c] : clients_) c->trySend(m);
}

wsClient* roomHub::getClient(const std::string& userID) {
  auto it = clients_.find(userID);
  return it == clients_.end() ? nullptr : it->second.get();
}

bool roomHub::sendTo(const std::string& userID, const Message& m) {
  std::shared_lock lock(mu_);
  wsClient* c = getClient(userID);
  return c && c->trySend(m);
}

std::size_t roomHub::size() {
  std::shared_lock lock(mu_);
  return clients_.size();
}

// A hub with the number of handles on it. Handles are counted under the
// registry's lock, never by the handles' own reference count: taking a
// handle and letting go of the last one are then ordered, so a hub is
// unlinked only when nobody can reach it, and a session arriving for the
// same room at that moment gets a fresh one.
struct Hubs::Registry : std::enable_shared_from_this<Hubs::Registry> {
  struct Entry {
    Entry(std::string id, std::size_t maxMembers) : roomID(std::move(id)), hub(maxMembers) {}
    const std::string roomID;
    std::size_t holders = 0;
    roomHub hub;
  };

  explicit Registry(std::size_t max) : maxMembers(max) {}
  const std::size_t maxMembers;
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Entry>> rooms;

  std::shared_ptr<roomHub> take(const std::string& roomID) {
    std::lock_guard lock(mu);
    auto& slot = rooms[roomID];
    if (!slot) slot = std::make_unique<Entry>(roomID, maxMembers);
    ++slot->holders;
    Entry* entry = slot.get();
    // The handle keeps the registry alive, so it can be let go of whenever.
    return std::shared_ptr<roomHub>(&entry->hub,
                                    [registry = shared_from_this(), entry](roomHub*) { registry->letGo(entry); });
  }

  void letGo(Entry* entry) {
    std::unique_ptr<Entry> freed;  // destroyed after the lock
    std::lock_guard lock(mu);
    if (--entry->holders > 0) return;
    auto it = rooms.find(entry->roomID);
    freed = std::move(it->second);
    rooms.erase(it);
  }
};

Hubs::Hubs(std::size_t maxMembers) : registry_(std::make_shared<Registry>(maxMembers)) {}
Hubs::~Hubs() = default;

std::shared_ptr<roomHub> Hubs::getHub(const std::string& roomID) { return registry_->take(roomID); }

std::shared_ptr<RoomLink> Hubs::open(const std::shared_ptr<wsClient>& client) { return getHub(client->roomID); }

std::size_t Hubs::size() {
  std::lock_guard lock(registry_->mu);
  return registry_->rooms.size();
}

std::size_t Hubs::roomsWithMembers() {
  std::lock_guard lock(registry_->mu);
  std::size_t n = 0;
  for (auto& [id, entry] : registry_->rooms) n += entry->hub.size() > 0 ? 1 : 0;
  return n;
}

}  // namespace quillmesh::signalling

