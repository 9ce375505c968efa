// The bus's connections to Redis: connecting, losing and recovering them,
// the instance's claim on its name with its heartbeat, the reaper, and the
// subscriptions. Bus thread only.
#include <openssl/evp.h>

#include "base/log.hpp"
#include "base/random.hpp"
#include "infrastructure/bus/redis/bus_impl.hpp"

namespace quillmesh::infrastructure::bus::redis {

using namespace std::chrono_literals;

namespace {

// Also the pace at which the list of instances that read concatenated relays is refreshed, since
// the heartbeat script's answer carries it.
constexpr auto heartbeatEvery = 2s;
constexpr auto reapEvery = 5s;
// Paces both a new attempt to connect and a new try at a taken claim; the two share the retry
// timer, so arming it for one replaces the other.
constexpr auto retryEvery = 1s;
// Each connection, connecting and logging in; the start-up's own wait is
// longer, since the two connect one after the other.
constexpr auto connectLimit = 5s;
// Both connections ping; a Redis that answers nothing for this long counts
// as lost, well before the instance's claim (10 s) could lapse, so the
// instance has closed its sessions before anyone could reap its members.
constexpr auto pingEvery = 2s;
constexpr auto silenceLimit = 6s;

// A claim found taken is tried again for this long before giving up: the
// holder may be this instance's own previous process, dead, whose claim
// lapses within its lifetime.
constexpr auto claimWait = 12s;

// Two lower-case digits a byte, high half first: the byte 0x3f gives '3' (0x3f >> 4 = 3) and then
// 'f' (0x3f & 15 = 15).
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

// Hashing here rather than taking the answer to SCRIPT LOAD lets EVALSHA be sent without waiting
// for Redis. The text is kept as a view, so the script's characters must outlive this object.
LoadedScript::LoadedScript(std::string_view script) : text(script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha1(), nullptr);
  sha = hex(digest, len);
}

// Sixteen random bytes become 32 hex digits. A failed random source gives nullopt rather than a
// guessable token.
std::optional<std::string> newClaimToken() {
  unsigned char bytes[16];
  if (!base::secureRandom(bytes, sizeof bytes)) return std::nullopt;
  return hex(bytes, sizeof bytes);
}

// The instance member is declared before ownChannel and so is set first, which ownChannel's
// initializer relies on. The mark ends the claim's value, where learnReader() of other instances
// looks for it.
RedisBus::Impl::Impl(BusLocation location, std::string id, std::string token, std::size_t maxMembers)
    : loc(std::move(location)),
      instance(std::move(id)),
      ownChannel(instanceChannel(instance)),
      claimToken(std::move(token) + std::string(readsConcatenatedMark)),
      maxMembers(std::to_string(maxMembers)) {}

// The connecting flag stays set through discovery, both connections, the own channel's
// subscription and the claim. Only becomeUp(), connectFailed() or lost() clears it here, and until
// then further calls return at once.
void RedisBus::Impl::connect() {
  if (connecting || stopping || up) return;
  connecting = true;
  if (loc.sentinels.empty()) return connectTo(loc);
  discover(0, "");
}

namespace {

// Only host and port are filled in; whatever else loc holds is meant for Redis and is not carried
// over to the sentinel.
BusLocation sentinelAt(const BusLocation& loc, std::size_t i) {
  BusLocation s;
  s.host = loc.sentinels[i].host;
  s.port = loc.sentinels[i].port;
  return s;
}

}  // namespace

// Walks the list by calling itself with i + 1 from the callbacks, passing on the latest reason.
// With two sentinels, discover(2, "master unknown") ends the attempt and reports that reason in
// brackets.
void RedisBus::Impl::discover(std::size_t i, const std::string& why) {
  if (!connecting) return;
  if (i == loc.sentinels.size())
    return connectFailed("no sentinel named the master " + loc.masterName + (why.empty() ? "" : " (" + why + ")"));
  // Held by no member of the bus: the callbacks below carry the handle, and each outcome closes
  // the connection before going on.
  auto q = std::make_shared<RespConnection>(io);
  q->connect(
      sentinelAt(loc, i), connectLimit,
      [this, q, i](const std::string& err) {
        if (!err.empty()) {
          q->close();
          return discover(i + 1, err);
        }
        q->command({"SENTINEL", "get-master-addr-by-name", loc.masterName}, [this, q, i](const Reply* r) {
          q->close();
          const bool named = r && r->kind == Reply::Array && r->elements.size() == 2 &&
                             r->elements[0].kind == Reply::String && r->elements[1].kind == Reply::String;
          if (!named) return discover(i + 1, !r ? "connection lost" : r->isError() ? r->str : "master unknown");
          // Copied from loc so that the remaining settings still apply to the master; only the
          // address changes, and the sentinel list is emptied.
          BusLocation master = loc;
          master.sentinels.clear();
          master.host = r->elements[0].str;
          const std::string& port = r->elements[1].str;
          if (std::from_chars(port.data(), port.data() + port.size(), master.port).ec != std::errc())
            return discover(i + 1, "bad port " + port);
          watchSentinel(i);
          connectTo(master);
        });
      },
      true);
}

void RedisBus::Impl::watchSentinel(std::size_t i) {
  // One sentinel is watched at a time, the one that answered last. The callbacks compare against
  // watch, so a connection already replaced neither resets the new one nor subscribes.
  if (watch) watch->close();
  auto w = std::make_shared<RespConnection>(io);
  watch = w;
  w->onMessage([this](std::string_view, std::string_view message) { onSwitch(message); });
  w->onFailure([this, raw = w.get()](const std::string&) {
    // Watched again from whichever sentinel the next attempt asks.
    if (raw == watch.get()) watch.reset();
  });
  w->connect(
      sentinelAt(loc, i), connectLimit,
      [this, w](const std::string& err) {
        if (err.empty() && w == watch) w->command({"SUBSCRIBE", "+switch-master"});
      },
      true);
}

// The blank after the name keeps a master called "main" from matching a message about "main2".
void RedisBus::Impl::onSwitch(std::string_view message) {
  // "<master name> <old ip> <old port> <new ip> <new port>"
  if (!message.starts_with(loc.masterName + " ")) return;
  // The inner search finds the blank before the new port, the outer one the blank before the new
  // address. From "main a 1 b 2" this leaves "b 2", logged as "b:2".
  const auto newAt = message.rfind(' ', message.rfind(' ') - 1);
  const std::string now(message.substr(newAt + 1));
  lost("the master moved to " + now.substr(0, now.find(' ')) + ":" + now.substr(now.find(' ') + 1));
}

// Opens the publishing connection, then the subscribing one, then subscribes the instance's own
// channel. The attempt goes on in ready() once onPush() hears that confirmation.
void RedisBus::Impl::connectTo(const BusLocation& where) {
  target = where;
  auto p = std::make_shared<RespConnection>(io);
  auto s = std::make_shared<RespConnection>(io);
  // Stored before connecting, because the callbacks tell a current connection from a replaced one
  // by comparing with pub and sub.
  pub = p;
  sub = s;
  // Watched from the start: a connection that fails while the other is
  // still connecting must not leave the bus half up. Raw pointers: a
  // connection holding a handle on itself would never be freed.
  for (RespConnection* raw : {p.get(), s.get()}) {
    raw->onFailure([this, raw](const std::string& why) {
      if (raw != pub.get() && raw != sub.get()) return;
      if (connecting) return connectFailed(why);
      lost(why);
    });
  }
  s->onPush([this](Reply& r) { onPush(r); });
  s->onMessage([this](std::string_view channel, std::string_view message) { onMessage(channel, message); });
  s->onReadHandled([this] { flushOwed(); });
  p->connect(target, connectLimit, [this, p, s](const std::string& err) {
    if (p != pub || !connecting) return;
    if (!err.empty()) return connectFailed(err);
    s->connect(target, connectLimit, [this, s](const std::string& err) {
      if (s != sub || !connecting) return;
      if (!err.empty()) return connectFailed(err);
      // Counted before it is sent, so that subscribed() finds the entry when the confirmation
      // comes.
      ++subscribeReplies[ownChannel];
      s->command({"SUBSCRIBE", ownChannel});
    });
  });
}

// One failure can be reported twice, by the connection's failure handler and by its connect
// callback; the check on connecting lets only the first count.
void RedisBus::Impl::connectFailed(const std::string& why) {
  if (!connecting) return;
  connecting = false;
  dropConnections();
  if (firstOutcome) {
    firstOutcome->set_value(why);
    firstOutcome.reset();
    return;  // the start-up fails; nothing to retry
  }
  // Logged only when the reason changes: a Redis that refuses for a minute, tried about once a
  // second, gives one line and not sixty.
  if (why != lastFailure) base::logLine("bus: cannot reach Redis at " + DescribeBusLocation(loc) + ": " + why);
  lastFailure = why;
  scheduleRetry();
}

void RedisBus::Impl::scheduleRetry() {
  if (stopping) return;
  // Setting the expiry cancels a wait still pending, whose handler then gets an error and does
  // nothing, so at most one retry is outstanding.
  retry.expires_after(retryEvery);
  retry.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) connect();
  });
}

