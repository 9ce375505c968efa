// The signalling endpoint: admission, upgrade, then one session per
// connection that relays messages between the members of a room.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/uuid.hpp"
#include "http/blocking.hpp"
#include "http/hijack.hpp"
#include "interfaces/rest/controllers/common.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "interfaces/rest/dto/requests/signalling.hpp"
#include "interfaces/rest/dto/responses/envelope.hpp"
#include "interfaces/rest/dto/responses/signalling.hpp"
#include "signalling/room_bus.hpp"
#include "usecase/lifecycle/service.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

namespace quillmesh::interfaces::rest::controllers {

namespace asio = boost::asio;
namespace req = dto::requests;
namespace resp = dto::responses;

namespace {

signalling::Message shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

template <class D>
void relay(signalling::RoomLink& room, const signalling::wsClient& client, std::string_view payload,
           bool (*decode)(std::string_view, req::RelayMessage<D>&), const Instruments& m) {
  req::RelayMessage<D> in;
  if (!decode(payload, in)) return;
  const auto out = resp::Relayed(std::move(in), client.userID);
  if (room.relay(client, out.TargetID, shared(resp::Encode(out)))) count(m.relayed);
}

// Acts on one inbound message; every enqueue is non-blocking, so this never waits.
void dispatch(signalling::RoomLink& room, const std::shared_ptr<signalling::wsClient>& client, std::string_view payload,
              const Instruments& m) {
  req::MessageHeader header;
  if (!req::DecodeHeader(payload, header)) return count(m.received[Instruments::Invalid]);
  const std::string& type = header.Type;
  count(m.received[Instruments::kindOf(type)]);
  if (type == req::TypeJoin) {
    room.join(client);
    count(m.joins);
  } else if (type == req::TypeLeave) {
    if (room.leave(client)) count(m.leaves);
  } else if (type == req::TypePing) {
    req::PingMessage ping;
    if (!req::DecodePing(payload, ping)) return;
    resp::WSMessage<req::PingData> pong{std::string(req::TypePong), client->roomID, client->userID, {}, ping.Data};
    client->trySend(shared(resp::Encode(pong)));
  } else if (type == req::TypeOffer) {
    relay<req::OfferData>(room, *client, payload, &req::DecodeOffer, m);
  } else if (type == req::TypeAnswer) {
    relay<req::AnswerData>(room, *client, payload, &req::DecodeAnswer, m);
  } else if (type == req::TypeIceCandidate) {
    relay<req::IceCandidateData>(room, *client, payload, &req::DecodeIceCandidate, m);
  }
}

// One admitted connection's session: what its reading side delivers is acted
// on here, and its end tears the member down. Kept alive by the connection's
// pending read; holding `finish` keeps the request's end-of-request work (its
// access-log line) waiting until the session is over, and holding `counted`
// keeps the connection counted against its peer's limit until it closes. Its
// link to the room keeps the room's state registered until the session
// ends, joined or not, so whatever it relays reaches the members that joined
// meanwhile. It counts as an open session from its start to its end, and
// is listed among the open sessions for as long, so a draining instance can
// close it.
class Session : public websocket::Connection::Listener {
 public:
  Session(std::shared_ptr<signalling::RoomLink> room, std::shared_ptr<signalling::wsClient> client,
          std::shared_ptr<websocket::Connection> conn, std::shared_ptr<http::Finisher> finish,
          std::shared_ptr<void> counted, const Instruments& instruments, OpenSessions& open, std::string tokenID,
          int64_t issuedAt)
      : room_(std::move(room)),
        client_(std::move(client)),
        conn_(std::move(conn)),
        finish_(std::move(finish)),
        counted_(std::move(counted)),
        m_(instruments),
        open_(open) {
    if (m_.sessions) m_.sessions->add(1);
    open_.add(client_, std::move(tokenID), issuedAt);
  }

  void onMessage(std::string_view payload) override { dispatch(*room_, client_, payload, m_); }

