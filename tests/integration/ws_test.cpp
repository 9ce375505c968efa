// The signalling endpoint over loopback, spoken to by a minimal WebSocket
// client that builds and parses frames by hand.
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "integration/app_fixture.hpp"
#include "integration/ws_client.hpp"

using namespace testapp;

namespace {

// Drives the signalling WebSocket endpoint from the outside and compares its answers with expected
// text, mostly byte for byte. The fixture signs up two accounts and creates one room before a test
// runs; a test then opens connections with dial, sends JSON or raw frames, and reads what comes
// back. The message builders produce the expected JSON, so a change in key order or escaping on
// the server shows up as a mismatch. Reads consume messages in arrival order, so a test must drain
// earlier broadcasts before it checks the next one. To show that nothing was sent, tests do a ping
// round trip and expect the pong to be the first message read.
class WsTest : public App {
 protected:
  void SetUp() override {
    App::SetUp();
    // A fatal assertion inside App::SetUp only leaves that function, so without this check the
    // sign-ups would run after a failed start.
    if (HasFatalFailure()) return;
    alice_ = signUp("alice");
    bob_ = signUp("bob");
    // Alice's token creates the room. Bob is only signed up, and he connects to it without any
    // further step.
    room_ = createRoom(alice_.token);
  }

  // With an empty token the query is left off altogether, which serves both the 401 cases and the
  // case where the token travels in a header.
  std::string wsTarget(const std::string& room, const std::string& token) {
    return "/api/ws/" + room + (token.empty() ? "" : "?access_token=" + token);
  }
  // Opens an admitted connection, checking the 101 answer.
  std::unique_ptr<WsConn> dial(const Account& who, const std::string& room = "") {
    auto c = std::make_unique<WsConn>();
    // An empty room means the fixture's room_, since a default argument cannot name a non-static
    // member.
    const std::string head = c->open(port_, wsTarget(room.empty() ? room_ : room, who.token), kHandshakeHeaders);
    // The whole head is compared, so header order matters and an extra header fails. The accept
    // value follows from the fixed key in kHandshakeHeaders and would change with it. The check is
    // not fatal: the connection is returned even when it does not hold.
    EXPECT_EQ(head,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    return c;
  }
  // first joins, then second (only once the first join is through, so the
  // order is fixed); the join broadcasts are read and dropped.
  static void joinInOrder(WsConn& first, WsConn& second) {
    first.text(R"({"type":"join"})");
    // The sender gets its own join broadcast too. Reading it here proves that the first join is
    // through before the second one is sent.
    first.message();
    second.text(R"({"type":"join"})");
    // The second join reaches both connections, so each has one more broadcast to drain. Left
    // unread, it would be returned by the test's next message() in place of the expected one.
    first.message();
    second.message();
  }
  // participants is pasted in as raw JSON, so the caller passes a complete array, usually built
  // from brief(). An empty room stands for room_.
  std::string joinMsg(const Account& who, const std::string& participants, const std::string& room = "") {
    return R"({"type":"join","room_id":")" + (room.empty() ? room_ : room) + R"(","user_id":")" + who.userID +
           R"(","data":{"username":")" + who.username + R"(","participants":)" + participants + "}}";
  }
  // participants lists those who remain, without the one who left. The room is fixed to room_, so
  // this does not fit tests that use a second room.
  std::string leaveMsg(const Account& who, const std::string& participants) {
    return R"({"type":"leave","room_id":")" + room_ + R"(","user_id":")" + who.userID + R"(","data":{"username":")" +
           who.username + R"(","participants":)" + participants + "}}";
  }
  static std::string brief(const Account& a) {
    return R"({"user_id":")" + a.userID + R"(","username":")" + a.username + R"("})";
  }
  // The default of 42 matches the timestamp that WsConn::sync sends, so pong(who) is the expected
  // result of a sync in room_.
  std::string pong(const Account& who, long long ts = 42) {
    return R"({"type":"pong","room_id":")" + room_ + R"(","user_id":")" + who.userID + R"(","data":{"timestamp":)" +
           std::to_string(ts) + "}}";
  }

  Account alice_, bob_;
  std::string room_;
};

}  // namespace

