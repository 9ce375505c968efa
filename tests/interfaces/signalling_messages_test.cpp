#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/rest/dto/requests/signalling.hpp"
#include "interfaces/rest/dto/responses/signalling.hpp"

namespace req = quillmesh::interfaces::rest::dto::requests;
namespace resp = quillmesh::interfaces::rest::dto::responses;

namespace {

// Stage one: nullopt when the message is dropped before its type is known.
std::optional<std::string> headerType(std::string_view payload) {
  // Type starts out empty and stays so when the payload has no "type" key. That is why {} and null
  // give "" here, which is a different result from nullopt.
  req::MessageHeader h;
  if (!req::DecodeHeader(payload, h)) return std::nullopt;
  return h.Type;
}

// Decodes an offer and encodes its relayed form from sender "S"; empty when dropped.
std::string relayOffer(std::string_view payload) {
  req::OfferMessage m;
  // Returning here keeps a partly filled message away from the encoder. An empty string cannot be
  // mistaken for a result, since an encoded message has at least its braces.
  if (!req::DecodeOffer(payload, m)) return {};
  // The sender comes from the second argument and not from the payload: an offer that claims
  // user_id "X" is relayed with user_id "S".
  return resp::Encode(resp::Relayed(m, "S"));
}

// Takes the same path as relayOffer. The type of m selects the candidate overloads of Relayed and
// Encode.
std::string relayIce(std::string_view payload) {
  req::IceCandidateMessage m;
  if (!req::DecodeIceCandidate(payload, m)) return {};
  return resp::Encode(resp::Relayed(m, "S"));
}

// The pong for a ping from user U in room R; empty when the ping is dropped.
std::string pongFor(std::string_view payload) {
  req::PingMessage m;
  if (!req::DecodePing(payload, m)) return {};
  // The empty fourth value is the target id, which is not written when empty. Only Data is carried
  // over from the ping; room and user are the fixed values given here.
  return resp::Encode(resp::WSMessage<req::PingData>{"pong", "R", "U", "", m.Data});
}

}  // namespace

