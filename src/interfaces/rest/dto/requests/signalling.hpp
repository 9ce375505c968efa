#pragma once
// Inbound signalling messages. A message is read in two stages: the header
// alone, then, for the types that carry data, the whole record. Each stage
// reads the message's text in one pass and keeps only its record's fields;
// no tree of the message is built.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmesh::interfaces::rest::dto::requests {

using MessageType = std::string;

inline constexpr std::string_view TypeJoin = "join";
inline constexpr std::string_view TypeLeave = "leave";
inline constexpr std::string_view TypePing = "ping";
inline constexpr std::string_view TypePong = "pong";
inline constexpr std::string_view TypeOffer = "offer";
inline constexpr std::string_view TypeAnswer = "answer";
inline constexpr std::string_view TypeIceCandidate = "ice-candidate";

struct MessageHeader {
  MessageType Type;
};

struct PingData {
  int64_t Timestamp = 0;
};

struct PingMessage {
  MessageType Type;
  std::string RoomID;
  std::string UserID;
  PingData Data;
};

struct SDP {
  std::string Type;
  std::string SDP;
};

struct OfferData {
  struct SDP SDP;
};

struct AnswerData {
  struct SDP SDP;
};

struct Candidate {
  std::string Candidate;
  int64_t SDPMLineIndex = 0;
  std::string SDPMid;
};

struct IceCandidateData {
  struct Candidate Candidate;
};

// Offer, answer and ICE candidate share one layout.
template <class D>
struct RelayMessage {
  MessageType Type;
  std::string RoomID;
  std::string UserID;
  std::string TargetID;
  D Data;
};

using OfferMessage = RelayMessage<OfferData>;
using AnswerMessage = RelayMessage<AnswerData>;
using IceCandidateMessage = RelayMessage<IceCandidateData>;

// Each decoder fills its record from the text of one message on top of what
// the record already holds. The text must hold exactly one JSON value, white
// space around it allowed, and its syntax is checked in full whatever the
// record needs. Keys match exactly, else without regard to letter case; a
// repeated key is decoded again over the earlier value (objects merge); null
// leaves a field unchanged; unknown keys are skipped. False on a syntax error,
// when a value has the wrong kind (the record may then be partly filled) or
// when the top level is neither an object nor null. Strings are decoded
// straight into the record, so an SDP is written once and never copied.
bool DecodeHeader(std::string_view payload, MessageHeader& out);
bool DecodePing(std::string_view payload, PingMessage& out);
bool DecodeOffer(std::string_view payload, OfferMessage& out);
bool DecodeAnswer(std::string_view payload, AnswerMessage& out);
bool DecodeIceCandidate(std::string_view payload, IceCandidateMessage& out);

}  // namespace quillmesh::interfaces::rest::dto::requests
