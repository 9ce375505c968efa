// What travels through the bus: announcements and relays arriving from
// Redis (bus thread), the scripts and relays this instance sends, and the
// handle each session holds on its room (called from the session's reading
// side).
#include "base/log.hpp"
#include "infrastructure/bus/redis/bus_impl.hpp"
#include "signalling/presence.hpp"

namespace quillmesh::infrastructure::bus::redis {

namespace {

std::uint64_t parseConnection(std::string_view text) {
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && ptr == text.data() + text.size() ? n : 0;
}

}  // namespace

void RedisBus::Impl::onMessage(std::string_view channel, std::string_view message) {
  if (channel == ownChannel) return onRelay(message);
  if (channel.starts_with(roomChannelPrefix)) onAnnouncement(channel.substr(roomChannelPrefix.size()), message);
}

void RedisBus::Impl::onAnnouncement(std::string_view roomID, std::string_view message) {
  Announcement a;
  if (!parseAnnouncement(message, a)) return;
  auto room = findRoom(roomID);
  if (!room) return;
  std::vector<signalling::ParticipantBrief> participants;
  participants.reserve(a.entries.size());
  std::unordered_map<std::string, std::string> where;
  for (const Entry& e : a.entries) {
    participants.push_back({std::string(e.user), std::string(e.name)});
    where.emplace(e.user, e.instance);
    learnReader(e.instance);
  }
  const std::string user(a.user);
  Session* own = nullptr;
  std::uint64_t connection = 0;
  if (a.instance == instance) {
    connection = parseConnection(a.connection);
    auto s = room->sessions.find(connection);
    if (s != room->sessions.end()) own = &s->second;
  }
  const auto kind = a.kind == 'J' ? signalling::Presence::Join : signalling::Presence::Leave;
  const signalling::Message m =
      signalling::presenceMessage(kind, room->id, user, std::string(a.name), participants);
  {
    std::unique_lock lock(room->mu);
    auto it = room->members.find(user);
    if (a.kind == 'J') {
      // Whichever connection held the user here loses it.
      if (it != room->members.end()) it->second.client->closeReplaced();
      if (own && it != room->members.end()) {
        it->second = Member{own->client, connection};
      } else if (own) {
        room->members.emplace(user, Member{own->client, connection});
      } else if (it != room->members.end()) {
        room->members.erase(it);
      }
    } else if (it != room->members.end()) {
      room->members.erase(it);
    }
    room->where = std::move(where);
    for (auto& [id, member] : room->members) member.client->trySend(m);
  }
  if (!own) return;
  if (a.kind != 'R') {
    own->inFlight->fetch_sub(1, std::memory_order_release);
    return;
  }
  // The reaper took this instance's member while its session is open here:
  // the others now think it gone, so it is closed and its client comes back.
  own->client->closeWith(closeServiceRestart);
}

void RedisBus::Impl::onRelay(std::string_view message) {
  // Relays of one burst are mostly for one room: looked up once.
  std::shared_ptr<Room> room;
  Relay rl;
  while (!message.empty()) {
    if (!takeRelay(message, rl)) return;
    if (!room || room->id != rl.room) room = findRoom(rl.room);
    if (room) deliver(*room, rl);
  }
}

void RedisBus::Impl::deliver(Room& room, const Relay& rl) {
  std::string onward;
  {
    std::shared_lock lock(room.mu);
    if (auto it = room.members.find(std::string(rl.target)); it != room.members.end()) {
      bool owesFlush = false;
      if (it->second.client->trySendHeld(std::make_shared<const std::string>(rl.payload), owesFlush) && owesFlush)
        flushLater(it->second.client);
    } else if (!rl.loopConnection.empty()) {
      auto w = room.where.find(std::string(rl.target));
      if (w != room.where.end() && w->second != instance) onward = w->second;
    }
  }
  if (!onward.empty()) publishRelay(onward, room.id, rl.target, "", rl.payload);
  if (!rl.loopConnection.empty()) {
    auto s = room.sessions.find(parseConnection(rl.loopConnection));
    if (s != room.sessions.end()) s->second.inFlight->fetch_sub(1, std::memory_order_release);
  }
}

void RedisBus::Impl::flushOwed() {
  for (auto& c : owed) c->flushHere();
  owed.clear();
}

bool RedisBus::Impl::publishRelay(std::string_view inst, std::string_view roomID, std::string_view target,
                                  std::string_view loopConnection, std::string_view payload) {
  if (!up) return false;
  return pub->publish(instanceChannel(inst), encodeRelay(roomID, target, loopConnection, payload),
                      readsConcatenated(inst), nullptr);
}

void RedisBus::Impl::settle(const std::shared_ptr<Room>& room, std::uint64_t connection) {
  auto s = room->sessions.find(connection);
  if (s != room->sessions.end()) s->second.inFlight->fetch_sub(1, std::memory_order_release);
}

void RedisBus::Impl::requestChange(const std::shared_ptr<Room>& room, std::uint64_t connection, char kind) {
  auto s = room->sessions.find(connection);
  if (s == room->sessions.end()) return;
  Session& session = s->second;
  if (!session.changeRunning) {
    session.changeRunning = kind;
    return whenSubscribed(room, [this, room, connection, client = session.client, kind] {
      runChange(room, connection, client, kind);
    });
  }
  // Only where the session ends up matters: the running change's result,
  // unless the last request says otherwise. Requests that change nothing
  // more announce nothing of their own.
  if (session.changeWaiting) settle(room, connection);
  if (kind == session.changeRunning) {
    session.changeWaiting = 0;
    settle(room, connection);
  } else {
    session.changeWaiting = kind;
  }
}

void RedisBus::Impl::runChange(const std::shared_ptr<Room>& room, std::uint64_t connection,
                               const std::shared_ptr<signalling::wsClient>& client, char kind) {
  const signalling::wsClient& c = *client;
  const std::string conn = std::to_string(connection);
  const bool join = kind == 'J';
  std::vector<std::string> args;
  if (join) {
    args = {"3", room->key, roomsOfKey(instance), instancesKey(), room->id, c.userID, c.username, instance, conn,
            room->channel, maxMembers};
  } else {
    args = {"1", room->key, room->id, c.userID, c.username, instance, conn, room->channel, std::string(kPrefix)};
  }
  auto done = [this, room, connection, join](const Reply* r) {
    if (!r) return;  // the connection is lost: the sessions are being closed
    if (r->isError()) base::logLine(std::string("bus: ") + (join ? "join" : "leave") + " failed: " + r->str);
    // A failed script announces nothing, and neither does a leave that
    // found the user on another connection: the session must not wait for
    // an announcement that will never come.
    const bool refused = join && r->kind == Reply::Integer && r->integer == joinRoomFull;
    if (r->isError() || refused || (!join && r->kind == Reply::Integer && r->integer == leaveHeldByOther)) {
      settle(room, connection);
    }
    // Full: told on this connection alone, which stays open, unregistered,
    // and may try again.
    if (refused) {
      if (auto s = room->sessions.find(connection); s != room->sessions.end()) {
        s->second.client->trySend(signalling::roomFullMessage());
      }
    }
    changeDone(room, connection);
  };
  if (!runScript(join ? joinS : leaveS, std::move(args), std::move(done), true)) {
    // Redis has not taken the bound in bytes yet: the change is dropped,
    // as a relay would be.
    settle(room, connection);
    changeDone(room, connection);
  }
}

void RedisBus::Impl::changeDone(const std::shared_ptr<Room>& room, std::uint64_t connection) {
  auto s = room->sessions.find(connection);
  if (s == room->sessions.end()) return;
  s->second.changeRunning = 0;
  if (const char next = std::exchange(s->second.changeWaiting, 0)) requestChange(room, connection, next);
}

namespace {

class Link final : public signalling::RoomLink {
 public:
  Link(std::shared_ptr<RedisBus::Impl> bus, std::shared_ptr<Room> room, std::uint64_t connection,
       std::shared_ptr<std::atomic<int>> inFlight)
      : bus_(std::move(bus)), room_(std::move(room)), connection_(connection), inFlight_(std::move(inFlight)) {}

