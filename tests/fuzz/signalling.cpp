// The signalling decoders on one inbound message. Whatever a decoder accepts
// is re-encoded the way the relay sends it on: that frame must be valid
// UTF-8, and decoding it again must give back the same record (with the
// sender's own user id, which the relay puts in).
#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "interfaces/rest/dto/requests/signalling.hpp"
#include "interfaces/rest/dto/responses/signalling.hpp"

namespace req = quillmesh::interfaces::rest::dto::requests;
namespace resp = quillmesh::interfaces::rest::dto::responses;

namespace {

const std::string kSender = "5b1f0e4c-8a61-4c7e-9a3f-1d2c3b4a5f60";

// The three overloads let relayRoundTrip compare payloads without knowing D: the compiler picks
// one from the type of Data. A new relayed payload type needs its own overload here.
bool same(const req::OfferData& a, const req::OfferData& b) { return a.SDP.Type == b.SDP.Type && a.SDP.SDP == b.SDP.SDP; }
bool same(const req::AnswerData& a, const req::AnswerData& b) { return a.SDP.Type == b.SDP.Type && a.SDP.SDP == b.SDP.SDP; }
bool same(const req::IceCandidateData& a, const req::IceCandidateData& b) {
  return a.Candidate.Candidate == b.Candidate.Candidate && a.Candidate.SDPMLineIndex == b.Candidate.SDPMLineIndex &&
         a.Candidate.SDPMid == b.Candidate.SDPMid;
}

// Decodes the payload, wraps it with Relayed as an outgoing frame, and decodes that frame with the
// same decoder. Input the decoder refuses ends the check, since there is nothing to relay.
template <class D>
void relayRoundTrip(std::string_view payload, bool (*decode)(std::string_view, req::RelayMessage<D>&)) {
  req::RelayMessage<D> in;
  if (!decode(payload, in)) return;
  // The copy has to be taken before Relayed, which is handed the record by move; afterwards the
  // fields of in can no longer be relied on for the comparison.
  const req::RelayMessage<D> kept = in;
  const std::string frame = resp::Encode(resp::Relayed(std::move(in), kSender));
  FUZZ_CHECK(quillmesh::base::validUTF8(frame));
  req::RelayMessage<D> again;
  FUZZ_CHECK(decode(frame, again));
  FUZZ_CHECK(again.Type == kept.Type);
  FUZZ_CHECK(again.RoomID == kept.RoomID);
  // Compared with kSender rather than kept.UserID: whatever id the client wrote must have been
  // replaced.
  FUZZ_CHECK(again.UserID == kSender);
  FUZZ_CHECK(again.TargetID == kept.TargetID);
  FUZZ_CHECK(same(again.Data, kept.Data));
  // The header decoder must also read the frame and find the same type as the full decoder.
  req::MessageHeader header;
  FUZZ_CHECK(req::DecodeHeader(frame, header) && header.Type == kept.Type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  req::MessageHeader header;
  (void)req::DecodeHeader(payload, header);

  req::PingMessage ping;
  if (req::DecodePing(payload, ping)) {
    // The answer echoes room, user and data under the type "pong". It is read back with
    // DecodePing, so that decoder has to accept this type as well.
    resp::WSMessage<req::PingData> pong{"pong", ping.RoomID, ping.UserID, "", ping.Data};
    const std::string frame = resp::Encode(pong);
    FUZZ_CHECK(quillmesh::base::validUTF8(frame));
    req::PingMessage again;
    FUZZ_CHECK(req::DecodePing(frame, again));
    FUZZ_CHECK(again.Type == "pong" && again.RoomID == ping.RoomID && again.UserID == ping.UserID);
    FUZZ_CHECK(again.Data.Timestamp == ping.Data.Timestamp);
  }
  relayRoundTrip<req::OfferData>(payload, &req::DecodeOffer);
  relayRoundTrip<req::AnswerData>(payload, &req::DecodeAnswer);
  relayRoundTrip<req::IceCandidateData>(payload, &req::DecodeIceCandidate);
  return 0;
}
