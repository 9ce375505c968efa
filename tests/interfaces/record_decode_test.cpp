// The record decoders read the text in one streaming pass. They must give
// exactly what decoding a fully parsed tree gives: the same texts refused,
// the same fields filled. The tree reader stays (tokens use it), so each
// table entry is decoded both ways and compared.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "interfaces/rest/dto/requests/auth.hpp"
#include "interfaces/rest/dto/requests/signalling.hpp"
#include "json/value.hpp"

namespace req = quillmesh::interfaces::rest::dto::requests;
namespace json = quillmesh::json;

namespace {

// Decoding over a tree: parse, then walk the members with the record rules.
namespace tree {

template <class F>
bool forFields(json::Value& v, std::initializer_list<std::string_view> fields, F&& member) {
  if (v.isNull()) return true;
  if (!v.isObject()) return false;
  for (auto& [key, value] : v.members) {
    const int i = json::matchField(key, fields);
    if (i >= 0 && !member(i, value)) return false;
  }
  return true;
}

bool decodeSDP(json::Value& v, req::SDP& out) {
  return forFields(v, {"type", "sdp"}, [&](int i, json::Value& f) { return json::takeString(f, i == 0 ? out.Type : out.SDP); });
}

bool decodeData(json::Value& v, req::PingData& out) {
  return forFields(v, {"timestamp"}, [&](int, json::Value& f) { return json::decodeInt64(f, out.Timestamp); });
}

bool decodeData(json::Value& v, req::OfferData& out) {
  return forFields(v, {"sdp"}, [&](int, json::Value& f) { return decodeSDP(f, out.SDP); });
}

bool decodeData(json::Value& v, req::IceCandidateData& out) {
  return forFields(v, {"candidate"}, [&](int, json::Value& f) {
    return forFields(f, {"candidate", "sdpMLineIndex", "sdpMid"}, [&](int i, json::Value& g) {
      switch (i) {
        case 0: return json::takeString(g, out.Candidate.Candidate);
        case 1: return json::decodeInt64(g, out.Candidate.SDPMLineIndex);
        default: return json::takeString(g, out.Candidate.SDPMid);
      }
    });
  });
}

template <class D>
bool decodeRelay(json::Value& doc, req::RelayMessage<D>& out) {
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

bool decodePing(json::Value& doc, req::PingMessage& out) {
  return forFields(doc, {"type", "room_id", "user_id", "data"}, [&](int i, json::Value& f) {
    switch (i) {
      case 0: return json::takeString(f, out.Type);
      case 1: return json::takeString(f, out.RoomID);
      case 2: return json::takeString(f, out.UserID);
      default: return decodeData(f, out.Data);
    }
  });
}

bool decodeHeader(json::Value& doc, req::MessageHeader& out) {
  return forFields(doc, {"type"}, [&](int, json::Value& f) { return json::takeString(f, out.Type); });
}

std::optional<quillmesh::usecase::user::RegisterParams> credentials(std::string_view body) {
  auto doc = json::parseFirst(body);
  if (!doc) return std::nullopt;
  quillmesh::usecase::user::RegisterParams p;
  if (!forFields(*doc, {"username", "password"},
                 [&](int i, json::Value& f) { return json::takeString(f, i == 0 ? p.Username : p.Password); })) {
    return std::nullopt;
  }
  return p;
}

// A signalling message: exactly one value, then the record.
template <class R, class F>
bool message(std::string_view payload, R& out, F decode) {
  auto doc = json::parseOnly(payload);
  return doc && decode(*doc, out);
}

}  // namespace tree

// Every field of every record, or nothing when the text is refused.
using Outcome = std::optional<std::string>;

std::string show(const req::SDP& s) { return "sdp{" + s.Type + "|" + s.SDP + "}"; }
std::string show(const req::PingData& d) { return "ts=" + std::to_string(d.Timestamp); }
std::string show(const req::OfferData& d) { return show(d.SDP); }
std::string show(const req::IceCandidateData& d) {
  return "cand{" + d.Candidate.Candidate + "|" + std::to_string(d.Candidate.SDPMLineIndex) + "|" + d.Candidate.SDPMid + "}";
}
template <class D>
std::string show(const req::RelayMessage<D>& m) {
  return m.Type + "|" + m.RoomID + "|" + m.UserID + "|" + m.TargetID + "|" + show(m.Data);
}
std::string show(const req::PingMessage& m) { return m.Type + "|" + m.RoomID + "|" + m.UserID + "|" + show(m.Data); }
std::string show(const req::MessageHeader& h) { return h.Type; }

template <class R>
Outcome outcome(bool ok, const R& record) {
  return ok ? Outcome(show(record)) : std::nullopt;
}

// The five decodings of one text, each as (streaming, tree).
struct Decoded {
  const char* what;
  Outcome streaming, tree;
};

std::vector<Decoded> decodeAllWays(const std::string& text) {
  std::vector<Decoded> out;
  {
    const auto s = req::DecodeCredentials(text);
    const auto t = tree::credentials(text);
    out.push_back({"credentials", s ? Outcome(s->Username + "|" + s->Password) : std::nullopt,
                   t ? Outcome(t->Username + "|" + t->Password) : std::nullopt});
  }
  {
    req::MessageHeader s, t;
    out.push_back({"header", outcome(req::DecodeHeader(text, s), s), outcome(tree::message(text, t, tree::decodeHeader), t)});
  }
  {
    req::PingMessage s, t;
    out.push_back({"ping", outcome(req::DecodePing(text, s), s), outcome(tree::message(text, t, tree::decodePing), t)});
  }
  {
    req::OfferMessage s, t;
    out.push_back({"offer", outcome(req::DecodeOffer(text, s), s),
                   outcome(tree::message(text, t, tree::decodeRelay<req::OfferData>), t)});
  }
  {
    req::AnswerMessage s;
    req::OfferMessage t;  // the same layout
    const bool ok = req::DecodeAnswer(text, s);
    out.push_back({"answer", ok ? Outcome(s.Type + "|" + s.RoomID + "|" + s.UserID + "|" + s.TargetID + "|" + show(s.Data.SDP))
                                : std::nullopt,
                   outcome(tree::message(text, t, tree::decodeRelay<req::OfferData>), t)});
  }
  {
    req::IceCandidateMessage s, t;
    out.push_back({"ice", outcome(req::DecodeIceCandidate(text, s), s),
                   outcome(tree::message(text, t, tree::decodeRelay<req::IceCandidateData>), t)});
  }
  return out;
}

std::string nested(std::size_t levels, bool objects) {
  if (!objects) return std::string(levels, '[') + std::string(levels, ']');
  std::string s;
  for (std::size_t i = 1; i < levels; ++i) s += R"({"a":)";
  s += "{}";
  s += std::string(levels - 1, '}');
  return s;
}

// Where a value is put: @ stands for it. From the whole text down to fields
// four objects deep, fields the records keep and fields they skip.
const std::vector<std::string> places = {
    "@",
    R"({"type":@})",
    R"({"TYPE":"offer","Type":@})",
    R"({"type":"offer","x":@,"target_id":"B"})",
    R"({"type":"ping","data":@})",
    R"({"type":"ping","data":{"timestamp":7},"DATA":@})",
    R"({"type":"ping","data":{"timestamp":@}})",
    R"({"type":"offer","data":{"sdp":@}})",
    R"({"type":"offer","data":{"sdp":{"type":"offer","sdp":@},"sdp":{"Type":"answer"}}})",
    R"({"type":"ice-candidate","data":{"candidate":{"candidate":"c","sdpmlineindex":@,"sdpMid":"0"}}})",
    R"({"type":"ice-candidate","data":{"candidate":{"sdpMLineIndex":1,"sdpMid":@}}})",
    R"({"username":@,"password":"p"})",
    R"({"x":@,"USERNAME":"u","Password":null})",
    R"([@,{"type":"join"}])",
};

// What is put there: each kind, numbers at the edges of int64, strings with
// escapes, surrogates and bad UTF-8, nested records that merge, broken
// syntax of every sort, and nesting at and past the limit.
std::vector<std::string> values() {
  std::vector<std::string> v = {
      "null", "true", "false", "0", "-0", "7", "1.5", "1.0", "1e2", "-1E-2",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      R"("")", R"("s")", R"("join")", R"("\"\\\/\b\f\n\r\t\u00e9\u4e2d")", "\"<a&b>\"",
      R"("\ud83d\ude00")", R"("\ud800")", R"("x\udc00y")", R"("\ud800\ud800")", R"("\ud800\u0041")",
      R"("\uDBFF\uDFFF")", R"("\ud800\")",
      "\"a\xff" "b\xc3\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"\xc3\xa9\"",
      "[]", "{}", "[1,[2,{}],\"x\"]", R"({"a":{"b":[null]}})",
      R"({"type":"answer","sdp":"v=0"})", R"({"SDP":{"Type":"t"},"sdp":{"sdp":"s"},"Sdp":null})",
      R"({"timestamp":5,"Timestamp":null})", R"({"timestamp":5,"timestamp":6})", R"({"timestamp":"5"})",
      R"({"candidate":{"candidate":"a"},"Candidate":{"sdpMid":"m"}})", R"({"sdp":[]})", R"({"sdp":{"sdp":1}})",
      R"({"\u0073dp":{"s\u0064p":"esc"}})", "{\"sd\xffp\":{}}", R"({"sdp ":{}})",
      " \t\r\n\"ws\" \n",
      // Broken.
      "", " ", "01", "-", "1.", ".5", "1e", "+1", "0x1", "tru", "nulll", "True", "NaN",
      R"("\x")", R"("\u12")", R"("\u12g4")", R"("\ud800\u12g4")", "\"a\tb\"", "\"a\x01\"", R"("abc)", R"(")",
      "[1,]", "[1 2]", "[", "]", R"({"a":1,})", R"({"a" 1})", R"({a:1})", R"({,"a":1})", R"({"a":1}})",
      "{\"a\x01\":1}", R"({"a":})", "\v1", "\xEF\xBB\xBF{}",
  };
  for (const std::size_t levels : {9997, 9998, 9999, 10000, 10001}) {
    v.push_back(nested(levels, false));
    v.push_back(nested(levels, true));
  }
  v.push_back(std::string(200000, '['));
  return v;
}

// After the whole text: white space (including what only the check after
// a signalling message allows), or more data.
const std::vector<std::string> tails = {"", " \r\n", "\v\f", " x", "{}", "]", "\""};

}  // namespace

