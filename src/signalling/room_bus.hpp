#pragma once
// The seam between the signalling sessions and wherever room membership
// lives: in this process's memory (Hubs) or shared by several instances
// through an external bus. The session code holds a RoomLink and cannot tell
// which it has.
#include <cstddef>
#include <memory>
#include <string>

#include "signalling/client.hpp"

namespace quillmesh::signalling {

// A session's handle on its room, taken at admission and let go of at the
// session's end. Called from the session's reading side only, and never
// blocks.
class RoomLink {
 public:
  virtual ~RoomLink() = default;
  // Registers client under its user id, closing as replaced (4001)
  // whichever connection held that user's entry before (the client's own
  // included), then announces the join with the room's participant list to
  // every member.
  virtual void join(const std::shared_ptr<wsClient>& client) = 0;
  // Deletes the entry of the client's user when it holds this client, then
  // announces the leave with the remaining participants; also announced
  // when the user has no entry. When another connection of the user holds
  // the entry, nothing changes and nothing is announced. True when this
  // client's entry was deleted, as far as this process can tell (for
  // counting only).
  virtual bool leave(const std::shared_ptr<wsClient>& client) = 0;
  // Delivers m to the registered member targetID, wherever it is connected;
  // dropped when there is none or its queue is full. True when it went to a
  // member's queue here or on its way to another instance (for counting only).
  virtual bool relay(const wsClient& from, const std::string& targetID, Message m) = 0;
};

// Where the handles come from. Any thread.
class RoomBus {
 public:
  virtual ~RoomBus() = default;
  // A handle on client's room for its session.
  virtual std::shared_ptr<RoomLink> open(const std::shared_ptr<wsClient>& client) = 0;
  // False while the membership store cannot be reached: new sessions are
  // refused until it is back.
  virtual bool available() { return true; }
  // Rooms with a member joined on this instance, for the metrics.
  virtual std::size_t roomsWithMembers() = 0;
};

}  // namespace quillmesh::signalling
