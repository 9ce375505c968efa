/*
 * Registers the metrics of the handlers and sorts inbound signalling messages by kind. Counters
 * and the session gauge are reached through pointers that the handlers bump as things happen,
 * while room and password-hash figures are computed by callbacks from live state. The pointers are
 * gathered in a local set and stored in the controllers at the end; until then they are null and
 * count() ignores them.
 */
#include "interfaces/rest/controllers/instruments.hpp"

#include "http/metrics.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "interfaces/rest/dto/requests/signalling.hpp"
#include "signalling/room_bus.hpp"

namespace quillmesh::interfaces::rest::controllers {

namespace req = dto::requests;

// Matches the type exactly and gives Other for anything unknown. It never returns Invalid, so a
// caller that could not read a type has to pick that kind itself.
Instruments::Kind Instruments::kindOf(std::string_view type) {
  if (type == req::TypeJoin) return Join;
  if (type == req::TypeLeave) return Leave;
  if (type == req::TypePing) return Ping;
  if (type == req::TypeOffer) return Offer;
  if (type == req::TypeAnswer) return Answer;
  if (type == req::TypeIceCandidate) return IceCandidate;
  return Other;
}

void Controllers::instrument(base::metrics::Registry& r) {
  Instruments m;
  m.sessions = &r.gauge("quillmesh_signalling_sessions", "Signalling WebSocket sessions open now.");
  // The callback holds a reference to the room bus, which must outlive every reading of this
  // gauge.
  r.gaugeFn("quillmesh_rooms_with_members", "Rooms with at least one joined member now.",
            [&hubs = hubs_] { return static_cast<double>(hubs.roomsWithMembers()); });

  constexpr const char* kReceived = "quillmesh_signalling_messages_received_total";
  constexpr const char* kReceivedHelp =
      "Signalling messages received, by type (other: a type not handled, invalid: no readable type).";
  // Each kind is paired with its label and indexes the received array. A new kind needs a row
  // here, or its pointer stays null and its messages go uncounted. data() passes a bare pointer,
  // so the type constants must be null-terminated.
  const std::pair<Instruments::Kind, const char*> kinds[] = {
      {Instruments::Join, req::TypeJoin.data()},     {Instruments::Leave, req::TypeLeave.data()},
      {Instruments::Ping, req::TypePing.data()},     {Instruments::Offer, req::TypeOffer.data()},
      {Instruments::Answer, req::TypeAnswer.data()}, {Instruments::IceCandidate, req::TypeIceCandidate.data()},
      {Instruments::Other, "other"},                 {Instruments::Invalid, "invalid"},
  };
  for (const auto& [kind, name] : kinds) m.received[kind] = &r.counter(kReceived, kReceivedHelp, {{"type", name}});

  m.relayed = &r.counter("quillmesh_signalling_messages_relayed_total",
                         "Offers, answers and ICE candidates queued for their target member.");
  m.dropped = &r.counter("quillmesh_signalling_messages_dropped_total",
                         "Outbound signalling messages not queued because the member's queue was full or closing.");
  m.joins = &r.counter("quillmesh_signalling_joins_total", "Join messages received.");
  m.leaves = &r.counter("quillmesh_signalling_leaves_total",
                        "Members removed from their room, by a leave message or the end of their session.");

  constexpr const char* kLogins = "quillmesh_logins_total";
  constexpr const char* kLoginsHelp = "Sign-ins by result.";
  m.logins[Instruments::LoginOK] = &r.counter(kLogins, kLoginsHelp, {{"result", "ok"}});
  m.logins[Instruments::LoginBadCredentials] = &r.counter(kLogins, kLoginsHelp, {{"result", "bad_credentials"}});
  m.logins[Instruments::LoginThrottled] = &r.counter(kLogins, kLoginsHelp, {{"result", "throttled"}});
  m.rejected[Instruments::RejectedBusy] = &http::rejectedRequests(r, "busy");
  m.rejected[Instruments::RejectedThrottled] = &http::rejectedRequests(r, "throttled");

  // These two callbacks hold this, so the controllers must neither move nor go away while the
  // registry can still be read.
  r.gaugeFn("quillmesh_password_hashes_in_progress", "Sign-ups and sign-ins computing their password hash now.",
            [this] { return static_cast<double>(hashing_.load(std::memory_order_relaxed)); });
  r.gaugeFn("quillmesh_password_hashes_waiting", "Sign-ups and sign-ins waiting in line for a password hash.",
            [this] {
              // The two numbers are read one after the other and may not match. With 5 inside and
              // 2 hashing, 3 are waiting; with 3 inside and 4 hashing, the unsigned difference
              // would wrap to a huge value, so 0 is reported.
              const auto inside = passwordLine_.inside();
              const auto hashing = hashing_.load(std::memory_order_relaxed);
              return static_cast<double>(inside > hashing ? inside - hashing : 0);
            });
  // A plain assignment without a lock, which is why this must run before requests are served.
  instruments_ = m;
}

}  // namespace quillmesh::interfaces::rest::controllers
