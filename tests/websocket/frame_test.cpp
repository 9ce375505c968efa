/*
 * Checks the WebSocket reader that turns client bytes into messages, pings, closes and failures,
 * and the encoder for server frames. Tests build masked client frames, push them through a Feed
 * and compare the events that come out with an expected list. A Feed keeps its reader and buffer
 * between pushes, so a frame or a fragmented message may be spread over several of them. After a
 * Close or Fail event the session is over, and the event's text is then the close payload to send
 * back.
 */
#include "websocket/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>
#include "support/ws_frames.hpp"

namespace ws = quillmesh::websocket;
using Event = ws::MessageReader::Event;

namespace {

using testsupport::clientFrame;

// Builds a close payload: the code in two bytes, high byte first, then the reason. For 1002, which
// is 0x03EA, the bytes are 03 and EA.
std::string closeBody(int code, std::string_view reason = "") {
  std::string s{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return s + std::string(reason);
}

// Feeds bytes and collects events until the reader needs more or the session ends.
struct Feed {
  ws::MessageReader reader;
  // Bytes are only ever appended here, so an incomplete frame waits in place for the next push.
  std::string buf;
  // Handed to the reader with each call; Feed itself does not change it after this.
  std::size_t pos = 0;

  explicit Feed(std::size_t limit = ws::defaultMessageLimit) : reader(limit) {}

  // Appends the bytes, then drains the reader. An empty result means that nothing was completed
  // yet, since NeedMore is not recorded.
  std::vector<std::pair<Event::Kind, std::string>> push(std::string_view bytes) {
    buf.append(bytes);
    std::vector<std::pair<Event::Kind, std::string>> out;
    for (;;) {
      Event e = reader.next(buf, pos);
      if (e.kind == Event::NeedMore) break;
      // The loop has to stop on these two: a failed reader reports Fail again on each further
      // call, so waiting for NeedMore would never end.
      const bool final = e.kind == Event::Close || e.kind == Event::Fail;
      // Close and Fail are recorded by their reply, the others by their payload. The payload is
      // copied because a later append may move the buffer.
      out.emplace_back(e.kind, final ? e.reply : std::string(e.payload));
      if (final) break;
    }
    return out;
  }
};

}  // namespace

// Each fault must give one Fail with code 1002 and a readable reason. Several faults in one header
// are all listed, in a fixed order: reserved bits, then opcode, length or FIN, then the mask.
TEST(MessageReader, FrameHeaderFaultsCloseWithTheirReasons) {
  struct Case {
    const char* name;
    std::string prefix;  // frames sent before the faulty one
    std::string frame;
    std::string reason;
  };
  // In the first byte 0x80 is FIN, 0x40, 0x20 and 0x10 are the reserved bits, and the low four
  // bits are the opcode. So 0x40 with opPong lacks FIN as well as setting RSV1.
  const std::vector<Case> cases = {
      {"rsv1", "", clientFrame(0x80 | 0x40 | ws::opText, "x"), "RSV1 set"},
      {"rsv2", "", clientFrame(0x80 | 0x20 | ws::opText, "x"), "RSV2 set"},
      {"rsv3", "", clientFrame(0x80 | 0x10 | ws::opText, "x"), "RSV3 set"},
      {"all rsv", "", clientFrame(0xF0 | ws::opBinary, "x"), "RSV1 set, RSV2 set, RSV3 set"},
      {"continuation first", "", clientFrame(0x80 | ws::opContinuation, "x"), "continuation after FIN"},
      {"data inside fragmented message", clientFrame(ws::opText, "a"), clientFrame(0x80 | ws::opText, "b"),
       "data before FIN"},
      {"opcode 3", "", clientFrame(0x80 | 3, ""), "bad opcode 3"},
      {"opcode 11", "", clientFrame(0x80 | 11, ""), "bad opcode 11"},
      {"long ping", "", clientFrame(0x80 | ws::opPing, std::string(126, 'p')), "len > 125 for control"},
      {"fragmented ping", "", clientFrame(ws::opPing, "p"), "FIN not set on control"},
      {"long unfinished close", "", clientFrame(ws::opClose, std::string(200, 'c')),
       "len > 125 for control, FIN not set on control"},
      {"unmasked", "", clientFrame(0x80 | ws::opText, "x", false), "bad MASK"},
      {"several", "", clientFrame(0x40 | ws::opPong, "x", false), "RSV1 set, FIN not set on control, bad MASK"},
      {"bad opcode unmasked", "", clientFrame(0x80 | 0x20 | 15, "", false), "RSV2 set, bad opcode 15, bad MASK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    // An unfinished text frame yields no event but leaves the reader inside a message, which is
    // what makes the next text frame a fault. An empty prefix changes nothing.
    EXPECT_TRUE(f.push(c.prefix).empty());
    auto ev = f.push(c.frame);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, Event::Fail);
    EXPECT_EQ(ev[0].second, closeBody(1002, c.reason));
    // The session is over: nothing more comes out.
    EXPECT_EQ(f.reader.next(f.buf, f.pos).kind, Event::Fail);
  }
}

TEST(MessageReader, HeaderFaultIsReportedFromTheFirstTwoBytes) {
  Feed f;
  // The two bytes hold the opcode and the length 5 with the mask bit clear, so the fault is known
  // before any payload is read.
  auto ev = f.push(clientFrame(0x80 | ws::opText, "hello", false).substr(0, 2));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, closeBody(1002, "bad MASK"));
}

