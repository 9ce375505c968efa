// Load tool for the signalling endpoint. Speaks the room protocol over its own
// minimal WebSocket client, so it can drive this server and the reference
// relay in bench/ws/reference alike.
//
//   bench_ws relay --port P --secret S --pid PID [--room-token T] [--pairs 50]
//                  [--port2 P2 --extra-pids PID2,REDIS_PID]   (pairs split over two instances)
//                  [--inflight 8] [--size 1500] [--seconds 10]
//   bench_ws idle  --port P --secret S --pid PID [--room-token T] [--conns 10000]
//                  [--per-room 10] [--sources 8]
//   bench_ws forward --port P [--upstream U] [--rearm 1]   (the floor forwarder, floor_forwarder.cpp;
//     --rearm 1 re-arms each connection's readiness after every read, as Asio's epoll reactor does)
//   bench_ws forward --port P --redis SOCKET --side a|b [--loops N]   (the floor through Redis, redis_floor.cpp)
//
// relay --single 1 writes every message in its own send (as browsers do)
// instead of coalescing what is queued; --floor 1 drives the floor forwarder:
// no upgrade and no join, the two sides of a pair are simply piped together.
//
// Tokens are minted here with the shared secret for made-up user ids. With
// --room-token (a real user's token) rooms are created through the REST API;
// without it room ids are random (the reference relay does not check them).
// Results go to stdout as "key value" lines.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "../common/bench_setup.hpp"
#include "../common/ws_wire.hpp"
#include "base/uuid.hpp"
#include "jwt/token_manager.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string secret;
  int pid = 0;
  std::string roomToken;
  int pairs = 50, inflight = 8, size = 1500, seconds = 10;
  int conns = 10000, perRoom = 10, sources = 8;
  int pause = 0, hold = 0;  // idle: seconds before connecting / with everything connected
  bool single = false;       // relay: every message in its own send, never coalesced
  bool floor = false;        // relay: the peer is the byte forwarder, no upgrade or join
  // Cross-instance relay: the second member of each pair connects to port2,
  // and the CPU of the processes in extraPids (the second instance, Redis)
  // is counted with the server's.
  unsigned short port2 = 0;
  std::vector<int> extraPids;
};

// ---- server process figures -------------------------------------------------

// Every serving process: the server and, across instances, the others, in
// the order given.
std::vector<double> serverCpuSeconds(const Options& o) {
  std::vector<double> each{benchsetup::cpuSeconds(o.pid)};
  for (int pid : o.extraPids) each.push_back(benchsetup::cpuSeconds(pid));
  return each;
}

// ---- REST set-up ----------------------------------------------------------

std::vector<std::string> makeRooms(const Options& o, int n) {
  std::vector<std::string> rooms;
  if (o.roomToken.empty()) {
    for (int i = 0; i < n; ++i) rooms.push_back(quillmesh::base::newUUIDv4());
    return rooms;
  }
  return benchsetup::createRooms(o.host, o.port, o.roomToken, n);
}

// ---- WebSocket client -------------------------------------------------------