  void onEnd() override {
    // The user's entry goes only if it is still this connection's; a user
    // who came back on another connection stays, and the room hears no
    // leave. With no entry at all, the room still hears one.
    if (room_->leave(client_)) count(m_.leaves);
    client_->closeSend();
    conn_->close();
    if (m_.sessions) m_.sessions->sub(1);
    open_.remove(*client_);
    room_.reset();     // the last session of the room frees its state
    counted_.reset();  // the socket is closed: the peer may open another
    finish_.reset();   // the request is over: its access-log line goes out now
  }

 private:
  std::shared_ptr<signalling::RoomLink> room_;
  std::shared_ptr<signalling::wsClient> client_;
  std::shared_ptr<websocket::Connection> conn_;
  std::shared_ptr<http::Finisher> finish_;
  std::shared_ptr<void> counted_;
  const Instruments& m_;  // owned by the controllers, which outlive every session
  OpenSessions& open_;    // likewise
};

// What a connection brings to its session once it is admitted and upgraded.
struct Admitted {
  std::shared_ptr<signalling::RoomLink> room;
  std::shared_ptr<signalling::wsClient> client;
  std::shared_ptr<websocket::Connection> conn;
  std::shared_ptr<void> counted;  // see http::Hijacked::hold
  std::string tokenID;            // of the token that admitted it
  int64_t issuedAt = 0;           // that token's "iat", Unix seconds
};

// The socket, moved to the event loop that serves roomID's sessions when
// there is a choice of loops. A relay between two members then stays on one
// thread: no cross-thread wake-up and no contention on the room's lock. Each
// of those loops is run by a single thread, so the loop's own executor
// serialises the session's work and no strand is needed (one less object per
// idle connection).
asio::ip::tcp::socket onRoomLoop(asio::ip::tcp::socket socket, const std::string& roomID,
                                 const std::vector<asio::io_context*>& loops) {
  if (loops.empty()) return socket;
  asio::io_context& target = *loops[std::hash<std::string>{}(roomID) % loops.size()];
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return socket;
  const auto fd = socket.release(ec);
  if (ec) return socket;
  asio::ip::tcp::socket moved(target.get_executor());
  moved.assign(protocol, fd, ec);
  if (ec) ::close(fd);  // nothing can use it now; the session sees a closed socket
  return moved;
}

// Admission, handshake and upgrade.
asio::awaitable<std::optional<Admitted>> admit(http::Context& c, usecase::room::Contract& rooms,
                                               usecase::user::Contract& users,
                                               usecase::lifecycle::Service* lifecycle, asio::thread_pool& blocking,
                                               base::Line& line, base::metrics::Counter* busy,
                                               signalling::RoomBus& bus, const std::vector<asio::io_context*>& loops,
                                               base::metrics::Counter* dropped) {
  std::string roomID(c.param("roomId"));
  if (roomID.empty() || !base::isStrictUUID(roomID)) {
    resp::MapError(c, 400, "INVALID_ROOM_ID", "房间ID格式不正确");
    co_return std::nullopt;
  }
  std::string userID = c.getString("user_id");
  if (userID.empty()) {
    resp::MapError(c, 401, "UNAUTHORIZED", "Token 无效或已过期");
    co_return std::nullopt;
  }
  // Upgrades wait for the database in the same bounded line as every other
  // request.
  auto place = line.enter();
  if (!place) {
    count(busy);
    c.setHeader("Retry-After", std::string(kBusyRetryAfter));
    resp::MapError(c, 503, "SERVER_BUSY", "Server is busy, please retry shortly");
    co_return std::nullopt;
  }
  // One trip to the pool for both lookups. A failed lookup does not refuse
  // the connection; only a room known to be missing or closed does, or a
  // user known to be removed from it, who stays out for a while whatever
  // token they bring.
  struct Checked {
    base::Result<usecase::room::ValidateResult> room;
    base::Result<bool> barred = false;
  };
  auto checked = co_await http::offload(blocking, [&] {
    Checked out{rooms.Validate(usecase::room::ValidateParams{roomID})};
    const bool missing = out.room && !out.room->Valid;
    if (lifecycle && !missing) out.barred = lifecycle->Barred(roomID, userID, base::Time::nowUTC());
    return out;
  });
  const auto& validity = checked.room;
  if (!validity) logInternalError("websocket: validate room", validity.error());
  if (validity && !validity->Valid) {
    resp::MapError(c, 404, "NOT_FOUND", "房间不存在");
    co_return std::nullopt;
  }
  if (validity && validity->Room && validity->Room->Status == domain::entities::RoomStatusClosed) {
    resp::MapError(c, 410, "ROOM_CLOSED", "房间已关闭");
    co_return std::nullopt;
  }
  if (!checked.barred) logInternalError("websocket: look up room bar", checked.barred.error());
  if (checked.barred && *checked.barred) {
    resp::MapError(c, 403, "REMOVED_FROM_ROOM", "你已被移出该房间");
    co_return std::nullopt;
  }
  place.reset();

  // Without the membership store a session could neither join nor be
  // reached; the client is told to come back rather than admitted half-way.
  if (!bus.available()) {
    resp::MapError(c, 503, "SERVICE_UNAVAILABLE", "信令服务暂不可用");
    co_return std::nullopt;
  }

  if (const int status = websocket::checkHandshake(c.request()); status != 0) {
    websocket::refuseHandshake(c, status);
    co_return std::nullopt;
  }
  std::unique_ptr<http::Hijacked> taken = c.hijack();
  if (!taken) co_return std::nullopt;
  const std::string answer = websocket::switchingProtocols(*c.request().header("Sec-Websocket-Key"));
  auto [ec, n] = co_await asio::async_write(taken->socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::nullopt;
  auto conn = std::make_shared<websocket::Connection>(onRoomLoop(std::move(taken->socket), roomID, loops));

  std::string username;
  auto me = co_await http::offload(blocking, [&] { return users.GetCurrentUser(userID); });
  if (me) {
    username = std::move(me->Username);
  } else if (me.error().message != "USER_NOT_FOUND") {
    logInternalError("websocket: look up user", me.error());
  }

  auto client =
      std::make_shared<signalling::wsClient>(std::move(userID), std::move(username), std::move(roomID), conn, dropped);
  auto room = bus.open(client);
  Admitted admitted{std::move(room), std::move(client), std::move(conn), std::move(taken->hold), {}, 0};
  if (const auto claims = tokenClaims(c)) {
    admitted.tokenID = claims->TokenID;
    admitted.issuedAt = claims->IssuedAt ? claims->IssuedAt->unix : 0;
  }
  co_return admitted;
}

}  // namespace

asio::awaitable<void> Controllers::HandleWS(http::Context& c) {
  std::optional<Admitted> s =
      co_await admit(c, roomService_, userService_, lifecycle_, blocking_, databaseLine_,
                     instruments_.rejected[Instruments::RejectedBusy], hubs_, sessionLoops_, instruments_.dropped);
  if (!s) co_return;
  // The session runs on its own, on the connection's executor. This request,
  // its middleware frames and the HTTP connection's state are released now
  // rather than held for the life of the session; the request's access-log
  // line waits for the session's end through the finisher.
  signalling::wsClient::writeLoop(s->client);
  auto conn = s->conn;
  conn->startReading(std::make_shared<Session>(std::move(s->room), std::move(s->client), std::move(s->conn),
                                               c.deferFinish(), std::move(s->counted), instruments_, sessions_,
                                               std::move(s->tokenID), s->issuedAt));
}

bool Controllers::closeSessions(int code, std::chrono::milliseconds limit) {
  sessions_.closeAll(code);
  return sessions_.waitUntilNone(std::chrono::steady_clock::now() + limit);
}

}  // namespace quillmesh::interfaces::rest::controllers
