#include "infrastructure/bus/redis/redis_bus.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "infrastructure/bus/redis/location.hpp"
#include "infrastructure/bus/redis/resp.hpp"
#include "infrastructure/bus/redis/scripts.hpp"
#include "infrastructure/bus/redis/wire.hpp"
#include "interfaces/rest/controllers/ws/presence.hpp"

namespace quillmesh::infrastructure::bus::redis {

namespace asio = boost::asio;
namespace ws = interfaces::rest::controllers::ws;
using namespace std::chrono_literals;

namespace {

// "Service restart": the client should come back, which the page does.
constexpr int closeServiceRestart = 1012;
constexpr auto heartbeatEvery = 2s;
constexpr std::string_view heartbeatLifeMs = "10000";
constexpr auto reapEvery = 5s;
constexpr auto retryEvery = 1s;
constexpr auto connectLimit = 10s;
constexpr auto stopLimit = 2s;
// Read once: every announcement's channel is matched against it.
const std::string roomChannelPrefix = roomChannel("");

std::uint64_t parseConnection(std::string_view text) {
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && ptr == text.data() + text.size() ? n : 0;
}

// A member of this instance as the delivery copy holds it.
struct Member {
  std::shared_ptr<ws::wsClient> client;
  std::uint64_t connection = 0;
};

// A session of this instance in the room, joined or not.
struct Session {
  std::shared_ptr<ws::wsClient> client;
  // Announcements and relays of this session still on their way back from
  // Redis: while any is, its relays take the same way, so each receiver gets
  // them in the order they were sent.
  std::shared_ptr<std::atomic<int>> inFlight;
};

// A room with sessions on this instance.
struct Room {
  explicit Room(std::string roomID) : id(std::move(roomID)), key(roomKey(id)), channel(roomChannel(id)) {}
  const std::string id, key, channel;

  // The delivery copy, read by the sessions' relays and written only by the
  // bus thread from the announcements, in Redis's order.
  std::shared_mutex mu;
  std::unordered_map<std::string, Member> members;       // registered here
  std::unordered_map<std::string, std::string> where;  // every member -> its instance

  // Bus thread only.
  std::unordered_map<std::uint64_t, Session> sessions;
  bool subscribeSent = false;
  // Set by the bus thread; the sessions read it to publish without it.
  std::atomic<bool> subscribed{false};
  // Commands held until the subscription is confirmed, so that this
  // instance hears every announcement its own scripts make.
  std::vector<std::function<void()>> waiting;

  // Under Impl::roomsMu: sessions holding a link.
  std::size_t holders = 0;
};

// A loop whose queued handlers can be destroyed before its owner's members.
struct BusLoop : asio::io_context {
  BusLoop() : asio::io_context(1) {}
  void dropHandlers() { shutdown(); }
};

}  // namespace

struct RedisBus::Impl {
  Impl(BusLocation location, std::string id)
      : loc(std::move(location)), instance(std::move(id)), ownChannel(instanceChannel(instance)) {}

  ~Impl() { halt(); }

  const BusLocation loc;
  const std::string instance;
  const std::string ownChannel;

  BusLoop io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::atomic<bool> halted{false};

  std::atomic<bool> up{false};
  std::atomic<std::uint64_t> nextConnection{0};

  std::mutex roomsMu;
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms;

  // Bus thread only.
  std::shared_ptr<RespConnection> pub, sub;
  // The publishing connection while the bus is up, for the sessions.
  std::mutex livePubMu;
  std::shared_ptr<RespConnection> livePub;