  ~Link() override { bus_->release(room_, connection_); }

  void join(const std::shared_ptr<signalling::wsClient>&) override {
    inFlight_->fetch_add(1, std::memory_order_relaxed);
    bus_->post([bus = bus_.get(), room = room_, conn = connection_] { bus->requestChange(room, conn, 'J'); });
  }

  bool leave(const std::shared_ptr<signalling::wsClient>& client) override {
    bool held = false;
    {
      std::shared_lock lock(room_->mu);
      auto it = room_->members.find(client->userID);
      held = it != room_->members.end() && it->second.connection == connection_;
    }
    inFlight_->fetch_add(1, std::memory_order_relaxed);
    bus_->post([bus = bus_.get(), room = room_, conn = connection_] { bus->requestChange(room, conn, 'L'); });
    return held;
  }

  bool relay(const signalling::wsClient& from, const std::string& targetID, signalling::Message m) override {
    std::string inst, loop;
    if (inFlight_->load(std::memory_order_acquire) == 0) {
      std::shared_lock lock(room_->mu);
      if (auto it = room_->members.find(targetID); it != room_->members.end()) {
        return it->second.client->trySend(std::move(m));
      }
      auto w = room_->where.find(targetID);
      if (w == room_->where.end() || w->second == bus_->instance) return false;  // no such member
      inst = w->second;
    }
    if (!inst.empty() && room_->subscribed.load(std::memory_order_acquire)) {
      // Nothing of this sender is in flight and nothing waits for the
      // subscription: queued from this thread, behind whatever the bus
      // thread has queued, and written once the sender's loop has handled
      // the rest of what it read.
      auto pub = bus_->publisher();
      const RespConnection::Defer defer = [&from](std::function<void()> task) { from.defer(std::move(task)); };
      return pub && pub->publish(instanceChannel(inst), encodeRelay(room_->id, targetID, "", *m),
                                 bus_->readsConcatenated(inst), &defer);
    }
    if (!bus_->up.load(std::memory_order_acquire)) return false;  // the session is being closed
    if (inst.empty()) {
      // Behind this session's announcements and earlier relays, which are
      // still on their way back: through Redis too, to this instance.
      inFlight_->fetch_add(1, std::memory_order_relaxed);
      inst = bus_->instance;
      loop = std::to_string(connection_);
    }
    bus_->post([bus = bus_.get(), room = room_, inst = std::move(inst), loop = std::move(loop), targetID,
                m = std::move(m), conn = connection_] {
      bus->whenSubscribed(room, [bus, room, inst, loop, targetID, m, conn] {
        if (bus->publishRelay(inst, room->id, targetID, loop, *m)) return;
        if (auto s = room->sessions.find(conn); s != room->sessions.end()) s->second.client->countDropped();
        if (!loop.empty()) bus->settle(room, conn);
      });
    });
    return true;
  }

 private:
  std::shared_ptr<RedisBus::Impl> bus_;
  std::shared_ptr<Room> room_;
  const std::uint64_t connection_;
  std::shared_ptr<std::atomic<int>> inFlight_;
};

}  // namespace

std::shared_ptr<signalling::RoomLink> newLink(std::shared_ptr<RedisBus::Impl> bus, std::shared_ptr<Room> room,
                                              std::uint64_t connection, std::shared_ptr<std::atomic<int>> inFlight) {
  return std::make_shared<Link>(std::move(bus), std::move(room), connection, std::move(inFlight));
}

}  // namespace quillmesh::infrastructure::bus::redis
