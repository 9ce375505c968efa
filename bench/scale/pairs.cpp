// Active pairs: each pair alone in its room; its two members send offers of
// --size bytes to each other, --rate a second per pair in all, and answer
// every offer with an answer of the same size. The round trip is offer sent
// to its answer received (two relays). Pair p has its first member on
// instance p mod n of --ports; every second pair puts its other member on the
// next instance ("across"), the rest on the same one ("within"); with one
// port all pairs are within.
//
//   bench_scale pairs --ports P1[,P2...] --secret S --rooms FILE [--first-room 0]
//                     [--pairs 50] [--rate 20] [--size 1500] [--drop-after 5]
//                     [--seconds 3600]
//
// Prints "ready 1" once every member has heard its peer join. Commands:
// "window LABEL" prints what was measured since the previous window under
// that label and starts a new one; "pause" and "resume" stop and restart the
// offers; "exit" stops them, waits for the answers in flight and prints the
// rest as "final".
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../common/bench_setup.hpp"
#include "../common/ws_wire.hpp"
#include "args.hpp"
#include "base/uuid.hpp"
#include "ws_conn.hpp"

namespace scale {

namespace {

struct Tally {
  uint64_t sent = 0, answered = 0, dropped = 0, late = 0;
  std::vector<uint32_t> rttMicros;
};

class Pairs : public WsEvents {
 public:
  explicit Pairs(const Args& args) : args_(args), end_(deadline(args)) {}
  int run();

 private:
  struct Side {
    std::unique_ptr<WsConn> conn;
    std::string user, peer;
    bool across = false;
    bool heardPeer = false;
    uint64_t nextSlot = 0;
    std::unordered_map<uint64_t, Clock::time_point> outstanding;
  };

  void opened(WsConn& c) override { c.send(R"({"type":"join"})"); }
  void message(WsConn& c, std::string_view msg) override;
  void ended(WsConn& c) override;

  void tick(std::size_t side, Clock::duration every);
  void sweep();
  void window(const std::string& label);
  Tally& tally(const Side& s) { return s.across ? across_ : within_; }

  const Args& args_;
  Loop loop_;
  const Clock::time_point end_;
  std::vector<Side> sides_;
  std::size_t size_ = 1500;
  Clock::duration dropAfter_{};
  bool sending_ = false;
  bool hasAcross_ = false;
  int lost_ = 0;
  Tally within_, across_;
};

int Pairs::run() {
  const auto rooms = readRooms(args_.str("--rooms"));
  const auto ports = args_.ports("--ports");
  const long first = args_.num("--first-room", 0);
  const long pairs = args_.num("--pairs", 50);
  const double rate = args_.real("--rate", 20);
  size_ = static_cast<std::size_t>(args_.num("--size", 1500));
  dropAfter_ = std::chrono::milliseconds(static_cast<int64_t>(args_.real("--drop-after", 5) * 1000));
  if (ports.empty() || rate <= 0) throw std::runtime_error("pairs: --ports and a positive --rate are needed");
  if (first + pairs > static_cast<long>(rooms.size())) throw std::runtime_error("pairs: the room list is too short");

  auto tokens = benchsetup::tokenManager(args_.str("--secret"));
  sides_.resize(static_cast<std::size_t>(pairs * 2));
  for (long p = 0; p < pairs; ++p) {
    Side& a = sides_[static_cast<std::size_t>(2 * p)];
    Side& b = sides_[static_cast<std::size_t>(2 * p + 1)];
    a.user = quillmesh::base::newUUIDv4();
    b.user = quillmesh::base::newUUIDv4();
    a.peer = b.user;
    b.peer = a.user;
    a.across = b.across = ports.size() > 1 && p % 2 == 1;
    hasAcross_ = hasAcross_ || a.across;
    const std::size_t home = static_cast<std::size_t>(p) % ports.size();
    const unsigned short portA = ports[home];
    const unsigned short portB = a.across ? ports[(home + 1) % ports.size()] : portA;
    const std::string& room = rooms[static_cast<std::size_t>(first + p)];
    for (Side* s : {&a, &b}) {
      auto token = tokens->GenerateToken(s->user);
      if (!token) throw std::runtime_error("token: " + token.error().message);
      s->conn = std::make_unique<WsConn>(loop_, *this, static_cast<uint32_t>(s - sides_.data()));
      s->conn->start(loopback(s == &a ? portA : portB), 0, benchwire::upgradeRequest(room, *token));
    }
  }
  auto allHeard = [&] {
    for (const auto& s : sides_)
      if (!s.heardPeer) return false;
    return true;
  };
  if (!loop_.runUntil(allHeard, std::min(end_, Clock::now() + std::chrono::seconds(60)))) {
    say("ready", 0);
    std::fprintf(stderr, "pairs: not every member heard its peer join (%d connections lost)\n", lost_);
    return 1;
  }
  // Each side sends half the pair's rate, starting at a random point of its
  // period so the pairs do not send in step.
  const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2.0 / rate));
  std::uniform_int_distribution<int64_t> phase(0, every.count());
  sending_ = true;
  for (std::size_t i = 0; i < sides_.size(); ++i) {
    loop_.after(Clock::duration(phase(random())), [this, i, every] { tick(i, every); });
  }
  loop_.after(std::chrono::milliseconds(500), [this] { sweep(); });
  loop_.onCommand([this](std::string_view cmd) {
    if (cmd.rfind("window ", 0) == 0) window(std::string(cmd.substr(7)));
    if (cmd == "pause") sending_ = false;
    if (cmd == "resume") sending_ = true;
    if (cmd == "exit") loop_.stop();
  });
  say("ready", 1);
  loop_.run(end_);