TEST(RecordDecode, StreamingMatchesTree) {
  std::size_t texts = 0;
  for (const auto& value : values()) {
    for (const auto& place : places) {
      const std::string text = place.substr(0, place.find('@')) + value + place.substr(place.find('@') + 1);
      for (const auto& tail : tails) {
        if (!tail.empty() && value.size() > 1000) continue;  // nothing new to learn, and slow under sanitizers
        ++texts;
        for (const auto& d : decodeAllWays(text + tail)) {
          ASSERT_EQ(d.streaming, d.tree) << d.what << " of " << (text + tail).substr(0, 200);
        }
      }
    }
  }
  EXPECT_GT(texts, 1000u);
}

// The limit counts every open container, the record's own objects included:
// a value nested up to the limit is read wherever it sits, one level more is
// refused.
TEST(RecordDecode, NestingLimitCountsTheEnclosingRecord) {
  const struct {
    const char* place;
    std::size_t enclosing;
  } cases[] = {{R"({"type":"join","x":@})", 1},
               {R"({"type":"ping","data":{"x":@}})", 2},
               {R"({"type":"offer","data":{"sdp":{"x":@}}})", 3}};
  for (const auto& c : cases) {
    const std::string place = c.place;
    for (const bool objects : {false, true}) {
      for (const std::size_t levels : {10000 - c.enclosing, 10001 - c.enclosing}) {
        const std::string text =
            place.substr(0, place.find('@')) + nested(levels, objects) + place.substr(place.find('@') + 1);
        const bool within = levels + c.enclosing <= 10000;
        req::MessageHeader h;
        req::OfferMessage offer;
        EXPECT_EQ(req::DecodeHeader(text, h), within) << c.place << " " << levels << (objects ? " objects" : " arrays");
        EXPECT_EQ(req::DecodeOffer(text, offer), within) << c.place << " " << levels << (objects ? " objects" : " arrays");
        EXPECT_EQ(req::DecodeCredentials(text).has_value(), within) << c.place << " " << levels;
      }
    }
  }
}
