// Idle members: each connects, upgrades, joins its room (rooms of
// --per-room) and from then on only pings, about every --ping-period
// seconds, the first ping at a random point of the first period so the pings
// of many members spread evenly. A room whose index is a multiple of
// --span-every keeps its first half on --port and puts the rest on --port2.
//
//   bench_scale members --port P [--port2 Q --span-every 3] --secret S --rooms FILE
//                       --first-room R --members M [--per-room 10] [--sources 2-255]
//                       [--window 1000] [--ping-period 25] [--seconds 3600]
//
// Prints the connect phase once it is over ("ready 1" last); then answers the
// commands "report LABEL" (pings and pongs so far, keys prefixed with the
// label) and "exit" (closes every connection and ends).
#include <cinttypes>
#include <memory>
#include <string>
#include <vector>

#include "../common/bench_setup.hpp"
#include "../common/ws_wire.hpp"
#include "args.hpp"
#include "base/uuid.hpp"
#include "ws_conn.hpp"

namespace scale {

namespace {

constexpr auto kJoinTimeout = std::chrono::seconds(30);

class Members : public WsEvents {
 public:
  explicit Members(const Args& args) : args_(args), loop_(), end_(deadline(args)) {}

  int run();

 private:
  struct Member {
    std::unique_ptr<WsConn> conn;
    std::string user;
    std::string request;  // freed once sent
    sockaddr_in to{};
    bool joined = false;
    bool settled = false;  // joined or failed: the connect window moved on
  };

  void refill();
  void startNext();
  void settle(Member& m);
  void schedulePing(uint32_t i, Clock::duration in);
  void report(const std::string& label);
  void exitAll();

  void opened(WsConn& c) override { c.send(R"({"type":"join"})"); }
  void message(WsConn& c, std::string_view msg) override;
  void ended(WsConn& c) override;