using benchwire::clientFrame;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, std::string user, std::string room, std::string token)
      : socket(io), userID(std::move(user)), roomID(std::move(room)), token_(std::move(token)) {}

  tcp::socket socket;
  unsigned short port = 0;  // 0: the options' port
  const std::string userID;
  const std::string roomID;
  std::function<void(std::string_view)> onMessage;

  asio::awaitable<bool> open(const Options& o, std::optional<asio::ip::address> source) {
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (source) socket.bind(tcp::endpoint(*source, 0), ec);
    if (ec) co_return false;
    auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address(o.host), port ? port : o.port), kAwait);
    if (cec) co_return false;
    socket.set_option(tcp::no_delay(true), ec);
    single_ = o.single;
    if (o.floor) co_return true;  // a raw byte pipe to the peer: nothing to negotiate
    const std::string req = benchwire::upgradeRequest(roomID, token_);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(req), kAwait);
    if (wec) co_return false;
    std::size_t end;
    while ((end = rbuf_.find("\r\n\r\n")) == std::string::npos) {
      if (!co_await fill()) co_return false;
    }
    const bool ok = rbuf_.rfind("HTTP/1.1 101", 0) == 0;
    rbuf_.erase(0, end + 4);
    token_.clear();
    token_.shrink_to_fit();
    co_return ok;
  }

  void send(std::string_view payload) {
    if (single_) {
      queued_.push_back(clientFrame(payload));
    } else {
      out_ += clientFrame(payload);
    }
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(socket.get_executor(), writeLoop(shared_from_this()), asio::detached);
    }
  }

  // Delivers every text message to onMessage until the connection ends.
  asio::awaitable<void> readLoop() {
    auto self = shared_from_this();
    for (;;) {
      for (;;) {
        const std::string_view rest(rbuf_.data() + rpos_, rbuf_.size() - rpos_);
        const auto head = benchwire::frameHead(rest);
        if (!head || rest.size() < head->headerLen + head->payloadLen) break;
        const std::string_view payload = rest.substr(head->headerLen, head->payloadLen);
        rpos_ += head->headerLen + head->payloadLen;
        if (head->opcode == 1 && onMessage) onMessage(payload);
      }
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
      if (!co_await fill()) co_return;
    }
  }

 private:
  asio::awaitable<bool> fill() {
    char tmp[16384];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(tmp), kAwait);
    if (ec) co_return false;
    rbuf_.append(tmp, n);
    co_return true;
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<Client> self) {
    // One send per message, as a browser does: with TCP_NODELAY each leaves
    // in its own segment, however many are waiting.
    while (!self->queued_.empty()) {
      std::string one = std::move(self->queued_.front());
      self->queued_.pop_front();
      auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(one), kAwait);
      if (ec) {
        self->queued_.clear();
        break;
      }
    }
    while (!self->out_.empty()) {
      std::string chunk;
      chunk.swap(self->out_);
      auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(chunk), kAwait);
      if (ec) break;
    }
    self->writing_ = false;
  }

  std::string token_;
  std::string rbuf_;
  std::size_t rpos_ = 0;
  std::string out_;
  std::deque<std::string> queued_;
  bool single_ = false;
  bool writing_ = false;
};

std::unique_ptr<quillmesh::jwt::TokenManager> tokens(const Options& o) { return benchsetup::tokenManager(o.secret); }

std::shared_ptr<Client> newClient(asio::io_context& io, quillmesh::jwt::TokenManager& tm, const std::string& room) {
  std::string user = quillmesh::base::newUUIDv4();
  auto token = tm.GenerateToken(user);
  if (!token) throw std::runtime_error("token: " + token.error().message);
  return std::make_shared<Client>(io, std::move(user), room, std::move(*token));
}

void runFor(asio::io_context& io, Clock::duration d) {
  io.restart();
  io.run_for(d);
}

