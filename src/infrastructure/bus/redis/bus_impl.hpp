#pragma once
// The Redis bus's inner state, shared by its parts: the local copy of the
// rooms this instance serves (redis_bus.cpp), the connections to Redis with
// their heartbeat and reaper (bus_connection.cpp), and what arrives and
// leaves through them (delivery.cpp). Included by those files only: it
// brings Asio in.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "infrastructure/bus/redis/location.hpp"
#include "infrastructure/bus/redis/redis_bus.hpp"
#include "infrastructure/bus/redis/resp.hpp"
#include "infrastructure/bus/redis/scripts.hpp"
#include "infrastructure/bus/redis/wire.hpp"
#include "signalling/client.hpp"
#include "signalling/room_bus.hpp"

namespace quillmesh::infrastructure::bus::redis {

namespace asio = boost::asio;

// "Service restart": the client should come back, which the page does.
inline constexpr int closeServiceRestart = 1012;
// How long an instance's claim on its name lasts unless renewed: five
// heartbeats, so one late answer never costs an instance its members.
inline constexpr std::string_view claimLifeMs = "10000";
// Read once: every announcement's channel is matched against it.
inline const std::string roomChannelPrefix = roomChannel("");

// A member of this instance as the delivery copy holds it.
struct Member {
  std::shared_ptr<signalling::wsClient> client;
  std::uint64_t connection = 0;
};

// A session of this instance in the room, joined or not.
struct Session {
  std::shared_ptr<signalling::wsClient> client;
  // Announcements and relays of this session still on their way back from
  // Redis: while any is, its relays take the same way, so each receiver gets
  // them in the order they were sent.
  std::shared_ptr<std::atomic<int>> inFlight;
  // Membership changes ('J' or 'L'): one runs at a time per session, and
  // what the client asks for meanwhile waits in one slot, where only the
  // last request counts, so a client sending joins and leaves in a loop
  // costs Redis one script at a time rather than a queue of them.
  char changeRunning = 0;
  char changeWaiting = 0;
};

// A script run by its SHA-1, as Redis names the scripts it has loaded.
struct LoadedScript {
  explicit LoadedScript(std::string_view script);
  std::string_view text;
  std::string sha;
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

struct RedisBus::Impl {
  Impl(BusLocation location, std::string id, std::string token, std::size_t maxMembers);

  ~Impl() { halt(); }

  const BusLocation loc;
  const std::string instance;
  const std::string ownChannel;
  // Random, this process's own: only the holder of the instance name's claim
  // renews it.
  const std::string claimToken;
  // The join script's limit argument: registered users per room, "0" for none.
  const std::string maxMembers;
  const LoadedScript joinS{joinScript}, leaveS{leaveScript}, reapS{reapScript}, claimS{claimScript},
      heartbeatS{heartbeatScript}, releaseS{releaseScript};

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
  std::shared_ptr<RespConnection> watch;  // subscribed to a sentinel's switches
  // Where the connections go: loc itself, or the master a sentinel named.
  BusLocation target;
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
  // While the instance name is found taken: when to stop waiting for it.
  std::chrono::steady_clock::time_point claimGiveUp{};
  std::unordered_map<std::string, int> subscribeReplies;  // channel -> confirmations still to come
  // Bus thread only: members whose writers a relay found waiting and left
  // waiting, flushed once the bus thread has handled everything one read
  // from Redis brought (onReadHandled, which a failure does not skip), so
  // each gets one write and its own loop is not woken for it.
  std::vector<std::shared_ptr<signalling::wsClient>> owed;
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

  // --- the connections to Redis (bus_connection.cpp) ---

  void connect();
  // Asks sentinel i, then the next ones, where the master is.
  void discover(std::size_t i, const std::string& why);
  void connectTo(const BusLocation& target);
  // Follows the master's moves through sentinel i: a switch ends the
  // connections to the old master as a loss, and the next attempt asks anew.
  void watchSentinel(std::size_t i);
  void onSwitch(std::string_view message);
  void connectFailed(const std::string& why);
  void scheduleRetry();
  void dropConnections();