  std::shared_ptr<RespConnection> publisher() {
    std::lock_guard lock(livePubMu);
    return livePub;
  }
  void setPublisher(std::shared_ptr<RespConnection> p) {
    std::lock_guard lock(livePubMu);
    livePub = std::move(p);
  }
  bool connecting = false;
  bool stopping = false;
  bool timersStarted = false;
  std::string lastFailure;
  std::unordered_map<std::string, int> subscribeReplies;  // channel -> confirmations still to come
  // Bus thread only: members whose writers a relay found waiting and left
  // waiting, flushed once the bus thread has handled everything one read
  // from Redis brought (onReadHandled, which a failure does not skip), so
  // each gets one write and its own loop is not woken for it.
  std::vector<std::shared_ptr<ws::wsClient>> owed;
  asio::steady_timer heartbeat{io};
  asio::steady_timer reaper{io};
  asio::steady_timer retry{io};
  // The outcome of the first attempt to connect, for the start-up: "" or why not.
  std::shared_ptr<std::promise<std::string>> firstOutcome = std::make_shared<std::promise<std::string>>();

  template <class F>
  void post(F&& f) {
    if (!halted.load(std::memory_order_acquire)) asio::post(io, std::forward<F>(f));
  }

  void halt() {
    if (halted.exchange(true)) return;
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    io.dropHandlers();
  }

  std::shared_ptr<Room> findRoom(std::string_view id) {
    std::lock_guard lock(roomsMu);
    auto it = rooms.find(std::string(id));
    return it == rooms.end() ? nullptr : it->second;
  }

  // --- connection ---

  void connect() {
    if (connecting || stopping || up) return;
    connecting = true;
    auto p = std::make_shared<RespConnection>(io);
    auto s = std::make_shared<RespConnection>(io);
    pub = p;
    sub = s;
    p->connect(loc, [this, p, s](const std::string& err) {
      if (p != pub) return;
      if (!err.empty()) return connectFailed(err);
      s->connect(loc, [this, p, s](const std::string& err) {
        if (s != sub) return;
        if (!err.empty()) return connectFailed(err);
        // Raw pointers: a connection holding a handle on itself would never be freed.
        p->onFailure([this, raw = p.get()](const std::string& why) {
          if (raw == pub.get()) lost(why);
        });
        s->onFailure([this, raw = s.get()](const std::string& why) {
          if (raw == sub.get()) lost(why);
        });
        s->onPush([this](Reply& r) { onPush(r); });
        s->onMessage([this](std::string_view channel, std::string_view message) { onMessage(channel, message); });
        s->onReadHandled([this] { flushOwed(); });
        ++subscribeReplies[ownChannel];
        s->command({"SUBSCRIBE", ownChannel});
      });
    });
  }

  void connectFailed(const std::string& why) {
    connecting = false;
    dropConnections();
    if (firstOutcome) {
      firstOutcome->set_value(why);
      firstOutcome.reset();
      return;  // the start-up fails; nothing to retry
    }
    if (why != lastFailure) base::logLine("bus: cannot reach Redis at " + DescribeBusLocation(loc) + ": " + why);
    lastFailure = why;
    scheduleRetry();
  }