TEST(SignallingDecode, HeaderStage) {
  struct Case {
    const char* payload;
    std::optional<std::string> type;
  };
  // A top-level null is accepted like an object without keys, while an array, string, number or
  // boolean is refused. Within an object, a "type" of the wrong kind refuses the message, but a
  // missing one does not.
  const std::vector<Case> cases = {
      {R"({"type":"join"})", "join"},
      {R"(  {"type":"offer","data":"anything"} )", "offer"},  // the rest is not looked at
      {R"({"TYPE":"join"})", "join"},                         // keys ignore letter case
      {R"({"type":"JOIN"})", "JOIN"},                         // values do not
      {R"({"type":"join","Type":"leave"})", "leave"},         // the later occurrence wins
      {R"({"type":"join","type":null})", "join"},             // null leaves it unchanged
      {R"({"room_id":"r"})", ""},
      {"null", ""},
      {"{}", ""},
      {R"({"type":5})", std::nullopt},
      {R"({"type":{"a":1}})", std::nullopt},
      {R"([{"type":"join"}])", std::nullopt},
      {R"("join")", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      {R"({"type":"join"} {})", std::nullopt},  // exactly one value
      {R"({"type":"join")", std::nullopt},
      {"", std::nullopt},
  };
  // The payload is added to the failure text because all rows are checked on this one line.
  for (const auto& c : cases) EXPECT_EQ(headerType(c.payload), c.type) << c.payload;
}

TEST(SignallingDecode, PingToPong) {
  struct Case {
    const char* payload;
    std::string pong;  // empty: dropped
  };
  // A timestamp has to be written as an integer that fits in a signed 64-bit value:
  // 9223372036854775807 is echoed, one more drops the ping, and so does 1e3 although its value is
  // whole. Repeated data objects are merged, so the 7 survives a second object that holds only
  // "other". Missing or null data leaves the timestamp at 0.
  const std::vector<Case> cases = {
      {R"({"type":"ping","data":{"timestamp":1700000000000}})",
       R"({"type":"pong","room_id":"R","user_id":"U","data":{"timestamp":1700000000000}})"},
      {R"({"type":"ping"})", R"({"type":"pong","room_id":"R","user_id":"U","data":{"timestamp":0}})"},
      {R"({"type":"ping","data":null})", R"({"type":"pong","room_id":"R","user_id":"U","data":{"timestamp":0}})"},
      {R"({"type":"ping","DATA":{"TimeStamp":-5}})",
       R"({"type":"pong","room_id":"R","user_id":"U","data":{"timestamp":-5}})"},
      {R"({"type":"ping","data":{"timestamp":7},"data":{"other":1}})",
       R"({"type":"pong","room_id":"R","user_id":"U","data":{"timestamp":7}})"},
      {R"({"type":"ping","data":{"timestamp":9223372036854775807}})",
       R"({"type":"pong","room_id":"R","user_id":"U","data":{"timestamp":9223372036854775807}})"},
      {R"({"type":"ping","data":{"timestamp":"1"}})", ""},
      {R"({"type":"ping","data":{"timestamp":1.5}})", ""},
      {R"({"type":"ping","data":{"timestamp":1e3}})", ""},
      {R"({"type":"ping","data":{"timestamp":9223372036854775808}})", ""},
      {R"({"type":"ping","data":"x"})", ""},
      {R"({"type":"ping","room_id":5})", ""},  // unused fields still have a kind
  };
  for (const auto& c : cases) EXPECT_EQ(pongFor(c.payload), c.pong) << c.payload;
}

TEST(SignallingDecode, OfferRelay) {
  struct Case {
    const char* payload;
    std::string relayed;  // empty: dropped
  };
  // The expected strings follow the encoder's key order, whatever the order of the input. An empty
  // room_id is still written, unlike an empty target_id. A known field of the wrong kind drops the
  // whole message and not just that field. In the raw literals \r\n is four characters of JSON
  // text, so the first row also shows that the escapes survive decoding and encoding.
  const std::vector<Case> cases = {
      {R"({"type":"offer","room_id":"R","user_id":"X","target_id":"B","data":{"sdp":{"type":"offer","sdp":"v=0\r\n"}}})",
       R"({"type":"offer","room_id":"R","user_id":"S","target_id":"B","data":{"sdp":{"type":"offer","sdp":"v=0\r\n"}}})"},
      // No room id, extra keys dropped, missing sdp fields empty.
      {R"({"type":"offer","target_id":"B","extra":1,"data":{"sdp":{"sdp":"x","foo":2}}})",
       R"({"type":"offer","room_id":"","user_id":"S","target_id":"B","data":{"sdp":{"type":"","sdp":"x"}}})"},
      // Keys in other letter case; the later "sdp" object merges into the earlier one.
      {R"({"Type":"offer","TARGET_ID":"B","Data":{"SDP":{"type":"answer"},"sdp":{"SDP":"y"}}})",
       R"({"type":"offer","room_id":"","user_id":"S","target_id":"B","data":{"sdp":{"type":"answer","sdp":"y"}}})"},
      // An empty target is not written.
      {R"({"type":"offer","data":{}})", R"({"type":"offer","room_id":"","user_id":"S","data":{"sdp":{"type":"","sdp":""}}})"},
      {R"({"type":"offer","target_id":"B","data":{"sdp":"v=0"}})", ""},
      {R"({"type":"offer","target_id":"B","data":[]})", ""},
      {R"({"type":"offer","target_id":7})", ""},
      {R"({"type":"offer","target_id":"B","data":{"sdp":{"sdp":true}}})", ""},
      // Invalid UTF-8 arrives as U+FFFD; the writer escapes the HTML characters.
      {"{\"type\":\"offer\",\"target_id\":\"B\",\"data\":{\"sdp\":{\"sdp\":\"<a>&\xff\"}}}",
       "{\"type\":\"offer\",\"room_id\":\"\",\"user_id\":\"S\",\"target_id\":\"B\",\"data\":{\"sdp\":{\"type\":\"\","
       "\"sdp\":\"\\u003ca\\u003e\\u0026\xef\xbf\xbd\"}}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayOffer(c.payload), c.relayed) << c.payload;
}

TEST(SignallingDecode, IceCandidateRelay) {
  struct Case {
    const char* payload;
    std::string relayed;
  };
  // In the second row null leaves sdpMid empty and "sdpmlineindex" matches without regard to case,
  // giving index 3 and mid "". The index must be an integer literal, so both the string "0" and
  // the number 0.0 drop the message. The output order is candidate, sdpMLineIndex, sdpMid even
  // where the input has another.
  const std::vector<Case> cases = {
      {R"({"type":"ice-candidate","room_id":"R","target_id":"B","data":{"candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMLineIndex":1,"sdpMid":"0"}}})",
       R"({"type":"ice-candidate","room_id":"R","user_id":"S","target_id":"B","data":{"candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMLineIndex":1,"sdpMid":"0"}}})"},
      {R"({"type":"ice-candidate","target_id":"B","data":{"candidate":{"candidate":"c","sdpMid":null,"sdpmlineindex":3}}})",
       R"({"type":"ice-candidate","room_id":"","user_id":"S","target_id":"B","data":{"candidate":{"candidate":"c","sdpMLineIndex":3,"sdpMid":""}}})"},
      {R"({"type":"ice-candidate","target_id":"B","data":{"candidate":{"sdpMLineIndex":"0"}}})", ""},
      {R"({"type":"ice-candidate","target_id":"B","data":{"candidate":{"sdpMLineIndex":0.0}}})", ""},
      {R"({"type":"ice-candidate","target_id":"B","data":{"candidate":"c"}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relayIce(c.payload), c.relayed) << c.payload;
}

TEST(SignallingDecode, DeepNestingWithinTheMessageLimitIsHarmless) {
  // Well over the parser's depth limit, and just under it: both stay in bounds.
  EXPECT_EQ(headerType(std::string(500000, '[')), std::nullopt);
  // The nested arrays sit under a key the header does not use, yet they are still parsed. The
  // enclosing object adds one level, so the depth is 9990 + 1 = 9991, below the 10000 levels the
  // parser accepts.
  std::string deep = R"({"type":"join","x":)";
  deep += std::string(9990, '[') + std::string(9990, ']') + "}";
  EXPECT_EQ(headerType(deep), "join");
}
