#pragma once
// Outbound signalling messages and their exact encoding: compact JSON, keys
// in field order, "target_id" only when set. The join and leave
// announcements are the room's own (signalling/presence.hpp).
#include <cstdint>
#include <string>

#include "interfaces/rest/dto/requests/signalling.hpp"

namespace quillmesh::interfaces::rest::dto::responses {

template <class D>
struct WSMessage {
  requests::MessageType Type;
  std::string RoomID;
  std::string UserID;
  std::string TargetID;
  D Data;
};

std::string Encode(const WSMessage<requests::PingData>& m);
std::string Encode(const WSMessage<requests::OfferData>& m);
std::string Encode(const WSMessage<requests::AnswerData>& m);
std::string Encode(const WSMessage<requests::IceCandidateData>& m);

// The relayed form of a received offer, answer or ICE candidate: its type,
// "room_id", "target_id" and data as decoded, with the sender connection's
// own user id. Takes the decoded message apart: an SDP need not be copied.
template <class D>
WSMessage<D> Relayed(requests::RelayMessage<D> in, const std::string& senderID) {
  return WSMessage<D>{std::move(in.Type), std::move(in.RoomID), senderID, std::move(in.TargetID), std::move(in.Data)};
}

}  // namespace quillmesh::interfaces::rest::dto::responses
