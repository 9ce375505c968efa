#pragma once
// Who is in which room, in memory only: the registry of room hubs and, per
// hub, the registered client of each user. Called from the reading sides of
// many sessions at once.
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "interfaces/rest/controllers/ws/client.hpp"
#include "interfaces/rest/dto/responses/signalling.hpp"

namespace quillmesh::interfaces::rest::controllers::ws {

class roomHub {
 public:
  // Registers client under its user id. An entry already there is closed
  // abruptly and replaced, whichever connection it holds, the client's own
  // included.
  void addClient(const std::shared_ptr<wsClient>& client);
  // Deletes the entry of userID, whoever holds it.
  void removeClient(const std::string& userID);
  // A snapshot of the registered clients, in no particular order.
  std::vector<dto::responses::ParticipantBrief> listParticipants();
  // Enqueues m for every registered client; full queues miss it.
  void broadcast(const Message& m);
  // Enqueues m for the client of userID, if there is one and it has room.
  void sendTo(const std::string& userID, const Message& m);

  std::size_t size();

 private:
  // The caller holds mu_ (shared or exclusive).
  wsClient* getClient(const std::string& userID);

  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<wsClient>> clients_;
};

class Hubs {
 public:
  // The hub of roomID, created on first use and kept for the life of the
  // registry. Ids are compared byte for byte.
  roomHub& getHub(const std::string& roomID);

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<roomHub>> rooms_;
};

}  // namespace quillmesh::interfaces::rest::controllers::ws