TEST_F(WsTest, AdmissionAnswers) {
  const std::string jsonType = "application/json; charset=utf-8";
  // This request has a malformed id and no token, and it expects 400 rather than 401, which pins
  // the id check ahead of the token check.
  auto badId = get(wsTarget("not-a-uuid", ""), kHandshakeHeaders);
  EXPECT_EQ(badId.status, 400);
  EXPECT_EQ(badId.headers["content-type"], jsonType);
  EXPECT_EQ(badId.body,
            R"({"code":"INVALID_ROOM_ID","error":{"code":"INVALID_ROOM_ID","message":"房间ID格式不正确"},"success":false})");
  // A 38-character id must be braced here.
  EXPECT_EQ(get(wsTarget("(" + room_ + ")", alice_.token), kHandshakeHeaders).status, 400);

  const std::string unauthorized =
      R"({"code":"UNAUTHORIZED","error":{"code":"UNAUTHORIZED","message":"Token 无效或已过期"},"success":false})";
  // The second pass sends no upgrade headers and still expects 401, so the token is judged before
  // the handshake is.
  for (const std::string& headers : {kHandshakeHeaders, std::string()}) {
    auto r = get(wsTarget(room_, ""), headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, unauthorized);
  }
  EXPECT_EQ(get(wsTarget(room_, "garbage"), kHandshakeHeaders).status, 401);

  const std::string notFound = R"({"code":"NOT_FOUND","error":{"code":"NOT_FOUND","message":"房间不存在"},"success":false})";
  std::string upper = room_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  // The first three are other spellings of the existing room's id. They pass the format check,
  // hence 404 and not 400, but they do not find the room: the lookup does not normalise them. The
  // last is a well-formed id of no room created here.
  for (const std::string& id :
       std::vector<std::string>{upper, "{" + room_ + "}", "URN:uuid:" + room_, "0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    auto r = get(wsTarget(id, alice_.token), kHandshakeHeaders);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, notFound) << id;
  }

  // Room and token are both good here, so the absent upgrade headers are what gets refused. This
  // answer is plain text, unlike the JSON errors above.
  auto plain = get(wsTarget(room_, alice_.token));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Bad Request\n");
  EXPECT_EQ(plain.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(plain.headers["sec-websocket-version"], "13");
  EXPECT_EQ(plain.headers["x-content-type-options"], "nosniff");

  // The key must be base64 for 16 bytes, which a single character cannot be.
  auto badKey = get(wsTarget(room_, alice_.token),
                    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n");
  EXPECT_EQ(badKey.status, 400);
  EXPECT_EQ(badKey.body, "Bad Request\n");

  // The token may also come in the Authorization header.
  WsConn c;
  // The status line takes 32 characters plus CR LF, hence 34. The query carries no token, so
  // admission rests on the header alone.
  EXPECT_EQ(c.open(port_, wsTarget(room_, ""), kHandshakeHeaders + bearer(bob_.token)).substr(0, 34),
            "HTTP/1.1 101 Switching Protocols\r\n");
}

TEST_F(WsTest, MembersSeeEachOtherJoinAndLeave) {
  auto a = dial(alice_);
  a->text(R"({"type":"join"})");
  EXPECT_EQ(a->message(), joinMsg(alice_, "[" + brief(alice_) + "]"));

  auto b = dial(bob_);
  // The broadcast is expected with room_, so the room comes from the connection's URL and not from
  // the message.
  b->text(R"({"type":"join","room_id":"ignored"})");
  // The order of participants is not fixed once there are two, so both orders are accepted.
  const std::string both1 = "[" + brief(alice_) + "," + brief(bob_) + "]";
  const std::string both2 = "[" + brief(bob_) + "," + brief(alice_) + "]";
  for (WsConn* c : {a.get(), b.get()}) {
    const std::string m = c->message();
    EXPECT_TRUE(m == joinMsg(bob_, both1) || m == joinMsg(bob_, both2)) << m;
  }

  b.reset();  // disconnect without a close frame
  EXPECT_EQ(a->message(), leaveMsg(bob_, "[" + brief(alice_) + "]"));
}

TEST_F(WsTest, RelaysOffersAnswersAndCandidatesToTheirTarget) {
  auto a = dial(alice_);
  auto b = dial(bob_);
  joinInOrder(*a, *b);

  const std::string offer = R"({"type":"offer","room_id":"R1","user_id":"forged","target_id":")" + bob_.userID +
                            R"(","extra":true,"data":{"sdp":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n<&>"}}})";
  a->text(offer);
  EXPECT_EQ(b->message(), R"({"type":"offer","room_id":"R1","user_id":")" + alice_.userID + R"(","target_id":")" +
                              bob_.userID +
                              R"(","data":{"sdp":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n\u003c\u0026\u003e"}}})");

  // Keys match whatever their case. With no room_id sent, the relayed message carries an empty one
  // instead of leaving the key out.
  b->text(R"({"Type":"answer","TARGET_ID":")" + alice_.userID + R"(","data":{"sdp":{"type":"answer","sdp":"v=0"}}})");
  EXPECT_EQ(a->message(), R"({"type":"answer","room_id":"","user_id":")" + bob_.userID + R"(","target_id":")" +
                              alice_.userID + R"(","data":{"sdp":{"type":"answer","sdp":"v=0"}}})");

  // Fragmented and binary messages are messages too.
  const std::string ice = R"({"type":"ice-candidate","room_id":")" + room_ + R"(","target_id":")" + bob_.userID +
                          R"(","data":{"candidate":{"candidate":"candidate:0 1 UDP 1 10.0.0.1 9 typ host","sdpMLineIndex":0,"sdpMid":null}}})";
  // One binary message in three fragments: 0x02 starts it without FIN (bytes 0 to 9), 0x00
  // continues it (10 to 29), and 0x80 ends it. The ping 0x89 sits between fragments, where control
  // frames are allowed, and must not disturb the reassembly.
  a->send(frameBytes(0x02, ice.substr(0, 10)) + frameBytes(0x89, "mid-ping") + frameBytes(0x00, ice.substr(10, 20)) +
          frameBytes(0x80, ice.substr(30)));
  // read() is needed because message() returns an empty string for anything but a text frame. 0x8A
  // is FIN plus opcode 10, a pong.
  auto control = a->read();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->b0, 0x8A);
  EXPECT_EQ(control->payload, "mid-ping");
  // The relayed candidate is not a verbatim copy: the null sdpMid arrives as an empty string.
  EXPECT_EQ(b->message(), R"({"type":"ice-candidate","room_id":")" + room_ + R"(","user_id":")" + alice_.userID +
                              R"(","target_id":")" + bob_.userID +
                              R"(","data":{"candidate":{"candidate":"candidate:0 1 UDP 1 10.0.0.1 9 typ host","sdpMLineIndex":0,"sdpMid":""}}})");

  // Dropped: wrong kinds, unknown target, sdp given as a string.
  a->text(R"({"type":"offer","target_id":")" + bob_.userID + R"(","data":{"sdp":"v=0"}})");
  a->text(R"({"type":"offer","target_id":"nobody","data":{}})");
  a->text(R"({"type":"ice-candidate","target_id":")" + bob_.userID + R"(","data":{"candidate":{"sdpMLineIndex":"1"}}})");
  // The order of the two syncs matters. Alice's pong shows that her session has dealt with all
  // three messages; only then does a pong as Bob's first message prove that none was relayed to
  // him.
  EXPECT_EQ(a->sync(), pong(alice_));
  EXPECT_EQ(b->sync(), pong(bob_));

  // Messages from one sender arrive in the order sent.
  for (int i = 0; i < 10; ++i)
    a->text(R"({"type":"offer","target_id":")" + bob_.userID + R"(","data":{"sdp":{"sdp":")" + std::to_string(i) + R"("}}})");
  // The quoted digit matches only the inner sdp string, as the outer sdp is followed by a brace.
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(b->message().find(R"("sdp":")" + std::to_string(i) + "\""), std::string::npos) << i;
}