// A valid close is answered with its code alone, the reason dropped; a code or reason that is not
// allowed turns into a Fail with 1002. A payload under two bytes cannot hold a code and gets an
// empty reply. The rows sit on the edges of the ranges: 999 and 1000, 2999 and 3000, 4999 and
// 5000.
TEST(MessageReader, CloseFrames) {
  struct Case {
    const char* name;
    std::string payload;
    Event::Kind kind;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"normal with reason", closeBody(1000, "bye"), Event::Close, closeBody(1000)},
      {"going away", closeBody(1001), Event::Close, closeBody(1001)},
      {"1003", closeBody(1003), Event::Close, closeBody(1003)},
      {"1007", closeBody(1007), Event::Close, closeBody(1007)},
      {"1013", closeBody(1013), Event::Close, closeBody(1013)},
      {"3000", closeBody(3000), Event::Close, closeBody(3000)},
      {"4999", closeBody(4999), Event::Close, closeBody(4999)},
      {"empty", "", Event::Close, ""},
      {"one byte", "\x03", Event::Close, ""},
      {"1004", closeBody(1004), Event::Fail, closeBody(1002, "bad close code 1004")},
      {"1005", closeBody(1005), Event::Fail, closeBody(1002, "bad close code 1005")},
      {"1006", closeBody(1006), Event::Fail, closeBody(1002, "bad close code 1006")},
      {"1014", closeBody(1014), Event::Fail, closeBody(1002, "bad close code 1014")},
      {"999", closeBody(999), Event::Fail, closeBody(1002, "bad close code 999")},
      {"2999", closeBody(2999), Event::Fail, closeBody(1002, "bad close code 2999")},
      {"5000", closeBody(5000), Event::Fail, closeBody(1002, "bad close code 5000")},
      {"bad utf8 reason", closeBody(1000, "ok\xff"), Event::Fail,
       closeBody(1002, "invalid utf8 payload in close frame")},
      {"utf8 reason", closeBody(1000, "再见"), Event::Close, closeBody(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    auto ev = f.push(clientFrame(0x80 | ws::opClose, c.payload));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, c.kind);
    EXPECT_EQ(ev[0].second, c.reply);
  }
}

TEST(MessageReader, MessagesControlFramesAndFragments) {
  Feed f;
  // Eight frames, five events. "thr" opens a message; the ping is reported at once, the pong is
  // swallowed, the empty continuation adds nothing, and "ee" completes "three" after the ping. The
  // last frame shows that an empty message is still delivered.
  std::string bytes = clientFrame(0x80 | ws::opText, "one") + clientFrame(0x80 | ws::opBinary, "two") +
                      clientFrame(ws::opText, "thr") + clientFrame(0x80 | ws::opPing, "p1") +
                      clientFrame(0x80 | ws::opPong, "ignored") + clientFrame(ws::opContinuation, "") +
                      clientFrame(0x80 | ws::opContinuation, "ee") + clientFrame(0x80 | ws::opText, "");
  auto ev = f.push(bytes);
  const std::vector<std::pair<Event::Kind, std::string>> want = {
      {Event::Message, "one"}, {Event::Message, "two"}, {Event::Ping, "p1"},
      {Event::Message, "three"}, {Event::Message, ""}};
  EXPECT_EQ(ev, want);
  // Control frames and finished fragments must not leave the reader thinking that a message is
  // open.
  EXPECT_FALSE(f.reader.inMessage());
}

