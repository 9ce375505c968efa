/*
 * Builds a join or leave announcement as one immutable encoded message, which the hub queues for
 * every member by sharing the pointer rather than encoding it again.
 */
#include "interfaces/rest/controllers/ws/presence.hpp"

#include <memory>

#include "interfaces/rest/dto/requests/signalling.hpp"

namespace quillmesh::interfaces::rest::controllers::ws {

namespace resp = dto::responses;
namespace req = dto::requests;

namespace {

// D selects the payload type of the announcement and must have Username and Participants members.
// The list is taken by value so it can be moved in.
template <class D>
Message encodePresence(std::string_view type, const std::string& roomID, const std::string& userID,
                       const std::string& username, std::vector<resp::ParticipantBrief> participants) {
  resp::WSMessage<D> m;
  m.Type = type;
  m.RoomID = roomID;
  m.UserID = userID;
  m.Data.Username = username;
  m.Data.Participants = std::move(participants);
  return std::make_shared<const std::string>(resp::Encode(m));
}

}  // namespace

Message presenceMessage(Presence kind, const std::string& roomID, const std::string& userID,
                        const std::string& username, std::vector<resp::ParticipantBrief> participants) {
  // Whatever is not Join is encoded as a leave, so a new Presence value needs its own branch.
  if (kind == Presence::Join)
    return encodePresence<resp::JoinBroadcastData>(req::TypeJoin, roomID, userID, username, std::move(participants));
  return encodePresence<resp::LeaveBroadcastData>(req::TypeLeave, roomID, userID, username, std::move(participants));
}

}  // namespace quillmesh::interfaces::rest::controllers::ws