// Runs io until pred() holds or the time is up.
bool runUntil(asio::io_context& io, const std::function<bool()>& pred, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string joinMsg() { return R"({"type":"join"})"; }

// ---- relay ------------------------------------------------------------------

struct RelayStats {
  uint64_t delivered = 0;
  std::vector<uint32_t> rttMicros;
  std::vector<uint32_t> joinMicros;  // join sent -> its own announcement back
  bool recording = false;
};

// One side of a pair: keeps `inflight` offers outstanding to its peer and
// answers every offer it receives with an answer of the same size.
struct Side {
  std::shared_ptr<Client> client;
  std::string peerID;
  std::vector<Clock::time_point> sentAt;
  std::string padding;
  bool running = false;
  bool joinedPeer = false;
  Clock::time_point joinSent{};
  bool joinSeen = false;

  std::string signal(std::string_view type, int slot) const {
    return benchwire::relayMessage(type, peerID, static_cast<uint64_t>(slot), padding.size());
  }
  void offer(int slot) {
    sentAt[static_cast<std::size_t>(slot)] = Clock::now();
    client->send(signal("offer", slot));
  }
};

int slotOf(std::string_view msg) { return static_cast<int>(benchwire::slotOf(msg)); }

void wire(Side& side, RelayStats& stats) {
  side.client->onMessage = [&side, &stats](std::string_view m) {
    if (m.rfind(R"({"type":"offer")", 0) == 0) {
      if (stats.recording) ++stats.delivered;
      const int slot = slotOf(m);
      if (slot >= 0) side.client->send(side.signal("answer", slot));
    } else if (m.rfind(R"({"type":"answer")", 0) == 0) {
      const int slot = slotOf(m);
      if (slot < 0 || static_cast<std::size_t>(slot) >= side.sentAt.size()) return;
      if (stats.recording) {
        ++stats.delivered;
        const auto rtt = Clock::now() - side.sentAt[static_cast<std::size_t>(slot)];
        stats.rttMicros.push_back(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(rtt).count()));
      }
      if (side.running) side.offer(slot);
    } else if (m.rfind(R"({"type":"join")", 0) == 0) {
      // The first join a member hears is its own: the peer's earlier one
      // went out before it was registered.
      if (!side.joinSeen) {
        side.joinSeen = true;
        const auto took = Clock::now() - side.joinSent;
        stats.joinMicros.push_back(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
      }
      if (m.find(side.peerID) != std::string_view::npos) side.joinedPeer = true;
    }
  };
}

using benchsetup::percentileMs;

// Sets up `pairs` pairs, each in its own room, and measures `seconds` of
// traffic with `inflight` offers outstanding per side (`twoWay`) or from
// the first side only.
void relayRun(const Options& o, const std::string& label, int pairs, int inflight, bool twoWay, int seconds) {
  asio::io_context io;
  auto tm = tokens(o);
  const auto rooms = o.floor ? std::vector<std::string>(static_cast<std::size_t>(pairs)) : makeRooms(o, pairs);
  std::deque<Side> sides;
  RelayStats stats;
  const std::string padding(static_cast<std::size_t>(o.size), 'x');
  int opened = 0;
  for (int p = 0; p < pairs; ++p) {
    auto a = newClient(io, *tm, rooms[static_cast<std::size_t>(p)]);
    auto b = newClient(io, *tm, rooms[static_cast<std::size_t>(p)]);
    b->port = o.port2;
    sides.push_back(Side{a, b->userID, std::vector<Clock::time_point>(static_cast<std::size_t>(inflight)), padding});
    sides.push_back(Side{b, a->userID, std::vector<Clock::time_point>(static_cast<std::size_t>(inflight)), padding});
  }
  for (auto& s : sides) wire(s, stats);
  if (o.floor) {
    // The forwarder pairs connections in the order it accepts them, so they
    // are made one after the other; the pipe is open as soon as both are.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (auto& s : sides) {
        if (!co_await s.client->open(o, std::nullopt)) {
          std::cerr << "connect failed\n";
          co_return;
        }
        ++opened;
        s.joinedPeer = true;
        if (o.port2 != 0) {
          // Two forwarders in front of the pairing one: each must have
          // passed its connection upstream before the next is made there.
          asio::steady_timer pause(io, std::chrono::milliseconds(5));
          co_await pause.async_wait(kAwait);
        }
        asio::co_spawn(io, [c = s.client]() -> asio::awaitable<void> { co_await c->readLoop(); }, asio::detached);
      }
    }, asio::detached);
  } else {
    for (auto& s : sides) {
      asio::co_spawn(io, [&, side = &s, c = s.client]() -> asio::awaitable<void> {
        if (!co_await c->open(o, std::nullopt)) {
          std::cerr << "connect/upgrade failed\n";
          co_return;
        }
        ++opened;
        side->joinSent = Clock::now();
        c->send(joinMsg());
        co_await c->readLoop();
      }, asio::detached);
    }
  }
  // Both members of a pair have joined once the first hears the second.
  if (!runUntil(io, [&] { return opened == static_cast<int>(sides.size()); }, std::chrono::seconds(30)) ||
      !runUntil(io, [&] {
        for (std::size_t i = 0; i < sides.size(); i += 2)
          if (!sides[i].joinedPeer) return false;
        return true;
      }, std::chrono::seconds(30))) {
    throw std::runtime_error("clients did not all join");
  }

  for (std::size_t i = 0; i < sides.size(); ++i) {
    if (!twoWay && i % 2 == 1) continue;
    sides[i].running = true;
    for (int k = 0; k < inflight; ++k) sides[i].offer(k);
  }
  runFor(io, std::chrono::seconds(1));  // warm-up
  stats.recording = true;
  const auto cpu0 = serverCpuSeconds(o);
  const auto t0 = Clock::now();
  runFor(io, std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto cpu1 = serverCpuSeconds(o);
  double cpu = 0;
  std::string each;  // per process, when there are several
  for (std::size_t i = 0; i < cpu1.size(); ++i) {
    const double used = cpu1[i] - cpu0[i];
    cpu += used;
    char part[32];
    std::snprintf(part, sizeof part, "%s%.2f", i ? "/" : "",
                  stats.delivered ? used * 1e6 / static_cast<double>(stats.delivered) : 0.0);
    each += part;
  }
  stats.recording = false;
  for (auto& s : sides) s.running = false;

  const double rate = static_cast<double>(stats.delivered) / elapsed;
  std::printf("%s_msgs_per_s %.0f\n", label.c_str(), rate);
  std::printf("%s_cpu_us_per_msg %.2f\n", label.c_str(),
              stats.delivered ? cpu * 1e6 / static_cast<double>(stats.delivered) : 0.0);
  if (cpu1.size() > 1) std::printf("%s_cpu_us_per_msg_each %s\n", label.c_str(), each.c_str());
  std::printf("%s_server_cpu_percent %.0f\n", label.c_str(), cpu / elapsed * 100);
  std::printf("%s_rtt_p50_ms %.3f\n", label.c_str(), percentileMs(stats.rttMicros, 0.50));
  std::printf("%s_rtt_p99_ms %.3f\n", label.c_str(), percentileMs(stats.rttMicros, 0.99));
  std::printf("%s_join_p50_ms %.3f\n", label.c_str(), percentileMs(stats.joinMicros, 0.50));
  std::fflush(stdout);
  for (auto& s : sides) {
    boost::system::error_code ec;
    s.client->socket.close(ec);
  }
  runFor(io, std::chrono::milliseconds(200));
}

