/*
 * Decodes signalling text straight into records owned by the caller. Each exported decoder passes
 * a list of key names and a callback; the callback gets the matched name's position in that list
 * and decodes the value into the member belonging to it. Nested objects repeat the pattern on the
 * same Reader, so the text is consumed strictly in order.
 */
#include "interfaces/rest/dto/requests/signalling.hpp"

#include "json/reader.hpp"

namespace quillmesh::interfaces::rest::dto::requests {

namespace {

using json::decodeInt64;
using json::decodeObject;
using json::decodeString;
using json::Reader;

bool decodeSDP(Reader& r, SDP& out) {
  return decodeObject(r, {"type", "sdp"}, [&](int i) { return decodeString(r, i == 0 ? out.Type : out.SDP); });
}

// The case labels are positions in the name list, with the last name falling to default, so the
// list and the switch have to change together.
bool decodeCandidate(Reader& r, Candidate& out) {
  return decodeObject(r, {"candidate", "sdpMLineIndex", "sdpMid"}, [&](int i) {
    switch (i) {
      case 0: return decodeString(r, out.Candidate);
      case 1: return decodeInt64(r, out.SDPMLineIndex);
      default: return decodeString(r, out.SDPMid);
    }
  });
}

// The decodeData overloads let decodeRelay pick the payload decoder from the type of out.Data. An
// overload for a new payload belongs above decodeRelay, where ordinary lookup from the template
// finds it.
bool decodeData(Reader& r, PingData& out) {
  return decodeObject(r, {"timestamp"}, [&](int) { return decodeInt64(r, out.Timestamp); });
}

bool decodeData(Reader& r, OfferData& out) {
  return decodeObject(r, {"sdp"}, [&](int) { return decodeSDP(r, out.SDP); });
}

bool decodeData(Reader& r, AnswerData& out) {
  return decodeObject(r, {"sdp"}, [&](int) { return decodeSDP(r, out.SDP); });
}

bool decodeData(Reader& r, IceCandidateData& out) {
  return decodeObject(r, {"candidate"}, [&](int) { return decodeCandidate(r, out.Candidate); });
}

// The whole message: one record, then nothing but white space.
template <class F>
bool decodeMessage(std::string_view payload, std::initializer_list<std::string_view> fields, F&& member) {
  // The end check runs only after the object has decoded, when the callback has already written
  // its fields. For {"type":"ping"} x the result is false, yet Type already holds ping.
  Reader r(payload);
  return decodeObject(r, fields, [&](int i) { return member(r, i); }) && r.atEndOfText();
}

template <class D>
bool decodeRelay(std::string_view payload, RelayMessage<D>& out) {
  return decodeMessage(payload, {"type", "room_id", "user_id", "target_id", "data"}, [&](Reader& r, int i) {
    switch (i) {
      case 0: return decodeString(r, out.Type);
      case 1: return decodeString(r, out.RoomID);
      case 2: return decodeString(r, out.UserID);
      case 3: return decodeString(r, out.TargetID);
      default: return decodeData(r, out.Data);
    }
  });
}

}  // namespace

// Listing only "type" makes this usable on every message, whatever other keys it carries.
bool DecodeHeader(std::string_view payload, MessageHeader& out) {
  return decodeMessage(payload, {"type"}, [&](Reader& r, int) { return decodeString(r, out.Type); });
}

bool DecodePing(std::string_view payload, PingMessage& out) {
  return decodeMessage(payload, {"type", "room_id", "user_id", "data"}, [&](Reader& r, int i) {
    switch (i) {
      case 0: return decodeString(r, out.Type);
      case 1: return decodeString(r, out.RoomID);
      case 2: return decodeString(r, out.UserID);
      default: return decodeData(r, out.Data);
    }
  });
}

bool DecodeOffer(std::string_view payload, OfferMessage& out) { return decodeRelay(payload, out); }
bool DecodeAnswer(std::string_view payload, AnswerMessage& out) { return decodeRelay(payload, out); }
bool DecodeIceCandidate(std::string_view payload, IceCandidateMessage& out) { return decodeRelay(payload, out); }

}  // namespace quillmesh::interfaces::rest::dto::requests