TEST(MessageReader, ByteByByteDeliveryAndLengthEncodings) {
  // The sizes straddle the changes of length encoding: up to 125 fits the second byte, 126 to
  // 65535 takes two more bytes, and from 65536 it takes eight.
  for (std::size_t n : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 70000u}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    // The alphabet repeats every 26 bytes and 4093 is not a multiple of 26, so pieces joined in
    // the wrong order would break the pattern.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    const std::string frame = clientFrame(0x80 | ws::opText, payload);
    Feed f;
    std::vector<std::pair<Event::Kind, std::string>> got;
    // Small frames one byte at a time, large ones in uneven pieces.
    const std::size_t step = n < 200 ? 1 : 4093;
    for (std::size_t i = 0; i < frame.size(); i += step) {
      auto ev = f.push(std::string_view(frame).substr(i, step));
      got.insert(got.end(), ev.begin(), ev.end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, Event::Message);
    EXPECT_EQ(got[0].second, payload);
  }
}

TEST(MessageReader, MessageSizeLimit) {
  {
    // The limit is inclusive: 16 bytes under a limit of 16 still pass.
    Feed f(16);
    auto ev = f.push(clientFrame(0x80 | ws::opText, std::string(16, 'x')));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, Event::Message);
  }
  {
    // Refused from the header alone, before the payload has arrived.
    Feed f(16);
    // Two header bytes and the four-byte mask key make six, so no payload byte is included.
    auto ev = f.push(clientFrame(0x80 | ws::opText, std::string(17, 'x')).substr(0, 6));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, Event::Fail);
    EXPECT_EQ(ev[0].second, closeBody(1009));
  }
  {
    // The limit is on the whole message, across fragments.
    Feed f(16);
    // 10 + 7 = 17, one over the limit, though each fragment alone would fit.
    auto ev = f.push(clientFrame(ws::opText, std::string(10, 'x')) + clientFrame(0x80 | ws::opContinuation, "1234567"));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, Event::Fail);
    EXPECT_EQ(ev[0].second, closeBody(1009));
  }
  {
    // A 64-bit length with the top bit set is just too big.
    Feed f;
    std::string hdr = {static_cast<char>(0x81), static_cast<char>(0xFF)};
    // The length is 2 to the 63rd, which a signed 64-bit integer would read as negative and so as
    // below the limit. The explicit size of 8 keeps the zero bytes in the string.
    hdr += std::string("\x80\0\0\0\0\0\0\0", 8) + "\x01\x02\x03\x04";
    auto ev = f.push(hdr);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second, closeBody(1009));
  }
}