// ---- idle scale ---------------------------------------------------------------

void idleRun(const Options& o) {
  asio::io_context io;
  auto tm = tokens(o);
  const int roomCount = (o.conns + o.perRoom - 1) / o.perRoom;
  const auto rooms = makeRooms(o, roomCount);
  runFor(io, std::chrono::milliseconds(500) + std::chrono::seconds(o.pause));
  const long before = benchsetup::rssKiB(o.pid);

  std::vector<std::shared_ptr<Client>> clients;
  int joined = 0, failed = 0;
  std::size_t next = 0;
  // Connects in waves so the listen backlog is never overrun.
  auto start = [&](std::size_t i) {
    auto c = newClient(io, *tm, rooms[i % static_cast<std::size_t>(roomCount)]);
    clients.push_back(c);
    const auto source = asio::ip::make_address_v4("127.0.0." + std::to_string(2 + i % static_cast<std::size_t>(o.sources)));
    c->onMessage = [&joined, c = c.get()](std::string_view m) {
      // Its own join: the top-level user id is followed by the data.
      if (m.rfind(R"({"type":"join")", 0) == 0 &&
          m.find(R"("user_id":")" + c->userID + R"(","data")") != std::string_view::npos) {
        ++joined;
      }
    };
    asio::co_spawn(io, [&, c, source]() -> asio::awaitable<void> {
      if (!co_await c->open(o, asio::ip::address(source))) {
        ++failed;
        co_return;
      }
      c->send(joinMsg());
      co_await c->readLoop();
    }, asio::detached);
  };
  const auto t0 = Clock::now();
  while (next < static_cast<std::size_t>(o.conns)) {
    const std::size_t wave = std::min<std::size_t>(200, static_cast<std::size_t>(o.conns) - next);
    for (std::size_t k = 0; k < wave; ++k) start(next++);
    const int target = static_cast<int>(next);
    runUntil(io, [&] { return joined + failed >= target; }, std::chrono::seconds(30));
  }
  const double setup = std::chrono::duration<double>(Clock::now() - t0).count();
  runFor(io, std::chrono::seconds(2));  // let everything settle
  const long after = benchsetup::rssKiB(o.pid);
  std::printf("idle_connections %d\n", joined);
  std::printf("idle_failed %d\n", failed);
  std::printf("idle_setup_s %.1f\n", setup);
  std::printf("idle_rss_before_kib %ld\n", before);
  std::printf("idle_rss_after_kib %ld\n", after);
  std::printf("idle_rss_per_conn_bytes %.0f\n", joined ? (after - before) * 1024.0 / joined : 0.0);
  std::fflush(stdout);
  runFor(io, std::chrono::seconds(o.hold));
  for (auto& c : clients) {
    boost::system::error_code ec;
    c->socket.close(ec);
  }
  runFor(io, std::chrono::milliseconds(500));
}