  // Answers still on their way may come; whatever has not come by then is lost.
  sending_ = false;
  loop_.resume();
  loop_.runUntil([&] {
    for (const auto& s : sides_)
      if (!s.outstanding.empty()) return false;
    return true;
  }, std::min(end_ + dropAfter_, Clock::now() + dropAfter_));
  for (auto& s : sides_) {
    tally(s).dropped += s.outstanding.size();
    s.outstanding.clear();
  }
  window("final");
  return 0;
}

void Pairs::tick(std::size_t i, Clock::duration every) {
  Side& s = sides_[i];
  if (s.conn->state() != WsConn::State::open) return;
  if (sending_) {
    const uint64_t slot = s.nextSlot++;
    s.outstanding.emplace(slot, Clock::now());
    ++tally(s).sent;
    s.conn->send(benchwire::relayMessage("offer", s.peer, slot, size_));
  }
  loop_.after(every, [this, i, every] { tick(i, every); });
}

void Pairs::message(WsConn& c, std::string_view msg) {
  Side& s = sides_[c.index];
  if (msg.rfind(R"({"type":"offer")", 0) == 0) {
    const long long slot = benchwire::slotOf(msg);
    if (slot >= 0) s.conn->send(benchwire::relayMessage("answer", s.peer, static_cast<uint64_t>(slot), size_));
  } else if (msg.rfind(R"({"type":"answer")", 0) == 0) {
    const long long slot = benchwire::slotOf(msg);
    const auto it = s.outstanding.find(static_cast<uint64_t>(slot));
    if (it == s.outstanding.end()) {
      ++tally(s).late;
      return;
    }
    const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - it->second).count();
    s.outstanding.erase(it);
    ++tally(s).answered;
    tally(s).rttMicros.push_back(static_cast<uint32_t>(rtt));
  } else if (msg.rfind(R"({"type":"join")", 0) == 0 && msg.find(s.peer) != std::string_view::npos) {
    s.heardPeer = true;
  }
}

void Pairs::ended(WsConn&) { ++lost_; }

// An offer unanswered for --drop-after counts as dropped; its answer, should
// it come later, as late.
void Pairs::sweep() {
  const auto cutoff = Clock::now() - dropAfter_;
  for (auto& s : sides_) {
    for (auto it = s.outstanding.begin(); it != s.outstanding.end();) {
      if (it->second < cutoff) {
        ++tally(s).dropped;
        it = s.outstanding.erase(it);
      } else {
        ++it;
      }
    }
  }
  loop_.after(std::chrono::milliseconds(500), [this] { sweep(); });
}

void Pairs::window(const std::string& label) {
  auto print = [&](const char* which, Tally& t) {
    auto key = [&](const char* what) { return label + "_" + which + "_" + what; };
    say(key("sent").c_str(), static_cast<double>(t.sent));
    say(key("answered").c_str(), static_cast<double>(t.answered));
    say(key("dropped").c_str(), static_cast<double>(t.dropped));
    say(key("late").c_str(), static_cast<double>(t.late));
    say(key("rtt_p50_ms").c_str(), benchsetup::percentileMs(t.rttMicros, 0.50), 3);
    say(key("rtt_p99_ms").c_str(), benchsetup::percentileMs(t.rttMicros, 0.99), 3);
    say(key("rtt_max_ms").c_str(), benchsetup::percentileMs(t.rttMicros, 1.0), 3);
    t = Tally{};
  };
  print("within", within_);
  if (hasAcross_) print("across", across_);
  say((label + "_connections_lost").c_str(), lost_);
  say((label + "_done").c_str(), 1);
}

}  // namespace

int runPairs(const Args& args) { return Pairs(args).run(); }

}  // namespace scale
