// Connections past the server's descriptor limit: opens --conns connections
// at once (upgrade and join, rooms of --per-room from --first-room), waits
// --wait seconds and prints what each got: joined, an HTTP status, refused,
// closed by the server, connected with no answer (TCP handshake done by the
// kernel, never accepted), or still connecting. On "release" it closes them
// all and times how long a fresh connection then takes to join, which shows
// the server accepting again.
//
//   bench_scale probe --port P --secret S --rooms FILE --first-room R --conns K
//                     [--per-room 10] [--wait 5] [--sources 2-255] [--seconds 600]
#include <map>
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

class Probe : public WsEvents {
 public:
  explicit Probe(const Args& args) : args_(args), end_(deadline(args)) {}
  int run();

 private:
  struct Conn {
    std::unique_ptr<WsConn> conn;
    std::string user;
    bool joined = false;
  };

  void opened(WsConn& c) override { c.send(R"({"type":"join"})"); }
  void message(WsConn& c, std::string_view msg) override {
    if (benchwire::announces(msg, "join", conns_[c.index].user)) conns_[c.index].joined = true;
  }
  Conn& add(const std::string& room, in_addr_t source);
  void classify();

  const Args& args_;
  Loop loop_;
  const Clock::time_point end_;
  std::vector<Conn> conns_;
  std::unique_ptr<quillmesh::jwt::TokenManager> tokens_;
  sockaddr_in to_{};
};

Probe::Conn& Probe::add(const std::string& room, in_addr_t source) {
  Conn& c = conns_.emplace_back();
  c.user = quillmesh::base::newUUIDv4();
  auto token = tokens_->GenerateToken(c.user);
  if (!token) throw std::runtime_error("token: " + token.error().message);
  c.conn = std::make_unique<WsConn>(loop_, *this, static_cast<uint32_t>(conns_.size() - 1));
  c.conn->start(to_, source, benchwire::upgradeRequest(room, *token));
  return c;
}

int Probe::run() {
  const auto rooms = readRooms(args_.str("--rooms"));
  const long first = args_.num("--first-room", 0);
  const long count = args_.num("--conns", 100);
  const long perRoom = args_.num("--per-room", 10);
  const auto sources = sourceAddresses(args_.str("--sources", "2-255"));
  to_ = loopback(static_cast<unsigned short>(args_.num("--port", 0)));
  if (first + (count + perRoom - 1) / perRoom > static_cast<long>(rooms.size()))
    throw std::runtime_error("probe: the room list is too short");
  tokens_ = benchsetup::tokenManager(args_.str("--secret"));
  conns_.reserve(static_cast<std::size_t>(count) + 1);
  for (long i = 0; i < count; ++i)
    add(rooms[static_cast<std::size_t>(first + i / perRoom)], sources[static_cast<std::size_t>(i) % sources.size()]);
  loop_.run(std::min(end_, Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(args_.real("--wait", 5) * 1000))));
  classify();

  bool release = false;
  loop_.onCommand([&](std::string_view cmd) {
    if (cmd == "release") release = true;
    if (cmd == "exit") loop_.stop();
  });
  if (!loop_.runUntil([&] { return release; }, end_)) return 0;
  for (auto& c : conns_) c.conn->close();
  // The server backs off up to a second after running out of descriptors;
  // a fresh connection shows when it accepts again.
  const auto t0 = Clock::now();
  Conn& fresh = add(rooms[static_cast<std::size_t>(first)], sources[0]);
  const bool ok = loop_.runUntil([&] { return fresh.joined || fresh.conn->state() == WsConn::State::ended; },
                                 std::min(end_, t0 + std::chrono::seconds(15)));
  say("probe_recovered_ms", ok && fresh.joined ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1, 1);
  say("probe_released", 1);
  return 0;
}

void Probe::classify() {
  std::map<std::string, int> by;
  for (const auto& c : conns_) {
    const WsConn& w = *c.conn;
    std::string what;
    switch (w.state()) {
      case WsConn::State::open: what = c.joined ? "joined" : "open_not_joined"; break;
      case WsConn::State::upgrading: what = "no_answer"; break;
      case WsConn::State::connecting: what = "connecting"; break;
      case WsConn::State::idle: what = "not_started"; break;
      case WsConn::State::ended:
        switch (w.failure()) {
          case WsConn::Failure::http: what = "http_" + std::to_string(w.httpStatus()); break;
          case WsConn::Failure::refused: what = "refused"; break;
          case WsConn::Failure::closed: what = "closed_by_server"; break;
          case WsConn::Failure::connect: what = "connect_error"; break;
          case WsConn::Failure::local: what = "client_error"; break;
          case WsConn::Failure::none: what = "closed_after_join"; break;
        }
        break;
    }
    ++by[what];
  }
  say("probe_conns", static_cast<double>(conns_.size()));
  for (const auto& [what, n] : by) say(("probe_" + what).c_str(), n);
  say("probe_classified", 1);
}

}  // namespace

int runProbe(const Args& args) { return Probe(args).run(); }

}  // namespace scale