TEST_F(WsTest, UnjoinedSenderRelaysButReceivesOnlyPongs) {
  auto a = dial(alice_);
  a->text(R"({"type":"join"})");
  a->message();
  auto b = dial(bob_);  // never joins
  b->text(R"({"type":"offer","target_id":")" + alice_.userID + R"(","data":{"sdp":{"type":"offer","sdp":"x"}}})");
  EXPECT_EQ(a->message(), R"({"type":"offer","room_id":"","user_id":")" + bob_.userID + R"(","target_id":")" +
                              alice_.userID + R"(","data":{"sdp":{"type":"offer","sdp":"x"}}})");
  // Alice's messages to Bob are not delivered: he is not registered.
  a->text(R"({"type":"offer","target_id":")" + bob_.userID + R"(","data":{}})");
  // Waits until Alice's session has handled the offer. Without it, Bob's pong could come back
  // first and the check would prove nothing.
  a->sync();
  EXPECT_EQ(b->sync(), pong(bob_));

  // His disconnect still tells the room.
  b.reset();
  // The leave is broadcast although Bob never joined, and the list holds just Alice.
  EXPECT_EQ(a->message(), leaveMsg(bob_, "[" + brief(alice_) + "]"));
}

TEST_F(WsTest, TargetInAnotherRoomIsNotReached) {
  const std::string other = createRoom(bob_.token);
  auto b = dial(bob_, other);
  b->text(R"({"type":"join"})");
  EXPECT_EQ(b->message(), joinMsg(bob_, "[" + brief(bob_) + "]", other));
  auto a = dial(alice_);
  // The message names Bob's room and his id, yet must not reach him: routing stays within the room
  // the sender connected to.
  a->text(R"({"type":"offer","room_id":")" + other + R"(","target_id":")" + bob_.userID + R"(","data":{}})");
  a->sync();
  // Spelled out because pong() builds its text with room_, and this connection belongs to the
  // other room.
  EXPECT_EQ(b->sync(), R"({"type":"pong","room_id":")" + other + R"(","user_id":")" + bob_.userID +
                           R"(","data":{"timestamp":42}})");
}