// The pointers stay set after closing, so a late callback still finds p == pub; that is why
// callbacks test up or connecting as well. The counts go because confirmations due on the old
// connection will not arrive on the next one.
void RedisBus::Impl::dropConnections() {
  if (pub) pub->close();
  if (sub) sub->close();
  subscribeReplies.clear();
}

// The first of args is the number of keys, as EVALSHA expects after the hash. The script is
// captured by reference until the reply, so it has to live as long as the bus, as Impl's own
// scripts do.
bool RedisBus::Impl::runScript(const LoadedScript& script, std::vector<std::string> args, RespConnection::Callback cb,
                               bool bounded) {
  auto p = pub;
  // Shared with the reply handler, because the views in command point into these strings and the
  // second try with EVAL needs them again.
  auto kept = std::make_shared<std::vector<std::string>>(std::move(args));
  std::vector<std::string_view> command{"EVALSHA", script.sha};
  command.insert(command.end(), kept->begin(), kept->end());
  auto onReply = [this, p, &script, kept, cb = std::move(cb)](const Reply* r) {
    // Redis lost its scripts since we loaded them (SCRIPT FLUSH): the text
    // goes along once more, which loads it again.
    if (r && r->isError() && r->str.starts_with("NOSCRIPT") && p == pub) {
      std::vector<std::string_view> again{"EVAL", script.text};
      again.insert(again.end(), kept->begin(), kept->end());
      // Sent without the bound even for a bounded call, since the caller has already been told
      // that its command was accepted.
      return p->command(again, cb);
    }
    if (cb) cb(r);
  };
  if (bounded) return p->tryCommand(command, std::move(onReply));
  p->command(command, std::move(onReply));
  return true;
}