  const Args& args_;
  Loop loop_;
  const Clock::time_point end_;
  std::vector<Member> members_;
  std::vector<in_addr_t> sources_;
  std::size_t sourceOffset_ = 0;
  std::size_t next_ = 0;
  bool refillPending_ = false;
  int inFlight_ = 0;
  int window_ = 1000;
  Clock::duration period_{};
  int joined_ = 0, failed_ = 0, lostAfterJoin_ = 0;
  int failedBy_[6] = {};  // by WsConn::Failure
  int timedOut_ = 0;
  uint64_t pings_ = 0, pongs_ = 0, others_ = 0;
  std::vector<uint32_t> pongMicros_;
  Clock::time_point firstConnect_{}, lastJoin_{};
};

int Members::run() {
  const auto rooms = readRooms(args_.str("--rooms"));
  const long first = args_.num("--first-room", 0);
  const long count = args_.num("--members", 1000);
  const long perRoom = args_.num("--per-room", 10);
  const long spanEvery = args_.num("--span-every", 3);
  const auto port = static_cast<unsigned short>(args_.num("--port", 0));
  const auto port2 = static_cast<unsigned short>(args_.num("--port2", 0));
  sources_ = sourceAddresses(args_.str("--sources", "2-255"));
  // Processes side by side start at different sources.
  sourceOffset_ = static_cast<std::size_t>(first);
  window_ = static_cast<int>(args_.num("--window", 1000));
  period_ = std::chrono::milliseconds(static_cast<int64_t>(args_.real("--ping-period", 25) * 1000));
  if (port == 0 || perRoom <= 0) throw std::runtime_error("members: --port and --per-room are needed");
  if (first + (count + perRoom - 1) / perRoom > static_cast<long>(rooms.size()))
    throw std::runtime_error("members: the room list is too short");

  // Tokens are made before the first connect, so that the connect rate is
  // the server's and not the minting's.
  auto tokens = benchsetup::tokenManager(args_.str("--secret"));
  members_.resize(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    Member& m = members_[static_cast<std::size_t>(i)];
    const long room = first + i / perRoom;
    const bool secondHalf = i % perRoom >= perRoom / 2;
    const bool spans = port2 != 0 && spanEvery > 0 && room % spanEvery == 0;
    m.to = loopback(spans && secondHalf ? port2 : port);
    m.user = quillmesh::base::newUUIDv4();
    auto token = tokens->GenerateToken(m.user);
    if (!token) throw std::runtime_error("token: " + token.error().message);
    m.request = benchwire::upgradeRequest(rooms[static_cast<std::size_t>(room)], *token);
    m.conn = std::make_unique<WsConn>(loop_, *this, static_cast<uint32_t>(i));
  }
  bool exiting = false;
  loop_.onCommand([&](std::string_view cmd) {
    if (cmd.rfind("report ", 0) == 0) report(std::string(cmd.substr(7)));
    if (cmd == "exit") {
      exiting = true;
      exitAll();
    }
  });

  firstConnect_ = Clock::now();
  refill();
  loop_.runUntil([&] { return next_ == members_.size() && inFlight_ == 0; }, end_);
  if (exiting || loop_.stopped()) return 0;
  say("members", static_cast<double>(count));
  say("joined", joined_);
  say("failed", failed_);
  say("failed_timeout", timedOut_);
  say("failed_refused", failedBy_[static_cast<int>(WsConn::Failure::refused)]);
  say("failed_connect", failedBy_[static_cast<int>(WsConn::Failure::connect)]);
  say("failed_closed", failedBy_[static_cast<int>(WsConn::Failure::closed)]);
  say("failed_http", failedBy_[static_cast<int>(WsConn::Failure::http)]);
  say("failed_local", failedBy_[static_cast<int>(WsConn::Failure::local)]);
  say("first_connect_ns", static_cast<double>(monotonicNanos(firstConnect_)));
  say("last_join_ns", static_cast<double>(monotonicNanos(lastJoin_)));
  const double took = std::chrono::duration<double>(lastJoin_ - firstConnect_).count();
  say("join_rate", took > 0 ? joined_ / took : 0.0);
  say("ready", 1);
  loop_.run(end_);
  if (!exiting) exitAll();
  return 0;
}

void Members::startNext() {
  const std::size_t i = next_++;
  Member& m = members_[i];
  ++inFlight_;
  m.conn->start(m.to, sources_[(i + sourceOffset_) % sources_.size()], std::move(m.request));
  m.request = std::string();
  loop_.after(kJoinTimeout, [this, i] {
    Member& mm = members_[i];
    if (mm.settled) return;
    ++timedOut_;
    mm.conn->close();
    settle(mm);
  });
}

// A member's connect attempt is over (joined or failed): the next may start.
void Members::settle(Member& m) {
  if (m.settled) return;
  m.settled = true;
  --inFlight_;
  if (m.joined) {
    ++joined_;
    lastJoin_ = Clock::now();
  } else {
    ++failed_;
  }
  // Started from the loop, not from here: a start that fails at once
  // settles within startNext, and would recurse once per member.
  if (!refillPending_) {
    refillPending_ = true;
    loop_.after(Clock::duration::zero(), [this] {
      refillPending_ = false;
      refill();
    });
  }
}

void Members::refill() {
  while (next_ < members_.size() && inFlight_ < window_) startNext();
}

void Members::message(WsConn& c, std::string_view msg) {
  Member& m = members_[c.index];
  if (!m.joined) {
    if (benchwire::announces(msg, "join", m.user)) {
      m.joined = true;
      settle(m);
      std::uniform_int_distribution<int64_t> first(0, std::chrono::duration_cast<std::chrono::milliseconds>(period_).count());
      schedulePing(c.index, std::chrono::milliseconds(first(random())));
    }
    return;
  }
  if (msg.rfind(R"({"type":"pong")", 0) == 0) {
    ++pongs_;
    const auto at = msg.find(R"("timestamp":)");
    if (at != std::string_view::npos) {
      const int64_t sent = std::strtoll(msg.data() + at + 12, nullptr, 10);
      const int64_t now = monotonicNanos() / 1000;
      if (sent > 0 && now >= sent) pongMicros_.push_back(static_cast<uint32_t>(now - sent));
    }
    return;
  }
  ++others_;
}

void Members::schedulePing(uint32_t i, Clock::duration in) {
  loop_.after(in, [this, i] {
    Member& m = members_[i];
    if (m.conn->state() != WsConn::State::open) return;
    m.conn->send(R"({"type":"ping","data":{"timestamp":)" + std::to_string(monotonicNanos() / 1000) + "}}");
    ++pings_;
    // 25 s, give or take a tenth, as clients with timers of their own.
    std::uniform_real_distribution<double> jitter(0.9, 1.1);
    schedulePing(i, std::chrono::duration_cast<Clock::duration>(period_ * jitter(random())));
  });
}

void Members::ended(WsConn& c) {
  Member& m = members_[c.index];
  if (m.joined) {
    ++lostAfterJoin_;
    return;
  }
  ++failedBy_[static_cast<int>(c.failure())];
  settle(m);
}

void Members::report(const std::string& label) {
  auto key = [&](const char* what) { return (label + "_" + what); };
  say(key("pings_sent").c_str(), static_cast<double>(pings_));
  say(key("pongs").c_str(), static_cast<double>(pongs_));
  say(key("other_messages").c_str(), static_cast<double>(others_));
  say(key("lost_after_join").c_str(), lostAfterJoin_);
  say(key("pong_rtt_p50_ms").c_str(), benchsetup::percentileMs(pongMicros_, 0.50), 3);
  say(key("pong_rtt_p99_ms").c_str(), benchsetup::percentileMs(pongMicros_, 0.99), 3);
  say(key("at_ns").c_str(), static_cast<double>(monotonicNanos()));
  say(key("reported").c_str(), 1);
}

void Members::exitAll() {
  say("exit_ns", static_cast<double>(monotonicNanos()));
  for (auto& m : members_) m.conn->close();
  say("closed_ns", static_cast<double>(monotonicNanos()));
  loop_.stop();
}

}  // namespace

int runMembers(const Args& args) { return Members(args).run(); }

}  // namespace scale