TEST_F(WsTest, PingsAndTypeMatching) {
  auto a = dial(alice_);
  // A ping without data is answered with timestamp 0.
  a->text(R"({"type":"ping"})");
  EXPECT_EQ(a->message(), pong(alice_, 0));
  // This value does not fit in 32 bits and must come back unchanged.
  a->text(R"({"type":"ping","data":{"timestamp":1700000000000}})");
  EXPECT_EQ(a->message(), pong(alice_, 1700000000000));
  a->text(R"({"type":"ping","data":{"timestamp":"1"}})");  // no pong
  a->text(R"({"type":"ping","data":{"timestamp":1.5}})");  // no pong
  a->text(R"({"type":"pong"})");                           // ignored
  a->text(R"({"type":"JOIN"})");                           // values are case-sensitive
  a->text("not json");
  a->text(R"({"type":"ping"} x)");
  // The six messages above must all have gone unanswered, or one of their answers would be read
  // here instead of this pong.
  EXPECT_EQ(a->sync(), pong(alice_));
  a->text(R"({"TyPe":"join"})");  // keys are not
  EXPECT_EQ(a->message(), joinMsg(alice_, "[" + brief(alice_) + "]"));

  // WebSocket-level pings get pongs with the same payload; pongs are ignored.
  a->send(frameBytes(0x8A, "unsolicited") + frameBytes(0x89, "") + frameBytes(0x89, "abc"));
  // Had the unsolicited pong been answered, its payload would turn up in this first frame, which
  // must instead be the empty reply to the first ping.
  auto p1 = a->read();
  auto p2 = a->read();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->b0, 0x8A);
  EXPECT_EQ(p1->payload, "");
  EXPECT_EQ(p2->b0, 0x8A);
  EXPECT_EQ(p2->payload, "abc");
}