void RedisBus::Impl::ready() {
  // Redis runs one connection's commands in order, so the scripts are loaded before the calls
  // queued behind them arrive.
  for (const LoadedScript* s : {&joinS, &leaveS, &reapS, &claimS, &heartbeatS, &releaseS})
    pub->command({"SCRIPT", "LOAD", s->text}, logIfError("loading a script"));
  pub->keepAlive(pingEvery, silenceLimit);
  sub->keepAlive(pingEvery, silenceLimit);
  // Names this instance, unlike the periodic reap(), which passes an empty name. It is queued
  // ahead of the claim, so the old entries are dealt with before the bus comes up.
  runScript(reapS, {"0", std::string(kPrefix), instance, std::string(claimLifeMs), std::string(clockGapMs)},
            logIfError("clearing what this instance left behind"));
  claim();
}

// An answer of 1 means the name is ours. Otherwise the claim is tried again every second until the
// deadline, with connecting still set, so the bus stays closed to sessions meanwhile.
void RedisBus::Impl::claim() {
  runScript(claimS, {"1", heartbeatKey(instance), claimToken, std::string(claimLifeMs)},
            [this, p = pub](const Reply* r) {
              if (p != pub || !connecting || !r) return;  // a lost connection is handled as such
              if (r->isError()) return connectFailed("claiming the instance name: " + r->str);
              if (r->integer == 1) {
                claimGiveUp = {};
                return becomeUp();
              }
              const auto now = std::chrono::steady_clock::now();
              // A zero time point means no wait has begun. The first refusal, at second 0, sets
              // the deadline to second 12 and logs once; a refusal at or after second 12 ends the
              // attempt.
              if (claimGiveUp == std::chrono::steady_clock::time_point{}) {
                claimGiveUp = now + claimWait;
                base::logLine("bus: the instance name " + instance +
                              " is held by another process; waiting for its claim to lapse");
              }
              if (now >= claimGiveUp) {
                claimGiveUp = {};
                return connectFailed("the instance name " + instance + " is in use by another instance");
              }
              retry.expires_after(retryEvery);
              retry.async_wait([this, p](const boost::system::error_code& ec) {
                if (!ec && p == pub && connecting) claim();
              });
            });
}

