/*
 * Turns pong and relayed messages into JSON text, appended to a single string. The public
 * overloads share one template, which writes the common fields and lets the type of the data
 * select both its writer and its size estimate.
 */
#include "interfaces/rest/dto/responses/signalling.hpp"

#include "json/writer.hpp"

namespace quillmesh::interfaces::rest::dto::responses {

namespace {

using json::Writer;

void data(Writer& w, const requests::PingData& d) { w.beginObject().key("timestamp").int64(d.Timestamp).endObject(); }

// The name nests, as in {"sdp":{"type":"offer","sdp":"v=0..."}}.
void sdp(Writer& w, const requests::SDP& s) {
  w.beginObject().key("sdp").beginObject().key("type").string(s.Type).key("sdp").string(s.SDP).endObject().endObject();
}

void data(Writer& w, const requests::OfferData& d) { sdp(w, d.SDP); }
void data(Writer& w, const requests::AnswerData& d) { sdp(w, d.SDP); }

void data(Writer& w, const requests::IceCandidateData& d) {
  const auto& c = d.Candidate;
  w.beginObject().key("candidate").beginObject();
  w.key("candidate").string(c.Candidate).key("sdpMLineIndex").int64(c.SDPMLineIndex).key("sdpMid").string(c.SDPMid);
  w.endObject().endObject();
}

std::size_t sizeHint(const requests::PingData&) { return 32; }
// The extra eighth leaves room for escapes, such as the line breaks in an SDP: 800 bytes with type
// "offer" give 48 + 5 + 900 = 953. A low estimate costs only a reallocation.
std::size_t sizeHint(const requests::OfferData& d) { return 48 + d.SDP.Type.size() + d.SDP.SDP.size() * 9 / 8; }
std::size_t sizeHint(const requests::AnswerData& d) { return 48 + d.SDP.Type.size() + d.SDP.SDP.size() * 9 / 8; }
std::size_t sizeHint(const requests::IceCandidateData& d) {
  return 96 + d.Candidate.Candidate.size() + d.Candidate.SDPMid.size();
}

// A new data type needs its data and sizeHint overloads declared above this template, because
// argument-dependent lookup does not search this namespace.
template <class D>
std::string encode(const WSMessage<D>& m) {
  std::string out;
  out.reserve(96 + m.RoomID.size() + m.UserID.size() + m.TargetID.size() + sizeHint(m.Data));
  Writer w(out);
  w.beginObject();
  w.key("type").string(m.Type);
  w.key("room_id").string(m.RoomID);
  w.key("user_id").string(m.UserID);
  if (!m.TargetID.empty()) w.key("target_id").string(m.TargetID);
  w.key("data");
  data(w, m.Data);
  w.endObject();
  return out;
}

}  // namespace

std::string Encode(const WSMessage<requests::PingData>& m) { return encode(m); }
std::string Encode(const WSMessage<requests::OfferData>& m) { return encode(m); }
std::string Encode(const WSMessage<requests::AnswerData>& m) { return encode(m); }
std::string Encode(const WSMessage<requests::IceCandidateData>& m) { return encode(m); }

}  // namespace quillmesh::interfaces::rest::dto::responses
