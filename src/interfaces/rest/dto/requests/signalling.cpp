#include "interfaces/rest/dto/requests/signalling.hpp"

namespace quillmesh::interfaces::rest::dto::requests {

namespace {

// Runs member(index, value) for every member of an object whose key fills one
// of fields, in document order. Null stands for "nothing to decode".
template <class V, class F>
bool forFields(V& v, std::initializer_list<std::string_view> fields, F&& member) {
  if (v.isNull()) return true;
  if (!v.isObject()) return false;
  for (auto& [key, value] : v.members) {
    const int i = json::matchField(key, fields);
    if (i >= 0 && !member(i, value)) return false;
  }
  return true;
}

bool decodeSDP(json::Value& v, SDP& out) {
  return forFields(v, {"type", "sdp"}, [&](int i, json::Value& f) {
    return json::takeString(f, i == 0 ? out.Type : out.SDP);
  });
}

bool decodeCandidate(json::Value& v, Candidate& out) {
  return forFields(v, {"candidate", "sdpMLineIndex", "sdpMid"}, [&](int i, json::Value& f) {
    switch (i) {
      case 0: return json::takeString(f, out.Candidate);
      case 1: return json::decodeInt64(f, out.SDPMLineIndex);
      default: return json::takeString(f, out.SDPMid);
    }
  });
}

bool decodeData(const json::Value& v, PingData& out) {
  return forFields(v, {"timestamp"}, [&](int, const json::Value& f) { return json::decodeInt64(f, out.Timestamp); });
}

bool decodeData(json::Value& v, OfferData& out) {
  return forFields(v, {"sdp"}, [&](int, json::Value& f) { return decodeSDP(f, out.SDP); });
}

bool decodeData(json::Value& v, AnswerData& out) {
  return forFields(v, {"sdp"}, [&](int, json::Value& f) { return decodeSDP(f, out.SDP); });
}

bool decodeData(json::Value& v, IceCandidateData& out) {
  return forFields(v, {"candidate"}, [&](int, json::Value& f) { return decodeCandidate(f, out.Candidate); });
}

template <class D>
bool decodeRelay(json::Value& doc, RelayMessage<D>& out) {
  return forFields(doc, {"type", "room_id", "user_id", "target_id", "data"}, [&](int i, json::Value& f) {
    switch (i) {
      case 0: return json::takeString(f, out.Type);
      case 1: return json::takeString(f, out.RoomID);
      case 2: return json::takeString(f, out.UserID);
      case 3: return json::takeString(f, out.TargetID);
      default: return decodeData(f, out.Data);
    }
  });
}

}  // namespace

bool DecodeHeader(const json::Value& doc, MessageHeader& out) {
  return forFields(doc, {"type"}, [&](int, const json::Value& f) { return json::decodeString(f, out.Type); });
}

bool DecodePing(const json::Value& doc, PingMessage& out) {
  return forFields(doc, {"type", "room_id", "user_id", "data"}, [&](int i, const json::Value& f) {
    switch (i) {
      case 0: return json::decodeString(f, out.Type);
      case 1: return json::decodeString(f, out.RoomID);
      case 2: return json::decodeString(f, out.UserID);
      default: return decodeData(f, out.Data);
    }
  });
}

bool DecodeOffer(json::Value& doc, OfferMessage& out) { return decodeRelay(doc, out); }
bool DecodeAnswer(json::Value& doc, AnswerMessage& out) { return decodeRelay(doc, out); }
bool DecodeIceCandidate(json::Value& doc, IceCandidateMessage& out) { return decodeRelay(doc, out); }

}  // namespace quillmesh::interfaces::rest::dto::requests
