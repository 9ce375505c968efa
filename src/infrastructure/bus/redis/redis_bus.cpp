#include "infrastructure/bus/redis/redis_bus.hpp"

#include <unistd.h>

#include <cstring>

#include "infrastructure/bus/redis/bus_impl.hpp"

namespace quillmesh::infrastructure::bus::redis {

using namespace std::chrono_literals;

namespace {

// A backstop only: connecting has deadlines of its own, and a taken instance
// name is waited on for a claim's lifetime before the start-up gives up.
constexpr auto startLimit = 30s;
constexpr auto stopLimit = 2s;

}  // namespace

void RedisBus::Impl::release(const std::shared_ptr<Room>& room, std::uint64_t connection) {
  std::lock_guard lock(roomsMu);
  const bool last = --room->holders == 0;
  if (last) {
    auto it = rooms.find(room->id);
    if (it != rooms.end() && it->second == room) rooms.erase(it);
  }
  // Posted under the lock: a new session of the room subscribes after this
  // unsubscribes.
  post([this, room, connection, last] {
    if (auto s = room->sessions.find(connection); s != room->sessions.end()) {
      // The session's last change (its leave at the end, typically) may be
      // waiting behind a running one: it still goes, behind it.
      if (const char kind = s->second.changeWaiting) {
        whenSubscribed(room, [this, room, connection, client = s->second.client, kind] {
          runChange(room, connection, client, kind);
        });
      }
      room->sessions.erase(s);
    }
    {
      std::unique_lock lock(room->mu);
      for (auto it = room->members.begin(); it != room->members.end(); ++it) {
        if (it->second.connection == connection) {
          room->members.erase(it);
          break;
        }
      }
    }
    if (!last) return;
    // Nobody here needs to hear these any more: they go out at once.
    auto ops = std::move(room->waiting);
    room->waiting.clear();
    if (up)
      for (auto& op : ops) op();
    if (up && room->subscribeSent) sub->command({"UNSUBSCRIBE", room->channel});
  });
}

RedisBus::RedisBus(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RedisBus::~RedisBus() { Stop(); }

std::size_t RedisBus::roomsWithMembers() {
  std::lock_guard lock(impl_->roomsMu);
  std::size_t n = 0;
  for (const auto& [id, room] : impl_->rooms) {
    std::shared_lock members(room->mu);
    n += room->members.empty() ? 0 : 1;
  }
  return n;
}

base::Result<std::unique_ptr<RedisBus>> RedisBus::Open(const BusSettings& settings) {
  auto loc = ParseBusLocation(settings.url);
  if (!loc) return std::unexpected(loc.error());
  if (auto st = CheckInstanceID(settings.instanceID); !st) return std::unexpected(st.error());
  auto token = newClaimToken();
  if (!token) return base::fail("bus: no secure random source for the instance's claim");
  auto impl = std::make_shared<Impl>(std::move(*loc), settings.instanceID, std::move(*token), settings.maxMembers);
  auto first = impl->firstOutcome->get_future();
  impl->thread = std::thread([p = impl.get()] { p->io.run(); });
  impl->post([p = impl.get()] { p->connect(); });
  std::string why = "no answer within 30 s";
  if (first.wait_for(startLimit) == std::future_status::ready) why = first.get();
  if (!why.empty()) {
    impl->halt();
    return base::fail("bus: cannot connect to Redis at " + DescribeBusLocation(impl->loc) + ": " + why);
  }
  return std::unique_ptr<RedisBus>(new RedisBus(std::move(impl)));
}

std::shared_ptr<signalling::RoomLink> RedisBus::open(const std::shared_ptr<signalling::wsClient>& client) {
  Impl& bus = *impl_;
  const std::uint64_t connection = ++bus.nextConnection;
  auto inFlight = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Room> room;
  {
    std::lock_guard lock(bus.roomsMu);
    auto& slot = bus.rooms[client->roomID];
    if (!slot) slot = std::make_shared<Room>(client->roomID);
    ++slot->holders;
    room = slot;
    bus.post([b = &bus, room, client, connection, inFlight] {
      room->sessions.emplace(connection, Session{client, inFlight});
      if (!b->up) return client->closeWith(closeServiceRestart);
      b->subscribe(*room);
    });
  }
  return newLink(impl_, std::move(room), connection, std::move(inFlight));
}

bool RedisBus::available() { return impl_->up.load(std::memory_order_acquire); }

void RedisBus::Stop() {
  Impl& bus = *impl_;
  if (bus.halted) return;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  bus.post([b = &bus, done] {
    b->stopping = true;
    b->heartbeat.cancel();
    b->reaper.cancel();
    b->retry.cancel();
    if (b->watch) b->watch->close();
    if (!b->up) return done->set_value();
    // This instance's members leave now rather than at the next reaper, and
    // its name is free at once for whoever starts with it next.
    b->runScript(b->reapS, {"0", std::string(kPrefix), b->instance, std::string(claimLifeMs), std::string(clockGapMs)},
                 Impl::logIfError("leave on shutdown"));
    b->runScript(b->releaseS, {"1", heartbeatKey(b->instance), b->claimToken},
                 [done](const Reply*) { done->set_value(); });
  });
  future.wait_for(stopLimit);
  bus.halt();
}

std::string DefaultInstanceID() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::strcpy(host, "localhost");
  // Host name and process id alone collide in containers (every one is pid
  // 1) and on cloned hosts; a random tail keeps two such defaults apart.
  const auto token = newClaimToken();
  return std::string(host) + "-" + std::to_string(::getpid()) + (token ? "-" + token->substr(0, 6) : "");
}

base::Status CheckInstanceID(const std::string& id) {
  if (id.empty() || id.size() > 100) return base::fail("instance id: want 1 to 100 characters");
  for (unsigned char c : id)
    if (c <= 0x20 || c == 0x7f) return base::fail("instance id: no spaces or control characters");
  return {};
}

}  // namespace quillmesh::infrastructure::bus::redis