void RedisBus::Impl::becomeUp() {
  connecting = false;
  pub->command({"SADD", instancesKey(), instance});
  // The publisher is in place before up turns true, and lost() goes the other way round.
  setPublisher(pub);
  up = true;
  lastFailure.clear();
  const std::string master =
      loc.sentinels.empty() ? "" : " (master " + target.host + ":" + std::to_string(target.port) + ")";
  base::logLine("bus: connected to Redis at " + DescribeBusLocation(loc) + master + " as instance " + instance);
  // Copied so that roomsMu is not held while subscribing; the shared pointers keep the rooms alive
  // meanwhile.
  std::vector<std::shared_ptr<Room>> open;
  {
    std::lock_guard lock(roomsMu);
    for (auto& [id, room] : rooms) open.push_back(room);
  }
  // lost() reset subscribeSent, so rooms that outlived the old connection are subscribed again on
  // the new one.
  for (auto& room : open) subscribe(*room);
  // Both timers re-arm themselves even while the bus is down, so they are started on the first
  // success only.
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

// The flags are cleared before the connections are closed, so a failure reported by that closing
// returns at the first line instead of running all this twice.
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
    // The held commands are dropped, not run: the sessions that asked for them are closed below.
    room->waiting.clear();
    {
      // Exclusive, because sessions read this copy from their own threads.
      std::unique_lock lock(room->mu);
      room->members.clear();
      room->where.clear();
    }
    for (auto& [conn, session] : room->sessions) session.client->closeWith(closeServiceRestart);
  }
  scheduleRetry();
}

void RedisBus::Impl::beat() {
  if (up) {
    runScript(heartbeatS, {"1", heartbeatKey(instance), claimToken, std::string(claimLifeMs), std::string(kPrefix),
                           std::string(clockGapMs), std::string(readsConcatenatedMark)},
              [this, p = pub](const Reply* r) {
                if (p != pub || !up || !r) return;
                // An error says nothing about who holds the claim, so the bus stays up and the
                // next beat tries again.
                if (r->isError()) return base::logLine("bus: heartbeat failed: " + r->str);
                // The claim lapsed (and the reaper may have taken this
                // instance's members) or another process took the name.
                if (r->kind != Reply::Array || r->elements.empty() || r->elements[0].integer != 1)
                  return lost("this instance's claim on its name lapsed");
                std::vector<std::string> readers;
                // The first element is the outcome, the rest are instance names: an answer of 1,
                // "a", "b" makes a and b the readers.
                for (std::size_t i = 1; i < r->elements.size(); ++i) readers.push_back(r->elements[i].str);
                setReaders(std::move(readers));
              });
  }
  // Armed whether or not the bus is up, so beats resume by themselves after a reconnection.
  heartbeat.expires_after(heartbeatEvery);
  heartbeat.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopping) beat();
  });
}

