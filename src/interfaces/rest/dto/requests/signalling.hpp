#pragma once
// Inbound signalling messages. A message is read in two stages: the header
// alone, then, for the types that carry data, the whole record. Both stages
// work on one parsed document.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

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

// Each decoder fills its record from doc on top of what the record already
// holds. Keys match exactly, else without regard to letter case; a repeated
// key is decoded again over the earlier value (objects merge); null leaves a
// field unchanged; unknown keys are skipped. False when a value has the wrong
// kind (the record may then be partly filled) or the top level is neither an
// object nor null. The relayed kinds move their strings out of doc, which is
// then spent: an SDP is not copied on its way through.
bool DecodeHeader(const json::Value& doc, MessageHeader& out);
bool DecodePing(const json::Value& doc, PingMessage& out);
bool DecodeOffer(json::Value& doc, OfferMessage& out);
bool DecodeAnswer(json::Value& doc, AnswerMessage& out);
bool DecodeIceCandidate(json::Value& doc, IceCandidateMessage& out);

}  // namespace quillmesh::interfaces::rest::dto::requests