// Each message is held to the limit on its own frames: what came before it,
// however large, does not count, while the fragments of one message add up.
TEST(MessageReader, MessageSizeLimitCountsOnlyTheCurrentMessage) {
  const std::size_t limit = ws::defaultMessageLimit;
  const std::string ping45 = R"({"type":"ping","data":{"timestamp":12345678}})";
  // The nearly-full row counts on this size: limit - 16 + 45 is 29 over the limit if the two
  // messages were wrongly added together.
  ASSERT_EQ(ping45.size(), 45u);
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<Event::Kind> want;  // the last one is Fail when the session must end with 1009
  };
  // The sizes are chosen around the limit. Fragments that fit add up to it exactly, 600000 +
  // (limit - 600000), while those that do not come to 600000 + 400000 + (limit - 999999) = limit +
  // 1.
  const std::vector<Case> cases = {
      {"two large messages",
       {clientFrame(0x80 | ws::opText, std::string(614000, 'a')),
        clientFrame(0x80 | ws::opText, std::string(614000, 'b'))},
       {Event::Message, Event::Message}},
      {"nearly full message then a small one",
       {clientFrame(0x80 | ws::opText, std::string(limit - 16, 'a')), clientFrame(0x80 | ws::opText, ping45)},
       {Event::Message, Event::Message}},
      {"full message then a control frame then a full one",
       {clientFrame(0x80 | ws::opBinary, std::string(limit, 'a')), clientFrame(0x80 | ws::opPing, "p"),
        clientFrame(0x80 | ws::opText, std::string(limit, 'b'))},
       {Event::Message, Event::Ping, Event::Message}},
      {"large fragmented message then a large single one",
       {clientFrame(ws::opText, std::string(500000, 'a')),
        clientFrame(0x80 | ws::opContinuation, std::string(500000, 'b')),
        clientFrame(0x80 | ws::opText, std::string(700000, 'c'))},
       {Event::Message, Event::Message}},
      {"large message then fragments that fit",
       {clientFrame(0x80 | ws::opText, std::string(900000, 'a')), clientFrame(ws::opText, std::string(600000, 'b')),
        clientFrame(0x80 | ws::opContinuation, std::string(limit - 600000, 'c'))},
       {Event::Message, Event::Message}},
      {"fragments over the limit",
       {clientFrame(0x80 | ws::opText, "x"), clientFrame(ws::opText, std::string(600000, 'a')),
        clientFrame(ws::opContinuation, std::string(400000, 'b')),
        clientFrame(0x80 | ws::opContinuation, std::string(limit - 999999, 'c'))},
       {Event::Message, Event::Fail}},
      {"single frame over the limit after a large message",
       {clientFrame(0x80 | ws::opText, std::string(limit, 'a')),
        clientFrame(0x80 | ws::opText, std::string(limit + 1, 'b'))},
       {Event::Message, Event::Fail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    std::vector<Event::Kind> got;
    std::string lastReply;
    for (const auto& frame : c.frames) {
      // One Feed takes all the frames of a row, so a size carried over from an earlier message
      // would show up here as an early Fail.
      for (auto& [kind, body] : f.push(frame)) {
        got.push_back(kind);
        lastReply = body;
      }
    }
    EXPECT_EQ(got, c.want);
    // Only a row that ends in Fail has a close payload in lastReply; in the others it holds the
    // last message.
    if (c.want.back() == Event::Fail) {
      EXPECT_EQ(lastReply, closeBody(1009));
    }
  }
}

TEST(Frames, ServerFramesAreUnmaskedFinalAndShortestLength) {
  EXPECT_EQ(ws::encodeFrame(ws::opText, "hi"), std::string("\x81\x02hi"));
  // The size is given because the literal contains a zero byte, where a plain C string would end.
  EXPECT_EQ(ws::encodeFrame(ws::opClose, ""), std::string("\x88\x00", 2));
  EXPECT_EQ(ws::encodeFrame(ws::opPong, "x"), std::string("\x8A\x01x"));
  // Ten bytes is the longest header a server frame needs: two fixed bytes and a 64-bit length,
  // with no mask key.
  std::uint8_t h[10];
  EXPECT_EQ(ws::encodeFrameHeader(h, ws::opText, 125), 2u);
  EXPECT_EQ(ws::encodeFrameHeader(h, ws::opText, 126), 4u);
  // 126 here is the marker for a 16-bit length, and the real length, also 126 in this case,
  // follows high byte first.
  EXPECT_EQ(h[1], 126);
  EXPECT_EQ((h[2] << 8) | h[3], 126);
  EXPECT_EQ(ws::encodeFrameHeader(h, ws::opText, 65535), 4u);
  EXPECT_EQ(ws::encodeFrameHeader(h, ws::opText, 65536), 10u);
  EXPECT_EQ(h[1], 127);
  // 65536 is 0x010000. Its eight length bytes fill h[2] to h[9], high byte first, so the single 1
  // lands in h[7].
  EXPECT_EQ(h[7], 1);
  EXPECT_EQ(h[8], 0);
}

TEST(Frames, CloseReasonIsCutToTheControlFrameLimit) {
  const std::string p = ws::closePayload(1002, std::string(300, 'r'));
  // Control payloads may not exceed 125 bytes, so after the two-byte code 123 of the 300 reason
  // bytes remain. The code must survive the cut.
  EXPECT_EQ(p.size(), 125u);
  EXPECT_EQ(p.substr(0, 2), closeBody(1002));
}