void RedisBus::Impl::setReaders(std::vector<std::string> readers) {
  // Forgetting who was asked lets learnReader() ask again about an instance that the new list
  // leaves out.
  readersAsked.clear();
  std::lock_guard lock(readersMu);
  concatenatedReaders = std::move(readers);
}

void RedisBus::Impl::learnReader(std::string_view inst) {
  if (inst == instance || !up || !readersAsked.emplace(inst).second) return;
  pub->command({"GET", heartbeatKey(inst)}, [this, p = pub, name = std::string(inst)](const Reply* r) {
    if (p != pub || !r || r->kind != Reply::String || !r->str.ends_with(readsConcatenatedMark)) return;
    std::lock_guard lock(readersMu);
    // A heartbeat's answer may have listed the name while this one was under way.
    if (std::find(concatenatedReaders.begin(), concatenatedReaders.end(), name) == concatenatedReaders.end())
      concatenatedReaders.push_back(name);
  });
}

void RedisBus::Impl::reap() {
  if (up) {
    runScript(reapS, {"0", std::string(kPrefix), "", std::string(claimLifeMs), std::string(clockGapMs)},
              logIfError("reap"));
  }
  reaper.expires_after(reapEvery);
  reaper.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopping) reap();
  });
}

// Keeps only the pointer, so what must be a string literal or live as long. A null reply is passed
// over, as the failure handler reports a lost connection.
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

// Runs op at once when the confirmation is in, otherwise queues it; queued operations run in the
// order they came.
void RedisBus::Impl::whenSubscribed(const std::shared_ptr<Room>& room, std::function<void()> op) {
  if (!up) return;  // the session is being closed
  if (room->subscribed) return op();
  room->waiting.push_back(std::move(op));
  subscribe(*room);
}

void RedisBus::Impl::subscribed(const std::string& channel) {
  auto it = subscribeReplies.find(channel);
  // Only the last confirmation due counts. If a channel was subscribed twice before Redis
  // answered, the count is 2: the first answer lowers it to 1 and returns, the second reaches 0
  // and goes on.
  if (it != subscribeReplies.end() && --it->second > 0) return;
  if (it != subscribeReplies.end()) subscribeReplies.erase(it);
  if (channel == ownChannel) {
    // The own channel's confirmation is what moves a connecting bus on to loading scripts and
    // claiming its name.
    if (connecting) ready();
    return;
  }
  if (!channel.starts_with(roomChannelPrefix)) return lost("Redis confirmed a subscription never asked for");
  auto room = findRoom(std::string_view(channel).substr(roomChannelPrefix.size()));
  if (!room || !room->subscribeSent || room->subscribed) return;
  room->subscribed.store(true, std::memory_order_release);
  // Moved out first, so that an operation which touches the waiting list does not disturb the
  // loop.
  auto ops = std::move(room->waiting);
  room->waiting.clear();
  for (auto& op : ops) op();
}

void RedisBus::Impl::onPush(Reply& r) {
  const std::string& kind = r.elements[0].str;
  if (kind == "pong") return;  // a keep-alive's answer: hearing it was the point
  // A subscription's confirmation has three parts: the kind, the channel and the number of
  // channels now subscribed.
  const bool wellFormed =
      r.elements.size() == 3 && r.elements[1].kind == Reply::String && r.elements[2].kind == Reply::Integer;
  // Anything else in its place means the connection no longer speaks the
  // protocol we think it does: it is dropped, and the bus starts afresh.
  if (!wellFormed) return lost("unexpected reply from Redis");
  // Other well-formed kinds, such as an unsubscribe's confirmation, need no action.
  if (kind == "subscribe") subscribed(r.elements[1].str);
}

}  // namespace quillmesh::infrastructure::bus::redis
