#pragma once
// Who is in which room, in memory only: the registry of room hubs and, per
// hub, the registered client of each user. Called from the reading sides of
// many sessions at once. The embedded implementation of RoomBus: every
// session of a room shares the room's hub as its link.
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "signalling/client.hpp"
#include "signalling/presence.hpp"
#include "signalling/room_bus.hpp"

namespace quillmesh::signalling {

class roomHub final : public RoomLink {
 public:
  // maxMembers: registered users at most; 0 for no limit.
  explicit roomHub(std::size_t maxMembers = 0) : maxMembers_(maxMembers) {}

  // RoomLink: the operations below, with the join and leave announcements.
  void join(const std::shared_ptr<wsClient>& client) override;
  bool leave(const std::shared_ptr<wsClient>& client) override;
  bool relay(const wsClient& from, const std::string& targetID, Message m) override;

  // Registers client under its user id. The connection an entry already
  // there holds is closed as replaced (4001), whichever it is, the client's
  // own included. A user not yet registered is refused (false) when the room
  // holds its limit; a user already registered never is.
  bool addClient(const std::shared_ptr<wsClient>& client);
  enum class Removal { Removed, Absent, HeldByOther };
  // Deletes the entry of client's user only when it holds client itself: a
  // session ending after another connection of its user took the entry over
  // must not take the entry from it.
  Removal removeClient(const wsClient& client);
  // A snapshot of the registered clients, in no particular order.
  std::vector<ParticipantBrief> listParticipants();
  // Enqueues m for every registered client; full queues miss it.
  void broadcast(const Message& m);
  // Enqueues m for the client of userID, if there is one and it has room;
  // true when it was enqueued.
  bool sendTo(const std::string& userID, const Message& m);

  std::size_t size();

 private:
  // The caller holds mu_ (shared or exclusive).
  wsClient* getClient(const std::string& userID);

  const std::size_t maxMembers_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<wsClient>> clients_;
};

// The registry holds only rooms in use: a hub is created by the first
// session of its room and freed when the last one lets go of it, so rooms
// that have emptied cost nothing.
class Hubs final : public RoomBus {
 public:
  // maxMembers: registered users per room at most; 0 for no limit.
  explicit Hubs(std::size_t maxMembers = 0);
  ~Hubs() override;
  Hubs(const Hubs&) = delete;
  Hubs& operator=(const Hubs&) = delete;

  // Any thread. A handle on the hub of roomID, which is created when the
  // room has none; ids are compared byte for byte. Every handle of a room
  // refers to the same hub, and the hub is unlinked and freed when its last
  // handle goes, so whoever holds one (a session, say) can never be left
  // with a hub that a later join does not see. Handles may outlive the
  // registry.
  std::shared_ptr<roomHub> getHub(const std::string& roomID);
  // The hub of client's room, as above.
  std::shared_ptr<RoomLink> open(const std::shared_ptr<wsClient>& client) override;
  // Any thread. Number of rooms that have a hub.
  std::size_t size();
  // Any thread. Number of rooms with at least one registered member; takes
  // every hub's lock in turn, so it is for occasional reads (metrics).
  std::size_t roomsWithMembers() override;

 private:
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

}  // namespace quillmesh::signalling
