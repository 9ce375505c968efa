// The bus's connections to Redis: connecting, losing and recovering them,
// the heartbeat and the reaper, and the subscriptions. Bus thread only.
#include "base/log.hpp"
#include "infrastructure/bus/redis/bus_impl.hpp"

namespace quillmesh::infrastructure::bus::redis {

using namespace std::chrono_literals;

namespace {

constexpr auto heartbeatEvery = 2s;
constexpr std::string_view heartbeatLifeMs = "10000";
constexpr auto reapEvery = 5s;
constexpr auto retryEvery = 1s;

}  // namespace

void RedisBus::Impl::connect() {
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

void RedisBus::Impl::connectFailed(const std::string& why) {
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

void RedisBus::Impl::scheduleRetry() {
  if (stopping) return;
  retry.expires_after(retryEvery);
  retry.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) connect();
  });
}

void RedisBus::Impl::dropConnections() {
  if (pub) pub->close();
  if (sub) sub->close();
  subscribeReplies.clear();
}

void RedisBus::Impl::ready() {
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

void RedisBus::Impl::lost(const std::string& why) {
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

void RedisBus::Impl::beat() {
  if (up) pub->command({"SET", heartbeatKey(instance), "1", "PX", heartbeatLifeMs});
  heartbeat.expires_after(heartbeatEvery);
  heartbeat.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopping) beat();
  });
}

void RedisBus::Impl::reap() {
  if (up) pub->command({"EVAL", reapScript, "0", kPrefix, ""}, logIfError("reap"));
  reaper.expires_after(reapEvery);
  reaper.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopping) reap();
  });
}

RespConnection::Callback RedisBus::Impl::logIfError(const char* what) {
  return [what](const Reply* r) {
    if (r && r->isError()) base::logLine(std::string("bus: ") + what + " failed: " + r->str);
  };
}

void RedisBus::Impl::subscribe(Room& room) {
  if (!up || room.subscribeSent) return;
  room.subscribeSent = true;
  ++subscribeReplies[room.channel];
  sub->command({"SUBSCRIBE", room.channel});
}

void RedisBus::Impl::whenSubscribed(const std::shared_ptr<Room>& room, std::function<void()> op) {
  if (!up) return;  // the session is being closed
  if (room->subscribed) return op();
  room->waiting.push_back(std::move(op));
  subscribe(*room);
}

void RedisBus::Impl::subscribed(const std::string& channel) {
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

void RedisBus::Impl::onPush(Reply& r) {
  if (r.elements.size() < 3 || r.elements[1].kind != Reply::String) return;
  if (r.elements[0].str == "subscribe") subscribed(r.elements[1].str);
}

}  // namespace quillmesh::infrastructure::bus::redis
