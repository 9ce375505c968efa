/*
 * Checks the server side of the WebSocket opening handshake: deriving the accept key, matching
 * header tokens, validating the client's key, judging a whole request and writing a refusal. The
 * tests that need a full request start from one valid upgrade request, rebuilt on each call so
 * that edits in one test can't reach another. A verdict of 0 means the request can be upgraded,
 * while 400 is the HTTP status to refuse it with.
 */
#include "websocket/handshake.hpp"

#include <gtest/gtest.h>

namespace ws = quillmesh::websocket;
using quillmesh::http::Request;

namespace {

Request handshake() {
  Request r;
  r.method = "GET";
  r.headers = {{"Host", "x"},
               {"Connection", "Upgrade"},
               {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  return r;
}

}  // namespace

TEST(Handshake, AcceptKeyFollowsTheRFCExample) {
  EXPECT_EQ(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The whole response is compared byte for byte, so header order, spelling and the closing blank
  // line are all pinned.
  EXPECT_EQ(ws::switchingProtocols("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(Handshake, TokenLists) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  };
  // Matching ignores case and surrounding blanks but needs a whole token, so "upgrades" fails. A
  // malformed list ends only its own line: "foo;bar, upgrade" fails, yet "upgrade" on a second
  // line still counts.
  const std::vector<Case> cases = {
      {{"Upgrade"}, true},
      {{"keep-alive, Upgrade"}, true},
      {{"keep-alive,upgrade"}, true},
      {{" \tUPGRADE\t "}, true},
      {{"keep-alive", "upgrade"}, true},  // a second header line counts
      {{"upgrades"}, false},
      {{"up grade, upgrade"}, false},      // a line stops at a bad list
      {{"foo;bar, upgrade"}, false},
      {{"foo;bar", "upgrade"}, true},
      {{""}, false},
      {{",upgrade"}, false},
  };
  for (const auto& c : cases) {
    Request r;
    // The name is stored in lower case and looked up as "Connection", so each true case also
    // proves that names match without regard to case.
    for (const auto& v : c.values) r.headers.push_back({"connection", v});
    EXPECT_EQ(ws::headerHasToken(r, "Connection", "upgrade"), c.want) << ::testing::PrintToString(c.values);
  }
}

TEST(Handshake, ChallengeKeys) {
  EXPECT_TRUE(ws::isValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ=="));
  // A key must encode 16 bytes, or 128 bits. Its 22 characters before the padding carry 132,
  // leaving four spare bits; the final B sets one of them.
  EXPECT_TRUE(ws::isValidChallengeKey("AAAAAAAAAAAAAAAAAAAAAB=="));  // stray low bits are tolerated
  EXPECT_TRUE(ws::isValidChallengeKey("+/+/+/+/+/+/+/+/+/+/+w=="));
  EXPECT_FALSE(ws::isValidChallengeKey(""));
  EXPECT_FALSE(ws::isValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ"));    // no padding
  EXPECT_FALSE(ws::isValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ="));   // short padding
  EXPECT_FALSE(ws::isValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ-_"));  // URL alphabet
  EXPECT_FALSE(ws::isValidChallengeKey("dGhlIHNhbXBsZSBub25jZSE="));  // 17 bytes
  EXPECT_FALSE(ws::isValidChallengeKey("dGhlIHNhbXBsZSBub25j"));      // 15 bytes
}

TEST(Handshake, ChecksInOrder) {
  EXPECT_EQ(ws::checkHandshake(handshake()), 0);
  struct Case {
    const char* name;
    const char* header;  // header to change
    const char* value;   // nullptr removes it
  };
  const std::vector<Case> cases = {
      {"no connection", "Connection", nullptr},
      {"connection keep-alive", "Connection", "keep-alive"},
      {"no upgrade", "Upgrade", nullptr},
      {"upgrade h2c", "Upgrade", "h2c"},
      {"no version", "Sec-WebSocket-Version", nullptr},
      {"version 8", "Sec-WebSocket-Version", "8"},
      {"no key", "Sec-WebSocket-Key", nullptr},
      {"bad key", "Sec-WebSocket-Key", "abc"},
  };
  // The handshake's headers with some changed or removed (a null value).
  const auto changed = [](std::vector<std::pair<std::string_view, const char*>> changes) {
    Request r = handshake();
    quillmesh::http::HeaderList headers;
    for (const auto& h : r.headers) {
      std::string_view value = h.value;
      bool keep = true;
      for (const auto& [name, v] : changes) {
        // Names are compared exactly here, so a case must spell its header as handshake() does. A
        // misspelt one would change nothing and the check would return 0 instead of 400.
        if (h.name != name) continue;
        keep = v != nullptr;
        if (keep) value = v;
      }
      if (keep) headers.push_back({h.name, value});
    }
    r.headers = std::move(headers);
    return r;
  };
  for (const auto& c : cases) EXPECT_EQ(ws::checkHandshake(changed({{c.header, c.value}})), 400) << c.name;
  // Both headers are read as lists: "WebSocket" matches despite its case and the extra entry, and
  // 13 is found after 8.
  EXPECT_EQ(ws::checkHandshake(changed({{"Upgrade", "WebSocket, foo"}, {"Sec-WebSocket-Version", "8, 13"}})), 0);
}

TEST(Handshake, RefusalIsPlainText) {
  Request r = handshake();
  quillmesh::http::Context c(r, nullptr);
  ws::refuseHandshake(c, 400);
  EXPECT_EQ(c.status(), 400);
  EXPECT_EQ(c.response().body, "Bad Request\n");
  // ASSERT ends the test on a missing header, before the next line would dereference null.
  ASSERT_NE(c.responseHeader("Content-Type"), nullptr);
  EXPECT_EQ(*c.responseHeader("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_NE(c.responseHeader("Sec-Websocket-Version"), nullptr);
  EXPECT_EQ(*c.responseHeader("Sec-Websocket-Version"), "13");
  ASSERT_NE(c.responseHeader("X-Content-Type-Options"), nullptr);
  EXPECT_EQ(*c.responseHeader("X-Content-Type-Options"), "nosniff");
}