int usage() {
  std::cerr << "usage: bench_ws relay|idle --port P --secret S --pid PID [--room-token T] [--pairs N] "
               "[--inflight N] [--size BYTES] [--seconds N] [--conns N] [--per-room N] [--sources N] "
               "[--single 0|1] [--floor 0|1]\n"
               "       bench_ws forward --port P [--upstream U] [--rearm 1]\n"
               "       bench_ws forward --port P --redis SOCKET --side a|b [--loops N]\n";
  return 2;
}


}  // namespace

int runFloorForwarder(unsigned short port, unsigned short upstreamPort, bool rearmEachRead);
int runRedisFloor(unsigned short port, const char* redisPath, char side);
int runRedisFloorLoops(unsigned short port, const char* redisPath, char side, int loops);

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) return usage();
  o.mode = argv[1];
  std::map<std::string, std::string> args;
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto num = [&](const char* k, int& v) {
    if (args.count(k)) v = std::stoi(args[k]);
  };
  if (args.count("--host")) o.host = args["--host"];
  int port = 0;
  num("--port", port);
  o.port = static_cast<unsigned short>(port);
  o.secret = args["--secret"];
  o.roomToken = args["--room-token"];
  num("--pid", o.pid);
  num("--pairs", o.pairs);
  num("--inflight", o.inflight);
  num("--size", o.size);
  num("--seconds", o.seconds);
  num("--conns", o.conns);
  num("--per-room", o.perRoom);
  num("--sources", o.sources);
  num("--pause", o.pause);
  num("--hold", o.hold);
  int single = 0, floor = 0;
  num("--single", single);
  num("--floor", floor);
  o.single = single != 0;
  o.floor = floor != 0;
  if (o.mode == "forward" && o.port != 0 && args.count("--redis")) {
    int loops = 1;
    num("--loops", loops);
    const char side = args["--side"] == "b" ? 'b' : 'a';
    if (loops > 1) return runRedisFloorLoops(o.port, args["--redis"].c_str(), side, loops);
    return runRedisFloor(o.port, args["--redis"].c_str(), side);
  }
  if (o.mode == "forward" && o.port != 0) {
    int up = 0, rearm = 0;
    num("--upstream", up);
    num("--rearm", rearm);
    return runFloorForwarder(o.port, static_cast<unsigned short>(up), rearm != 0);
  }
  int port2 = 0;
  num("--port2", port2);
  o.port2 = static_cast<unsigned short>(port2);
  if (args.count("--extra-pids")) {
    std::string list = args["--extra-pids"];
    for (std::size_t pos = 0; pos < list.size();) {
      const auto comma = list.find(',', pos);
      o.extraPids.push_back(std::atoi(list.substr(pos, comma - pos).c_str()));
      pos = comma == std::string::npos ? list.size() : comma + 1;
    }
  }
  if (o.port == 0 || o.secret.empty() || o.pid == 0) return usage();

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  try {
    if (o.mode == "relay") {
      relayRun(o, "loaded", o.pairs, o.inflight, true, o.seconds);
      relayRun(o, "unloaded", 1, 1, false, std::max(2, o.seconds / 3));
    } else if (o.mode == "idle") {
      idleRun(o);
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_ws: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