TEST_F(WsTest, LeaveThenDisconnectBroadcastsTwice) {
  auto a = dial(alice_);
  auto b = dial(bob_);
  joinInOrder(*a, *b);
  b->text(R"({"type":"leave"})");
  EXPECT_EQ(a->message(), leaveMsg(bob_, "[" + brief(alice_) + "]"));
  EXPECT_EQ(b->sync(), pong(bob_));  // still open, no broadcast for itself
  // Bob has already left, yet the disconnect is announced again with the same text.
  b.reset();
  EXPECT_EQ(a->message(), leaveMsg(bob_, "[" + brief(alice_) + "]"));

  a->text(R"({"type":"leave"})");
  // Makes sure that Alice's leave has taken effect before Bob's new connection joins; otherwise
  // she could still be listed and hear his join.
  a->sync();
  auto c = dial(bob_);
  c->text(R"({"type":"join"})");
  EXPECT_EQ(c->message(), joinMsg(bob_, "[" + brief(bob_) + "]"));
  EXPECT_EQ(a->sync(), pong(alice_));  // Alice left, so she heard nothing
}

namespace {

// The next frame is a close frame with 4001 "replaced", then the end.
void expectReplaced(WsConn& c) {
  // Takes the very next frame, so the caller must have drained all earlier messages on this
  // connection.
  auto closing = c.read();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->opcode(), 8);
  EXPECT_EQ(closing->closeCode(), 4001);
  // The first two bytes of a close payload are the status code, and the reason text follows them.
  EXPECT_EQ(closing->payload.substr(2), "replaced");
  EXPECT_TRUE(c.ended());
}

}  // namespace

TEST_F(WsTest, SecondConnectionOfAUserReplacesTheFirst) {
  auto a = dial(alice_);
  auto b1 = dial(bob_);
  joinInOrder(*a, *b1);

  auto b2 = dial(bob_);
  b2->text(R"({"type":"join"})");
  // The old connection gets no join broadcast before its close frame, or this would read that
  // first.
  expectReplaced(*b1);

  // Alice hears Bob join again and never leave: b1's end leaves b2's entry alone.
  const std::string both = joinMsg(bob_, "[" + brief(alice_) + "," + brief(bob_) + "]");
  const std::string bothOtherOrder = joinMsg(bob_, "[" + brief(bob_) + "," + brief(alice_) + "]");
  const std::string heard = a->message();
  EXPECT_TRUE(heard == both || heard == bothOtherOrder) << heard;
  a->text(R"({"type":"ping","data":{"timestamp":42}})");
  // A pong as the next message shows that no leave was queued for Alice, even though the old
  // connection has already ended.
  EXPECT_EQ(a->message(), pong(alice_));

  // b2 is registered without joining again: it gets its join, then Alice's offer.
  EXPECT_TRUE(b2->message().find(R"("type":"join")") != std::string::npos);
  a->text(R"({"type":"offer","target_id":")" + bob_.userID + R"(","data":{}})");
  EXPECT_NE(b2->message().find(R"("type":"offer")"), std::string::npos);

  // A second join on one connection closes that connection, as replaced.
  b2->text(R"({"type":"join"})");
  expectReplaced(*b2);
}