  void scheduleRetry() {
    if (stopping) return;
    retry.expires_after(retryEvery);
    retry.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) connect();
    });
  }

  void dropConnections() {
    if (pub) pub->close();
    if (sub) sub->close();
    subscribeReplies.clear();
  }

  // Our own channel is subscribed: entries this instance left behind when
  // it last lost Redis are cleared (and their leaves announced) before
  // anything new is registered.
  void ready() {
    connecting = false;
    pub->command({"EVAL", reapScript, "0", kPrefix, instance});
    pub->command({"SET", heartbeatKey(instance), "1", "PX", heartbeatLifeMs});
    pub->command({"SADD", instancesKey(), instance});
    setPublisher(pub);
    up = true;
    lastFailure.clear();
    base::logLine("bus: connected to Redis at " + DescribeBusLocation(loc) + " as instance " + instance);
    std::vector<std::shared_ptr<Room>> open;
    {
      std::lock_guard lock(roomsMu);
      for (auto& [id, room] : rooms) open.push_back(room);
    }
    for (auto& room : open) subscribe(*room);
    if (!timersStarted) {
      timersStarted = true;
      beat();
      reap();
    }
    if (firstOutcome) {
      firstOutcome->set_value("");
      firstOutcome.reset();
    }
  }

  // Every session of this instance ends: its members can no longer be
  // reached nor announced. New sessions are refused until Redis is back.
  void lost(const std::string& why) {
    if (!up && !connecting) return;
    up = false;
    setPublisher(nullptr);
    connecting = false;
    dropConnections();
    base::logLine("bus: lost Redis at " + DescribeBusLocation(loc) + ": " + why + "; closing signalling sessions");
    lastFailure = why;
    std::vector<std::shared_ptr<Room>> open;
    {
      std::lock_guard lock(roomsMu);
      for (auto& [id, room] : rooms) open.push_back(room);
    }
    for (auto& room : open) {
      room->subscribeSent = false;
      room->subscribed = false;
      room->waiting.clear();
      {
        std::unique_lock lock(room->mu);
        room->members.clear();
        room->where.clear();
      }
      for (auto& [conn, session] : room->sessions) session.client->closeWith(closeServiceRestart);
    }
    scheduleRetry();
  }

  void beat() {
    if (up) pub->command({"SET", heartbeatKey(instance), "1", "PX", heartbeatLifeMs});
    heartbeat.expires_after(heartbeatEvery);
    heartbeat.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && !stopping) beat();
    });
  }

  void reap() {
    if (up) pub->command({"EVAL", reapScript, "0", kPrefix, ""}, logIfError("reap"));
    reaper.expires_after(reapEvery);
    reaper.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && !stopping) reap();
    });
  }

  static RespConnection::Callback logIfError(const char* what) {
    return [what](const Reply* r) {
      if (r && r->isError()) base::logLine(std::string("bus: ") + what + " failed: " + r->str);
    };
  }

  // --- subscriptions ---

  void subscribe(Room& room) {
    if (!up || room.subscribeSent) return;
    room.subscribeSent = true;
    ++subscribeReplies[room.channel];
    sub->command({"SUBSCRIBE", room.channel});
  }

  void whenSubscribed(const std::shared_ptr<Room>& room, std::function<void()> op) {
    if (!up) return;  // the session is being closed
    if (room->subscribed) return op();
    room->waiting.push_back(std::move(op));
    subscribe(*room);
  }

  void subscribed(const std::string& channel) {
    auto it = subscribeReplies.find(channel);
    if (it != subscribeReplies.end() && --it->second > 0) return;
    if (it != subscribeReplies.end()) subscribeReplies.erase(it);
    if (channel == ownChannel) {
      if (connecting) ready();
      return;
    }
    auto room = findRoom(std::string_view(channel).substr(roomChannelPrefix.size()));
    if (!room || !room->subscribeSent || room->subscribed) return;
    room->subscribed.store(true, std::memory_order_release);
    auto ops = std::move(room->waiting);
    room->waiting.clear();
    for (auto& op : ops) op();
  }

  void onPush(Reply& r) {
    if (r.elements.size() < 3 || r.elements[1].kind != Reply::String) return;
    if (r.elements[0].str == "subscribe") subscribed(r.elements[1].str);
  }

  void onMessage(std::string_view channel, std::string_view message) {
    if (channel == ownChannel) return onRelay(message);
    if (channel.starts_with(roomChannelPrefix)) onAnnouncement(channel.substr(roomChannelPrefix.size()), message);
  }

  // --- what arrives ---

  void onAnnouncement(std::string_view roomID, std::string_view message) {
    Announcement a;
    if (!parseAnnouncement(message, a)) return;
    auto room = findRoom(roomID);
    if (!room) return;
    std::vector<interfaces::rest::dto::responses::ParticipantBrief> participants;
    participants.reserve(a.entries.size());
    std::unordered_map<std::string, std::string> where;
    for (const Entry& e : a.entries) {
      participants.push_back({std::string(e.user), std::string(e.name)});
      where.emplace(e.user, e.instance);
    }
    const std::string user(a.user);
    Session* own = nullptr;
    std::uint64_t connection = 0;
    if (a.instance == instance) {
      connection = parseConnection(a.connection);
      auto s = room->sessions.find(connection);
      if (s != room->sessions.end()) own = &s->second;
    }
    const ws::Message m = ws::presenceMessage(a.kind == 'J' ? ws::Presence::Join : ws::Presence::Leave, room->id,
                                              user, std::string(a.name), std::move(participants));
    {
      std::unique_lock lock(room->mu);
      auto it = room->members.find(user);
      if (a.kind == 'J') {
        // Whichever connection held the user here loses it, abruptly.
        if (it != room->members.end()) it->second.client->closeConn();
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
    if (own) own->inFlight->fetch_sub(1, std::memory_order_release);
  }

  void onRelay(std::string_view message) {
    Relay rl;
    if (!parseRelay(message, rl)) return;
    auto room = findRoom(rl.room);
    if (!room) return;
    std::string onward;
    {
      std::shared_lock lock(room->mu);
      if (auto it = room->members.find(std::string(rl.target)); it != room->members.end()) {
        bool owesFlush = false;
        if (it->second.client->trySendHeld(std::make_shared<const std::string>(rl.payload), owesFlush) && owesFlush)
          flushLater(it->second.client);
      } else if (!rl.loopConnection.empty()) {
        auto w = room->where.find(std::string(rl.target));
        if (w != room->where.end() && w->second != instance) onward = w->second;
      }
    }
    if (!onward.empty()) publishRelay(onward, room->id, rl.target, "", rl.payload);
    if (!rl.loopConnection.empty()) {
      auto s = room->sessions.find(parseConnection(rl.loopConnection));
      if (s != room->sessions.end()) s->second.inFlight->fetch_sub(1, std::memory_order_release);
    }
  }

  // Written once the rest of the read has been handled (onReadHandled), so
  // that a burst for one member leaves in one write.
  void flushLater(const std::shared_ptr<ws::wsClient>& client) { owed.push_back(client); }

  void flushOwed() {
    for (auto& c : owed) c->flushHere();
    owed.clear();
  }

  // --- what goes out ---

  // False when the relay was dropped (Redis gone, or too much waiting for it).
  bool publishRelay(std::string_view inst, std::string_view roomID, std::string_view target,
                    std::string_view loopConnection, std::string_view payload) {
    if (!up) return false;
    return pub->sendNow({"PUBLISH", instanceChannel(inst), encodeRelay(roomID, target, loopConnection, payload)});
  }

  // One of the session's messages will not come back through Redis.
  void settle(const std::shared_ptr<Room>& room, std::uint64_t connection) {
    auto s = room->sessions.find(connection);
    if (s != room->sessions.end()) s->second.inFlight->fetch_sub(1, std::memory_order_release);
  }

  // A failed script announces nothing: the session must not wait for it.
  RespConnection::Callback settleOnError(const std::shared_ptr<Room>& room, std::uint64_t connection,
                                         const char* what) {
    return [this, room, connection, what](const Reply* r) {
      if (!r || !r->isError()) return;
      base::logLine(std::string("bus: ") + what + " failed: " + r->str);
      settle(room, connection);
    };
  }

  void runJoin(const std::shared_ptr<Room>& room, const ws::wsClient& c, std::uint64_t connection) {
    const std::string conn = std::to_string(connection);
    pub->command({"EVAL", joinScript, "3", room->key, roomsOfKey(instance), instancesKey(), room->id, c.userID,
                  c.username, instance, conn, room->channel},
                 settleOnError(room, connection, "join"));
  }

  void runLeave(const std::shared_ptr<Room>& room, const ws::wsClient& c, std::uint64_t connection) {
    const std::string conn = std::to_string(connection);
    pub->command({"EVAL", leaveScript, "1", room->key, room->id, c.userID, c.username, instance, conn,
                  room->channel, kPrefix},
                 settleOnError(room, connection, "leave"));
  }

  // --- sessions ---

  void release(const std::shared_ptr<Room>& room, std::uint64_t connection) {
    std::lock_guard lock(roomsMu);
    const bool last = --room->holders == 0;
    if (last) {
      auto it = rooms.find(room->id);
      if (it != rooms.end() && it->second == room) rooms.erase(it);
    }
    // Posted under the lock: a new session of the room subscribes after this
    // unsubscribes.
    post([this, room, connection, last] {
      room->sessions.erase(connection);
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
};

namespace {

class Link final : public ws::RoomLink {
 public:
  Link(std::shared_ptr<RedisBus::Impl> bus, std::shared_ptr<Room> room, std::uint64_t connection,
       std::shared_ptr<std::atomic<int>> inFlight)
      : bus_(std::move(bus)), room_(std::move(room)), connection_(connection), inFlight_(std::move(inFlight)) {}

  ~Link() override { bus_->release(room_, connection_); }

  void join(const std::shared_ptr<ws::wsClient>& client) override {
    inFlight_->fetch_add(1, std::memory_order_relaxed);
    bus_->post([bus = bus_.get(), room = room_, client, conn = connection_] {
      bus->whenSubscribed(room, [bus, room, client, conn] { bus->runJoin(room, *client, conn); });
    });
  }

  bool leave(const std::shared_ptr<ws::wsClient>& client) override {
    bool held = false;
    {
      std::shared_lock lock(room_->mu);
      held = room_->where.contains(client->userID);
    }
    inFlight_->fetch_add(1, std::memory_order_relaxed);
    bus_->post([bus = bus_.get(), room = room_, client, conn = connection_] {
      bus->whenSubscribed(room, [bus, room, client, conn] { bus->runLeave(room, *client, conn); });
    });
    return held;
  }

  bool relay(const ws::wsClient& from, const std::string& targetID, ws::Message m) override {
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
      if (auto pub = bus_->publisher())
        pub->sendSoon({"PUBLISH", instanceChannel(inst), encodeRelay(room_->id, targetID, "", *m)},
                      [&from](std::function<void()> task) { from.defer(std::move(task)); });
      return true;
    }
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
        if (!bus->publishRelay(inst, room->id, targetID, loop, *m) && !loop.empty()) bus->settle(room, conn);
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
  auto impl = std::make_shared<Impl>(std::move(*loc), settings.instanceID);
  auto first = impl->firstOutcome->get_future();
  impl->thread = std::thread([p = impl.get()] { p->io.run(); });
  impl->post([p = impl.get()] { p->connect(); });
  std::string why = "no answer within 10 s";
  if (first.wait_for(connectLimit) == std::future_status::ready) why = first.get();
  if (!why.empty()) {
    impl->halt();
    return base::fail("bus: cannot connect to Redis at " + DescribeBusLocation(impl->loc) + ": " + why);
  }
  return std::unique_ptr<RedisBus>(new RedisBus(std::move(impl)));
}

std::shared_ptr<ws::RoomLink> RedisBus::open(const std::shared_ptr<ws::wsClient>& client) {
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
  return std::make_shared<Link>(impl_, std::move(room), connection, std::move(inFlight));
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
    if (!b->up) return done->set_value();
    // This instance's members leave now rather than at the next reaper.
    b->pub->command({"EVAL", reapScript, "0", kPrefix, b->instance}, Impl::logIfError("leave on shutdown"));
    b->pub->command({"DEL", heartbeatKey(b->instance)}, [done](const Reply*) { done->set_value(); });
  });
  future.wait_for(stopLimit);
  bus.halt();
}

std::string DefaultInstanceID() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::strcpy(host, "localhost");
  return std::string(host) + "-" + std::to_string(::getpid());
}

base::Status CheckInstanceID(const std::string& id) {
  if (id.empty() || id.size() > 100) return base::fail("instance id: want 1 to 100 characters");
  for (unsigned char c : id)
    if (c <= 0x20 || c == 0x7f) return base::fail("instance id: no spaces or control characters");
  return {};
}

}  // namespace quillmesh::infrastructure::bus::redis