  // Our own channel is subscribed: entries this instance left behind when
  // it last lost Redis are cleared (and their leaves announced) before
  // anything new is registered, and the instance's name is claimed.
  void ready();
  void claim();
  // The name is ours: sessions may be admitted.
  void becomeUp();

  // Every session of this instance ends: its members can no longer be
  // reached nor announced. New sessions are refused until Redis is back.
  void lost(const std::string& why);
  void beat();
  void reap();
  static RespConnection::Callback logIfError(const char* what);
  // EVALSHA of script with args (numkeys, keys, arguments), sending its text
  // when Redis does not have it. bounded: refused (false) when the
  // publishing connection already holds its bound in bytes, as relays are.
  bool runScript(const LoadedScript& script, std::vector<std::string> args, RespConnection::Callback cb,
                 bool bounded = false);

  // --- subscriptions (bus_connection.cpp) ---

  void subscribe(Room& room);
  void whenSubscribed(const std::shared_ptr<Room>& room, std::function<void()> op);
  void subscribed(const std::string& channel);
  void onPush(Reply& r);
  void onMessage(std::string_view channel, std::string_view message);

  // --- what arrives (delivery.cpp) ---

  void onAnnouncement(std::string_view roomID, std::string_view message);
  void onRelay(std::string_view message);
  void deliver(Room& room, const Relay& rl);

  // Written once the rest of the read has been handled (onReadHandled), so
  // that a burst for one member leaves in one write.
  void flushLater(const std::shared_ptr<signalling::wsClient>& client) { owed.push_back(client); }

  void flushOwed();

  // --- what goes out (delivery.cpp) ---

  // Whether inst reads relays concatenated into one message: this instance
  // does, others as their claims said at the last heartbeat. Until the
  // first, and for an instance of an earlier build, every relay goes alone.
  bool readsConcatenated(std::string_view inst) {
    if (inst == instance) return true;
    std::lock_guard lock(readersMu);
    return std::find(concatenatedReaders.begin(), concatenatedReaders.end(), inst) != concatenatedReaders.end();
  }
  // Bus thread: an instance that an announcement names for the first time
  // since the last heartbeat has its claim read at once, so a new instance
  // gets concatenated relays from its first member on.
  void learnReader(std::string_view inst);
  void setReaders(std::vector<std::string> readers);
  std::mutex readersMu;
  std::vector<std::string> concatenatedReaders;
  std::unordered_set<std::string> readersAsked;  // bus thread only

  // False when the relay was dropped (Redis gone, or too much waiting for it).
  bool publishRelay(std::string_view inst, std::string_view roomID, std::string_view target,
                    std::string_view loopConnection, std::string_view payload);

  // One of the session's messages will not come back through Redis.
  void settle(const std::shared_ptr<Room>& room, std::uint64_t connection);

  // The session asks to join ('J') or leave ('L'): run now, or wait behind
  // the change running, merged with what already waits.
  void requestChange(const std::shared_ptr<Room>& room, std::uint64_t connection, char kind);
  void runChange(const std::shared_ptr<Room>& room, std::uint64_t connection,
                 const std::shared_ptr<signalling::wsClient>& client, char kind);
  void changeDone(const std::shared_ptr<Room>& room, std::uint64_t connection);

  // --- sessions (redis_bus.cpp) ---

  void release(const std::shared_ptr<Room>& room, std::uint64_t connection);
};

// A random token for Impl's claim; nothing when the system has no secure
// random source (bus_connection.cpp).
std::optional<std::string> newClaimToken();

// The handle a session of this instance holds on its room (delivery.cpp).
std::shared_ptr<signalling::RoomLink> newLink(std::shared_ptr<RedisBus::Impl> bus, std::shared_ptr<Room> room,
                                              std::uint64_t connection, std::shared_ptr<std::atomic<int>> inFlight);

}  // namespace quillmesh::infrastructure::bus::redis