TEST_F(WsTest, CloseFramesAndProtocolErrors) {
  {
    auto a = dial(alice_);
    // 0x03e8 is 1000, the normal close code. The literal is split because a hex escape takes in
    // every hex digit that follows, so the b of "bye" would otherwise become part of it.
    a->send(frameBytes(0x88, std::string("\x03\xe8") + "bye"));
    auto f = a->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x88);
    // The code is echoed but the peer's reason is not.
    EXPECT_EQ(f->payload, std::string("\x03\xe8"));
    EXPECT_TRUE(a->ended());
  }
  {
    auto a = dial(alice_);
    a->send(frameBytes(0x88, ""));
    auto f = a->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x88);
    EXPECT_EQ(f->payload, "");
    EXPECT_TRUE(a->ended());
  }
  struct Case {
    std::string bytes;
    std::string reason;
  };
  // Each entry breaks one rule, except the 0xF9 one, which breaks several at once and expects them
  // all in a single reason. The first byte tells the case: 0xC1 is FIN, RSV1 and opcode 1, while
  // 0x09 is a ping without FIN. The length case uses 126 bytes, one more than a control frame may
  // carry.
  const std::vector<Case> cases = {
      {frameBytes(0x81, "{}", false), "bad MASK"},
      {frameBytes(0xC1, "{}"), "RSV1 set"},
      {frameBytes(0x83, ""), "bad opcode 3"},
      {frameBytes(0x80, "x"), "continuation after FIN"},
      {frameBytes(0x01, "x") + frameBytes(0x81, "y"), "data before FIN"},
      {frameBytes(0x09, "x"), "FIN not set on control"},
      {frameBytes(0x89, std::string(126, 'x')), "len > 125 for control"},
      {frameBytes(0xF9, std::string(126, 'x'), false),
       "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, bad MASK"},
      {frameBytes(0x88, std::string("\x03\xed", 2)), "bad close code 1005"},
      {frameBytes(0x88, std::string("\x03\xe8\xc3\x28", 4)), "invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each violation ends its connection, so every case needs a fresh one.
    auto a = dial(alice_);
    a->send(c.bytes);
    auto f = a->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x88);
    // The code is 1002 for every case, including the one with invalid UTF-8.
    EXPECT_EQ(f->closeCode(), 1002);
    EXPECT_EQ(f->payload.substr(2), c.reason);
    EXPECT_TRUE(a->ended());
  }
}

TEST_F(WsTest, OversizedMessageEndsTheSessionWith1009) {
  // Bob joins only to have a witness: he receives the relayed offer, and later the leave that
  // marks the end of Alice's session.
  auto b = dial(bob_);
  b->text(R"({"type":"join"})");
  b->message();
  auto a = dial(alice_);
  // Exactly 1 MiB is still accepted.
  std::string big = R"({"type":"offer","target_id":")" + bob_.userID + R"(","data":{"sdp":{"sdp":")";
  // The 4 stands for the closing quote and three braces, so the total comes to exactly 1048576
  // bytes.
  big += std::string((1u << 20) - big.size() - 4, 'v') + "\"}}}";
  ASSERT_EQ(big.size(), 1u << 20);
  a->text(big);
  const std::string relayed = b->message(10000);
  EXPECT_GT(relayed.size(), (1u << 20) - 100);

  // A trailing space keeps the JSON valid, so the one byte over the limit is the only reason to
  // refuse it.
  a->text(big + " ");
  auto f = a->read(10000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x88);
  // 0x03f1 is 1009, sent without a reason text.
  EXPECT_EQ(f->payload, std::string("\x03\xf1", 2));
  EXPECT_TRUE(a->ended(10000));
  EXPECT_EQ(b->message(), leaveMsg(alice_, "[" + brief(bob_) + "]"));
}

TEST_F(WsTest, BytesBeforeTheUpgradeAnswerGetNoAnswer) {
  WsConn c;
  const std::string head = c.open(port_, wsTarget(room_, alice_.token), kHandshakeHeaders + "\r\n" + frameBytes(0x81, "{}"));
  // The request ends at the blank line inside kHandshakeHeaders + "\r\n"; the
  // frame bytes that follow make the server drop the connection.
  EXPECT_EQ(head, "");
  // open() also returns an empty string when its wait runs out, so this check is what tells a
  // dropped connection from mere silence.
  EXPECT_TRUE(c.ended());
}

