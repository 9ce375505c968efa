#pragma once
// The room bus shared by several instances through Redis: membership in a
// hash per room, changed only by atomic scripts that also announce the
// change; announcements and relays travel by pub/sub. Each instance keeps a
// copy of its rooms for delivery, updated from the announcements in the
// order Redis published them. See docs/bus.md.
//
// All Redis traffic runs on a thread of the bus's own; the sessions' calls
// never wait for it. Thread-safe.
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "signalling/room_bus.hpp"

namespace quillmesh::infrastructure::bus::redis {

struct BusSettings {
  std::string url;         // redis://host:port/db or unix:///path (see location.hpp)
  std::string instanceID;  // unique among the instances sharing the server
  std::size_t maxMembers = 0;  // registered users per room at most; 0 for no limit
};

class RedisBus final : public signalling::RoomBus {
 public:
  // Connects, waiting up to 10 s: a bad location or an unreachable server
  // is an error for the start-up to report.
  static base::Result<std::unique_ptr<RedisBus>> Open(const BusSettings& settings);
  ~RedisBus() override;

  // Any thread.
  std::shared_ptr<signalling::RoomLink> open(
      const std::shared_ptr<signalling::wsClient>& client) override;
  // Any thread. False from the loss of the connection until it is back.
  bool available() override;
  // Any thread.
  std::size_t roomsWithMembers() override;
  // Once, at shutdown: announces the leave of every member of this instance
  // (waiting up to 2 s for Redis to take it), then stops the bus thread.
  void Stop();

  struct Impl;

 private:
  explicit RedisBus(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The default instance id: host name and process id.
std::string DefaultInstanceID();
// Instance ids go into keys and messages: 1 to 100 printable bytes, no spaces.
base::Status CheckInstanceID(const std::string& id);

}  // namespace quillmesh::infrastructure::bus::redis