// Each message is held to the limit on its own, however large the one before.
TEST_F(WsTest, LargeMessagesInARowAreAllAccepted) {
  auto b = dial(bob_);
  b->text(R"({"type":"join"})");
  b->message();
  auto a = dial(alice_);
  // Builds an offer of exactly size bytes. size must cover the fixed text plus the 4 closing
  // characters, as the unsigned subtraction would wrap below that.
  auto offerOf = [&](std::size_t size) {
    std::string m = R"({"type":"offer","target_id":")" + bob_.userID + R"(","data":{"sdp":{"sdp":")";
    m += std::string(size - m.size() - 4, 'v') + "\"}}}";
    return m;
  };
  struct Case {
    const char* name;
    std::size_t first, second;
  };
  // Each message fits within 1048576 bytes but each pair does not: 614000 twice is 1228000, and
  // 1048560 plus 120 is 1048680. A limit that counted across messages would refuse the second one.
  const std::vector<Case> cases = {
      {"two 614 KB offers", 614000, 614000},
      {"nearly 1 MiB then a small offer", 1048560, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a->text(offerOf(c.first));
    a->text(offerOf(c.second));
    // The relayed text is longer than what was sent because the server adds room_id and user_id.
    EXPECT_GT(b->message(10000).size(), c.first);
    EXPECT_GT(b->message(10000).size(), c.second);
  }
  a->text(offerOf(1048560));
  // Only 16 bytes would remain if the previous message still counted, too few for this ping.
  EXPECT_EQ(a->sync(), pong(alice_));  // a 45-byte ping after it is answered
  EXPECT_GT(b->message(10000).size(), 1048560u);
}

// A member that sends itself large offers and never reads: what waits for it
// is bounded in bytes, well before sixteen such messages; the rest is
// dropped and the session carries on.
TEST_F(WsTest, MemberThatDoesNotReadLosesMessagesPastTheByteBound) {
  auto b = dial(bob_);
  auto a = dial(alice_);
  // Done before the offers are sent, so that little of the backlog can hide in the kernel's buffer
  // on this side.
  a->shrinkReceiveBuffer();
  joinInOrder(*b, *a);
  b->message();  // alice's join
  std::string offer = R"({"type":"offer","target_id":")" + alice_.userID + R"(","data":{"sdp":{"sdp":")";
  offer += std::string((1u << 20) - offer.size() - 4, '<') + "\"}}}";  // about 6 MiB once escaped
  constexpr int sent = 20;
  for (int i = 0; i < sent; ++i) a->text(offer);
  // Once bob has this, alice's session has dealt with every offer before it.
  a->text(R"({"type":"offer","target_id":")" + bob_.userID + R"(","data":{"sdp":{"sdp":"done"}}})");
  // The long wait allows for twenty offers to be parsed and escaped first.
  EXPECT_NE(b->message(60000).find("done"), std::string::npos);

  int received = 0;
  for (;;) {
    // Two seconds without a message end the count, which stands for an emptied backlog.
    const std::string m = a->message(2000);
    if (m.empty()) break;
    // Whatever does arrive must be a full-size offer: messages are dropped whole, not cut short.
    EXPECT_GT(m.size(), 5u << 20);
    ++received;
  }
  EXPECT_GE(received, 1);
  // Twenty offers would come to about 120 MiB, so a count below 10 shows that at least half were
  // discarded.
  EXPECT_LT(received, 10) << "of " << sent;
  // With the backlog read, the same connection must still answer.
  EXPECT_EQ(a->sync(), pong(alice_));
}

namespace {
// Everything on a single event loop: a blocking hand-off between loops, or a
// room placed on a loop that does not exist, would hang or fail here.
class WsOnOneLoop : public WsTest {
 protected:
  // Accounts, room and helpers are inherited unchanged; the thread count is the only difference
  // from WsTest.
  void configure(quillmesh::app::AppConfig& cfg) override { cfg.IOThreads = 1; }
};
}  // namespace

TEST_F(WsOnOneLoop, JoinRelayAndLeaveWhileRestAnswers) {
  auto a = dial(alice_);
  auto b = dial(bob_);
  joinInOrder(*a, *b);
  a->text(R"({"type":"offer","target_id":")" + bob_.userID + R"(","data":{"sdp":{"type":"offer","sdp":"v=0"}}})");
  EXPECT_EQ(b->message(), R"({"type":"offer","room_id":"","user_id":")" + alice_.userID + R"(","target_id":")" +
                              bob_.userID + R"(","data":{"sdp":{"type":"offer","sdp":"v=0"}}})");
  // Both sockets are still open here, so the single loop has to serve a plain request alongside
  // them.
  EXPECT_EQ(get("/health").status, 200);
  b.reset();
  EXPECT_EQ(a->message(), leaveMsg(bob_, "[" + brief(alice_) + "]"));
}
