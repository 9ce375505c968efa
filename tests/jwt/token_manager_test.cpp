/*
 * Exercises issuing, validating, caching, rotating and revoking HMAC-signed JSON Web Tokens,
 * mostly on a clock moved by hand so that expiry and cache age can be hit to the nanosecond. Small
 * helpers sign raw header and payload text with the manager's own secret, which reaches claims and
 * headers that GenerateToken does not write. These texts go through ValidateToken, and a test
 * judges the result by its error message, the claims record or the number of cache entries. Where
 * verdicts must be computed afresh, the cache is switched off. The cleanup and concurrency tests
 * use real threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "json/value.hpp"
#include "jwt/jws.hpp"
#include "jwt/token_manager.hpp"

namespace quillmesh::jwt {
namespace {

using namespace std::chrono_literals;

// 33 bytes with all four character classes, so it passes the strength rules tested below.
constexpr const char* kSecret = "Test-Secret-0123456789-abcdefghij";
constexpr int64_t kSecond = 1'000'000'000;
// 1.76e18 fits in int64, whose limit is about 9.22e18. Its 19 digits are what the default token id
// check expects.
constexpr int64_t kStart = 1'760'000'000 * kSecond;  // a present-day instant, whole second

// A manager on a clock the test moves by hand.
struct Fixture {
  // The manager's clock function holds its own copy of this pointer, so the value lives as long as
  // either needs it. It is atomic because validations may read it from other threads.
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(kStart);
  std::unique_ptr<TokenManager> tm;

  // Takes the options by value and overrides the cleaning interval and the clock, whatever the
  // caller set. A test that needs either of them must build its manager itself.
  explicit Fixture(JWTOptions opts = DefaultJWTOptions()) {
    opts.BlacklistCleanInterval = 0s;
    opts.Clock = [c = clock] { return base::Time::fromUnixNanos(c->load()); };
    tm = std::move(NewTokenManager(kSecret, &opts).value());
  }
  void advance(std::chrono::nanoseconds d) { *clock += d.count(); }
  void set(int64_t ns) { *clock = ns; }
};

std::string b64(std::string_view s) { return jws::base64urlEncode(s); }

// A token with arbitrary header and payload JSON, signed with the test secret.
std::string craft(std::string_view header, std::string_view payload,
                  jws::HmacKey::Hash hash = jws::HmacKey::Hash::SHA256, std::string_view secret = kSecret) {
  jws::HmacKey key(secret);
  // The signature covers the encoded text including the dot. The hash is chosen apart from the
  // header's "alg", so a token whose header and signature disagree can be made.
  std::string input = b64(header) + "." + b64(payload);
  return input + "." + b64(key.sign(hash, input).value());
}

std::string hs256(std::string_view payload) { return craft(R"({"alg":"HS256","typ":"JWT"})", payload); }

json::Value decodePayload(std::string_view token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  std::string bytes;
  // An EXPECT, because googletest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(jws::base64urlDecode(token.substr(a + 1, b - a - 1), bytes));
  return json::parseOnly(bytes).value();
}

TEST(TokenManagerSecret, LengthAndCharacterClassRules) {
  const std::string lengthMsg = "JWT secret key must be at least 32 characters long for security";
  const std::string classMsg =
      "JWT secret key should contain at least 3 different character types (uppercase, lowercase, numbers, special "
      "characters)";
  struct Case {
    std::string secret;
    std::string error;  // empty: accepted
  };
  // Length is counted in bytes and judged before the classes: the accented letter is two bytes, so
  // 30 ASCII characters plus it make 32. That case has lower case and digits, and the letter
  // supplies the third class.
  const Case cases[] = {
      {"Aa1!Aa1!Aa1!Aa1!Aa1!Aa1!Aa1!Aa1", lengthMsg},            // 31 bytes, all four classes
      {std::string(32, 'a'), classMsg},                          // lower case only
      {"abcdefghABCDEFGHabcdefghABCDEFGH", classMsg},            // two classes
      {"abcdefgh0123456789abcdefgh0123\xc3\xa9", ""},            // 32 bytes: the accented letter is special
      {"abcdefgh0123456789abcdefgh012\xc3\xa9", lengthMsg},      // 31 bytes
      {"abcdefghABCDEFGH0123456789abcdef", ""},                  // upper, lower, digit
      {"", lengthMsg},
  };
  // The boundary cases mean something only at exactly these sizes, so a miscounted edit of the
  // table stops the test here.
  ASSERT_EQ(cases[0].secret.size(), 31u);
  ASSERT_EQ(cases[3].secret.size(), 32u);
  ASSERT_EQ(cases[4].secret.size(), 31u);
  for (const auto& c : cases) {
    auto tm = NewTokenManager(c.secret);
    if (c.error.empty()) {
      EXPECT_TRUE(tm.has_value()) << c.secret;
    } else {
      ASSERT_FALSE(tm.has_value()) << c.secret;
      EXPECT_EQ(tm.error().message, c.error) << c.secret;
    }
  }
}

TEST(TokenManagerIssue, PayloadCarriesSixClaimsInOrder) {
  JWTOptions opts = DefaultJWTOptions();
  opts.AccessTokenExpiry = 24h;
  Fixture f(opts);
  f.set(kStart + 987'654'321);  // mid-second: the instants are cut down
  auto token = f.tm->GenerateToken("user-1");
  ASSERT_TRUE(token.has_value()) << token.error().message;
  // The header is constant, so its encoded form can be compared as text, which also pins the order
  // of its keys.
  EXPECT_TRUE(token->starts_with("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."));

  const auto payload = decodePayload(*token);
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.members) keys.push_back(k);
  // The checks below address the members by index, so they depend on this order. No session id was
  // asked for, and none is written.
  EXPECT_EQ(keys, (std::vector<std::string>{"exp", "nbf", "iat", "sub", "type", "jti"}));
  const int64_t iat = *payload.members[2].second.asInt64();
  EXPECT_EQ(iat, kStart / kSecond);
  EXPECT_EQ(*payload.members[1].second.asInt64(), iat);
  EXPECT_EQ(*payload.members[0].second.asInt64() - iat, 24 * 3600);
  EXPECT_EQ(payload.members[3].second.text, "user-1");
  EXPECT_EQ(payload.members[4].second.text, "access");
  // The default id is the full clock reading, here 1760000000987654321, while the time claims of
  // the same token lose everything below the second.
  EXPECT_EQ(payload.members[5].second.text, std::to_string(kStart + 987'654'321));
  EXPECT_EQ(payload.members[5].second.text.size(), 19u);

  auto claims = f.tm->ValidateToken(*token);
  ASSERT_TRUE(claims.has_value()) << claims.error().message;
  EXPECT_EQ((*claims)->Subject, "user-1");
  EXPECT_EQ((*claims)->TokenType, "access");
  EXPECT_EQ((*claims)->ExpiresAt->unix, iat + 24 * 3600);
}

TEST(TokenManagerIssue, OptionsPickLifetimeTypeSessionAndId) {
  JWTOptions opts = DefaultJWTOptions();
  opts.AccessTokenExpiry = 15min;
  opts.RefreshTokenExpiry = 7 * 24h;
  Fixture f(opts);
  EXPECT_EQ(f.tm->GenerateToken("").error().message, "subject cannot be empty");

  struct Case {
    TokenOptions opts;
    int64_t lifetime;  // seconds
    std::string type;
  };
  TokenOptions refresh;
  refresh.TokenType = "refresh";
  // An empty type falls back to "access", together with the lifetime of an access token.
  TokenOptions untyped;
  untyped.TokenType = "";
  TokenOptions explicitLife;
  explicitLife.TokenType = "refresh";
  // An explicit lifetime beats the one for the type: start + 1.5 s is cut to start + 1 s, so the
  // claims show 1 second and not 7 days.
  explicitLife.ExpiresIn = 1500ms;  // exp is cut down to whole seconds
  const Case cases[] = {
      {DefaultTokenOptions(), 15 * 60, "access"},
      {refresh, 7 * 24 * 3600, "refresh"},
      {untyped, 15 * 60, "access"},
      {explicitLife, 1, "refresh"},
  };
  for (const auto& c : cases) {
    auto token = f.tm->GenerateToken("u", c.opts);
    ASSERT_TRUE(token.has_value());
    auto claims = f.tm->ValidateToken(*token);
    ASSERT_TRUE(claims.has_value()) << c.type;
    EXPECT_EQ((*claims)->ExpiresAt->unix - (*claims)->IssuedAt->unix, c.lifetime) << c.type;
    EXPECT_EQ((*claims)->TokenType, c.type);
  }

  TokenOptions withIds;
  withIds.SessionID = "s<1>";
  withIds.TokenID = "id&1";
  auto token = f.tm->GenerateToken("u", withIds);
  const auto a = token->find('.');
  std::string bytes;
  ASSERT_TRUE(jws::base64urlDecode(token->substr(a + 1, token->rfind('.') - a - 1), bytes));
  // The writer escapes the HTML characters inside strings. The closing brace in the pattern also
  // proves that "sid" comes right before "jti" and that "jti" is last.
  EXPECT_NE(bytes.find(R"("sid":"s\u003c1\u003e","jti":"id\u00261"})"), std::string::npos) << bytes;
}

TEST(TokenManagerValidate, FormatErrorsAreCachedFailures) {
  Fixture f;
  // No dot, one dot and three dots: a token needs exactly two.
  for (const std::string text : {"123456789", "aaaaa.bbbbbbbb", "a.b.c.defghijk"}) {
    auto r = f.tm->ValidateToken(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid token format") << text;
  }
  // Each refused text took one entry. Asking again for the first one must add none.
  EXPECT_EQ(f.tm->cacheEntries(), 3u);
  EXPECT_EQ(f.tm->ValidateToken("123456789").error().message, "invalid token format");
  EXPECT_EQ(f.tm->cacheEntries(), 3u);
}

TEST(TokenManagerValidate, TimeClaimsNbfWithLeewayExpWithout) {
  JWTOptions opts = DefaultJWTOptions();
  // The first two cases are the same token at two instants; with a cache, the second could be
  // answered from the first.
  opts.EnableCache = false;
  Fixture f(opts);  // nbf leeway 30 s
  const int64_t now = kStart / kSecond;
  struct Case {
    const char* name;
    std::string payload;
    int64_t clockOffset;  // nanoseconds after kStart
    bool ok;
  };
  const auto n = [](int64_t v) { return std::to_string(v); };
  // A token is refused from the instant of "exp" on: at 999'999'999 ns, the next second is still 1
  // ns away. "nbf" may lie up to 30 s ahead: now + 31 seen at that same offset is 30 s and 1 ns
  // ahead, hence refused. A fractional "exp" of now.5 is cut to now, so it has already passed at
  // now.4.
  const Case cases[] = {
      {"exp at this second, on the second", R"({"sub":"u","exp":)" + n(now) + "}", 0, false},
      {"exp at this second, mid-second", R"({"sub":"u","exp":)" + n(now) + "}", 500'000'000, false},
      {"exp next second", R"({"sub":"u","exp":)" + n(now + 1) + "}", 999'999'999, true},
      {"nbf now", R"({"sub":"u","nbf":)" + n(now) + "}", 0, true},
      {"nbf a second ahead (another instance's clock)", R"({"sub":"u","nbf":)" + n(now + 1) + "}", 0, true},
      {"nbf at the leeway", R"({"sub":"u","nbf":)" + n(now + 30) + "}", 0, true},
      {"nbf past the leeway", R"({"sub":"u","nbf":)" + n(now + 31) + "}", 999'999'999, false},
      {"iat ahead is not examined", R"({"sub":"u","iat":)" + n(now + 3600) + "}", 0, true},
      {"no exp, far future", R"({"sub":"u"})", 100LL * 365 * 24 * 3600 * kSecond, true},
      {"exp fraction cut to the second", R"({"sub":"u","exp":)" + n(now) + ".5}", 400'000'000, false},
      {"exp with exponent", R"({"sub":"u","exp":)" + n(now + 10) + "e0}", 0, true},
      {"exp null counts as absent", R"({"sub":"u","exp":null})", 0, true},
      {"exp as text", R"({"sub":"u","exp":"1"})", 0, false},
  };
  for (const auto& c : cases) {
    // Set from kStart each time, not advanced, so no case depends on the ones before it.
    f.set(kStart + c.clockOffset);
    EXPECT_EQ(f.tm->ValidateToken(hs256(c.payload)).has_value(), c.ok) << c.name;
  }

  // Without leeway, the token one second ahead that the table accepted is refused.
  opts.NotBeforeLeeway = 0s;
  Fixture strict(opts);
  EXPECT_FALSE(strict.tm->ValidateToken(hs256(R"({"sub":"u","nbf":)" + n(now + 1) + "}")).has_value());
}

TEST(TokenManagerValidate, AlgorithmsAndSignatures) {
  JWTOptions opts = DefaultJWTOptions();
  opts.EnableCache = false;
  Fixture f(opts);
  const std::string payload = R"({"sub":"u"})";
  using H = jws::HmacKey::Hash;
  struct Case {
    const char* name;
    std::string token;
    std::string errorPart;  // empty: accepted
  };
  const std::string good = hs256(payload);
  // The header's "alg" picks the hash, and the three HMAC variants are accepted although the
  // manager issues HS256. Known methods of another kind, unknown names and a missing or non-text
  // name fail with three different messages. Cutting two digits leaves 41 of 43, which is not even
  // valid base64url, yet this counts as a signature error and not as a malformed token.
  const Case cases[] = {
      {"HS384", craft(R"({"alg":"HS384","typ":"JWT"})", payload, H::SHA384), ""},
      {"HS512", craft(R"({"alg":"HS512"})", payload, H::SHA512), ""},
      {"none", b64(R"({"alg":"none","typ":"JWT"})") + "." + b64(payload) + ".", "意外的签名方法: none"},
      {"RS256", craft(R"({"alg":"RS256","typ":"JWT"})", payload), "意外的签名方法: RS256"},
      {"ES256", craft(R"({"alg":"ES256"})", payload), "意外的签名方法: ES256"},
      {"unknown alg", craft(R"({"alg":"HS999"})", payload), "unavailable"},
      {"alg missing", craft(R"({"typ":"JWT"})", payload), "unspecified"},
      {"alg not text", craft(R"({"alg":256})", payload), "unspecified"},
      {"HS256 header, HS512 signature", craft(R"({"alg":"HS256"})", payload, H::SHA512), "signature"},
      {"other secret", craft(R"({"alg":"HS256"})", payload, H::SHA256, "Another-Secret-0123456789-abcdefg"),
       "signature"},
      {"signature cut", good.substr(0, good.size() - 2), "signature"},
      {"header not JSON", craft("{alg", payload), "malformed"},
      {"header an array", craft(R"(["HS256"])", payload), "malformed"},
      {"payload an array", hs256("[1]"), "malformed"},
      {"sub not text", hs256(R"({"sub":1})"), "malformed"},
      {"foreign character", good.substr(0, 5) + "+" + good.substr(6), "malformed"},
  };
  for (const auto& c : cases) {
    auto r = f.tm->ValidateToken(c.token);
    if (c.errorPart.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().message.find(c.errorPart), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
}

// Rotation: the secret being rotated out still validates what it signed,
// but everything new is signed with the current secret only.
TEST(TokenManagerRotation, PreviousSecretValidatesButNeverSigns) {
  constexpr const char* kOld = "Old-Secret-0123456789-abcdefghijkl";
  constexpr const char* kNew = "New-Secret-0123456789-abcdefghijkl";
  // These managers run on the default clock, since expiry plays no part here.
  const auto manager = [](const char* secret, const char* previous = "") {
    JWTOptions opts = DefaultJWTOptions();
    opts.BlacklistCleanInterval = 0s;
    opts.PreviousSecret = previous;
    return std::move(NewTokenManager(secret, &opts).value());
  };
  const auto old = manager(kOld);
  const auto rotating = manager(kNew, kOld);
  const auto rotated = manager(kNew);
  const std::string fromOld = old->GenerateToken("u1").value();
  const std::string fromRotating = rotating->GenerateToken("u2").value();
  const std::string foreign = craft(R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"u3"})", jws::HmacKey::Hash::SHA256,
                                    "Third-Secret-0123456789-abcdefghij");
  // Holds references, so the managers and tokens above must outlive the table.
  struct Case {
    const char* name;
    TokenManager& validator;
    const std::string& token;
    bool ok;
  };
  // The fourth case matters for a roll-out: an instance that knows just the old secret refuses
  // what a rotating instance issues, because the previous secret is used for checking alone.
  const Case cases[] = {
      {"old token, new secret with old as previous", *rotating, fromOld, true},
      {"old token once the previous is dropped", *rotated, fromOld, false},
      {"token of the rotating instance, new secret alone", *rotated, fromRotating, true},
      {"token of the rotating instance, old secret alone", *old, fromRotating, false},
      {"token of neither secret", *rotating, foreign, false},
  };
  for (const auto& c : cases) {
    auto r = c.validator.ValidateToken(c.token);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // The text is the same whether one secret or two were tried, so it does not reveal that a
      // rotation is under way.
      EXPECT_EQ(r.error().message, "token signature is invalid: signature is invalid") << c.name;
    }
  }
  EXPECT_EQ((*rotating->ValidateToken(fromOld))->Subject, "u1");
}

// The previous secret goes through the same checks as the current one, and a prefix in the message
// tells which of the two was refused.
TEST(TokenManagerRotation, PreviousSecretHasTheSameStrengthRules) {
  JWTOptions opts = DefaultJWTOptions();
  opts.BlacklistCleanInterval = 0s;
  const struct {
    std::string previous, error;
  } cases[] = {
      {"Aa1!Aa1!Aa1!Aa1!Aa1!Aa1!Aa1!Aa1",
       "previous secret: JWT secret key must be at least 32 characters long for security"},
      {std::string(40, 'a'), "previous secret: JWT secret key should contain at least 3 different character types "
                             "(uppercase, lowercase, numbers, special characters)"},
      {"Old-Secret-0123456789-abcdefghijkl", ""},
  };
  for (const auto& c : cases) {
    opts.PreviousSecret = c.previous;
    auto tm = NewTokenManager(kSecret, &opts);
    if (c.error.empty()) {
      EXPECT_TRUE(tm.has_value()) << c.previous;
    } else {
      ASSERT_FALSE(tm.has_value()) << c.previous;
      EXPECT_EQ(tm.error().message, c.error);
      // The message names the broken rule without quoting the secret.
      EXPECT_EQ(tm.error().message.find(c.previous), std::string::npos);
    }
  }
}

TEST(TokenManagerValidate, SignatureIsCheckedBeforeTheClaimsAreRead) {
  JWTOptions opts = DefaultJWTOptions();
  opts.EnableCache = false;
  Fixture f(opts);
  using H = jws::HmacKey::Hash;
  const std::string other = "Another-Secret-0123456789-abcdefg";
  // An array of numbers is not a valid "aud", so reading these claims would give "malformed".
  // Getting "signature" instead shows that they were not read first.
  std::string bigClaims = R"({"sub":"u","aud":[)";
  while (bigClaims.size() < 2800) bigClaims += "0,";
  bigClaims += "0]}";
  // A header of n bytes that names HS256.
  auto headerOf = [](std::size_t n) { return R"({"alg":"HS256","pad":")" + std::string(n - 24, 'p') + R"("})"; };
  // The fixed text around the padding is 22 + 2 = 24 bytes. The check guards that number, and n
  // must not be smaller or the unsigned subtraction wraps.
  ASSERT_EQ(headerOf(256).size(), 256u);
  struct Case {
    const char* name;
    std::string token;
    std::string errorPart;  // empty: accepted
  };
  // The same broken payload gives "signature" when forged and "malformed" when signed, which fixes
  // the order of the two checks. The algorithm is looked up before either, so an unknown one is
  // reported even on a forged token. The header limit counts bytes of JSON before encoding.
  const Case cases[] = {
      {"forged, payload not JSON", craft(R"({"alg":"HS256"})", "{sub", H::SHA256, other), "signature"},
      {"forged, payload a claim array", craft(R"({"alg":"HS256"})", bigClaims, H::SHA256, other), "signature"},
      {"forged, unknown alg, payload not JSON", craft(R"({"alg":"HS999"})", "{sub", H::SHA256, other),
       "unavailable"},
      {"signed, payload not JSON", craft(R"({"alg":"HS256"})", "{sub"), "malformed"},
      {"signed, header at its limit", craft(headerOf(jws::maxHeaderBytes), R"({"sub":"u"})"), ""},
      {"signed, header one byte over", craft(headerOf(jws::maxHeaderBytes + 1), R"({"sub":"u"})"), "malformed"},
  };
  for (const auto& c : cases) {
    auto r = f.tm->ValidateToken(c.token);
    if (c.errorPart.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().message.find(c.errorPart), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
}

TEST(TokenManagerValidate, PaddedSegmentsAreRefusedEvenWhenSigned) {
  JWTOptions opts = DefaultJWTOptions();
  opts.EnableCache = false;
  Fixture f(opts);
  const std::string payload = R"({"sub":"ab"})";  // 12 bytes: no padding needed
  const std::string payload1 = R"({"sub":"abc"})";  // 13 bytes: "==" when padded
  // Both payloads pass unpadded, so the padding alone makes the difference below.
  ASSERT_TRUE(f.tm->ValidateToken(hs256(payload)).has_value());
  ASSERT_TRUE(f.tm->ValidateToken(hs256(payload1)).has_value());

  jws::HmacKey key(kSecret);
  // The "==" is part of the signed text. The signature therefore matches, and only the padding can
  // be the reason for the refusal.
  const std::string input = b64(R"({"alg":"HS256","typ":"JWT"})") + "." + b64(payload1) + "==";
  const std::string padded = input + "." + b64(key.sign(jws::HmacKey::Hash::SHA256, input).value());
  EXPECT_FALSE(f.tm->ValidateToken(padded).has_value());

  const std::string good = hs256(payload1);  // 32-byte signature: 43 digits, one "=" when padded
  EXPECT_FALSE(f.tm->ValidateToken(good + "=").has_value());
}

TEST(TokenManagerValidate, ClaimDecoding) {
  JWTOptions opts = DefaultJWTOptions();
  opts.EnableCache = false;
  Fixture f(opts);
  struct Case {
    std::string payload;
    bool ok;
    std::string sub;
    std::vector<std::string> aud;
  };
  // A single "aud" text becomes a list of one, while one wrong element refuses the whole token.
  // Keys ignore letter case, the later duplicate wins, and null leaves the earlier value in place,
  // so a payload of just null passes with empty claims.
  const Case cases[] = {
      {R"({"aud":"a","sub":"u"})", true, "u", {"a"}},
      {R"({"aud":["a","b"],"sub":"u"})", true, "u", {"a", "b"}},
      {R"({"aud":["a",1]})", false, "", {}},
      {R"({"aud":{}})", false, "", {}},
      {R"({"SUB":"u","Aud":"x"})", true, "u", {"x"}},
      {R"({"sub":"first","sub":"last"})", true, "last", {}},
      {R"({"sub":"u","sub":null})", true, "u", {}},
      {R"({"sub":"u","extra":[1,{"x":2}]})", true, "u", {}},
      {R"({"sub":"u"} trailing)", true, "u", {}},  // only the first value is read
      {"null", true, "", {}},
  };
  for (const auto& c : cases) {
    auto r = f.tm->ValidateToken(hs256(c.payload));
    ASSERT_EQ(r.has_value(), c.ok) << c.payload;
    if (!c.ok) continue;
    EXPECT_EQ((*r)->Subject, c.sub) << c.payload;
    EXPECT_EQ((*r)->Audience, c.aud) << c.payload;
  }
}

TEST(TokenManagerCache, HitsShareOneClaimsRecord) {
  Fixture f;
  const auto token = f.tm->GenerateToken("u").value();
  auto a = f.tm->ValidateToken(token);
  auto b = f.tm->ValidateToken(token);
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: callers that validate the same token hold one record between
  // them, so a change made through one would be seen by the others.
  EXPECT_EQ(a->get(), b->get());
}

TEST(TokenManagerCache, CachedSuccessIsNotServedPastExpiry) {
  Fixture f;  // cache TTL 5 minutes
  TokenOptions o;
  o.ExpiresIn = 4min;
  const auto token = f.tm->GenerateToken("u", o).value();
  ASSERT_TRUE(f.tm->ValidateToken(token).has_value());
  // The start is a whole second, so "exp" loses nothing to rounding and falls exactly 4 minutes
  // later.
  f.advance(4min - 1ns);
  EXPECT_TRUE(f.tm->ValidateToken(token).has_value());
  f.advance(1ns);  // exactly at "exp", still well inside the cache TTL
  auto r = f.tm->ValidateToken(token);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("expired"), std::string::npos);
  // 4 min 30 s after the first validation, still within the cache TTL: the old success must not
  // come back.
  f.advance(30s);
  EXPECT_FALSE(f.tm->ValidateToken(token).has_value());
}

// A hit is told from a miss by the manager's own log line for it.
bool servedFromCache(TokenManager& tm, const std::string& token) {
  ::testing::internal::CaptureStderr();
  (void)tm.ValidateToken(token);
  // The line is matched literally and is written under EnableLog, so the manager must come from
  // logged(). If the wording changes, hits would look like misses here.
  return ::testing::internal::GetCapturedStderr().find("使用缓存结果验证令牌") != std::string::npos;
}

JWTOptions logged() {
  JWTOptions opts = DefaultJWTOptions();
  opts.EnableLog = true;
  return opts;
}

TEST(TokenManagerCache, FailuresAreServedUntilTheEntryLapses) {
  Fixture f(logged());
  const std::string token = hs256(R"({"sub":"u","exp":)" + std::to_string(kStart / kSecond - 1) + "}");
  EXPECT_FALSE(servedFromCache(*f.tm, token));  // expired: cached as a failure
  f.advance(2min);
  EXPECT_TRUE(servedFromCache(*f.tm, token));
  // The age is now 2 + 3 = 5 minutes. It counts from when the entry was stored: had the hit at 2
  // minutes renewed it, the entry would still be served 1 ns later.
  f.advance(3min);
  EXPECT_TRUE(servedFromCache(*f.tm, token)) << "age exactly the TTL: still served";
  f.advance(1ns);
  EXPECT_FALSE(servedFromCache(*f.tm, token)) << "lapsed: validated again";
  EXPECT_FALSE(f.tm->ValidateToken(token).has_value());
}

// An instance whose clock runs behind the issuer's meets tokens from the
// future; a refusal of one must not outlive the moment it becomes valid.
TEST(TokenManagerCache, NotYetValidIsNeverCached) {
  Fixture f(logged());
  // 60 seconds ahead is beyond the default leeway of 30, so the token is refused now and accepted
  // once 30 seconds have passed.
  const std::string token = hs256(R"({"sub":"u","nbf":)" + std::to_string(kStart / kSecond + 60) + "}");
  auto r = f.tm->ValidateToken(token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, jws::notValidYet);
  EXPECT_EQ(f.tm->cacheEntries(), 0u);
  EXPECT_FALSE(servedFromCache(*f.tm, token));
  f.advance(30s);  // nbf is now exactly the leeway ahead
  EXPECT_TRUE(f.tm->ValidateToken(token).has_value());
  EXPECT_TRUE(servedFromCache(*f.tm, token)) << "the success is cached as usual";
}

TEST(TokenManagerCache, FullCacheEvictsTheEarliestFifth) {
  Fixture f;  // CacheSize 1000
  auto text = [](int i) { return "bad-token-" + std::to_string(i); };
  for (int i = 0; i < 1000; ++i) {
    // Gives each entry its own time, so "earliest" is unambiguous. The whole fill takes one
    // second, far below the TTL, so no entry lapses by age.
    f.advance(1ms);
    f.tm->ValidateToken(text(i));
  }
  ASSERT_EQ(f.tm->cacheEntries(), 1000u);
  f.advance(1ms);
  f.tm->ValidateToken(text(1000));
  // Storing the 1001st text first drops a fifth, entries 0 to 199: 1000 - 200 + 1 = 801.
  EXPECT_EQ(f.tm->cacheEntries(), 801u);
  f.tm->ValidateToken(text(200));  // the earliest survivor: a hit
  EXPECT_EQ(f.tm->cacheEntries(), 801u);
  f.tm->ValidateToken(text(199));  // the latest evicted: stored again
  EXPECT_EQ(f.tm->cacheEntries(), 802u);
}

TEST(TokenManagerCache, EqualTimestampsStillEvictACountedFifth) {
  Fixture f;
  // The clock stands still, so all entries carry the same time. Evicting by a cut-off time would
  // drop all of them or none; the expected 801 requires that exactly 200 are counted off.
  for (int i = 0; i <= 1000; ++i) f.tm->ValidateToken("same-instant-" + std::to_string(i));
  EXPECT_EQ(f.tm->cacheEntries(), 801u);
}

TEST(TokenManagerCache, DisabledCacheStoresNothing) {
  JWTOptions opts = DefaultJWTOptions();
  opts.EnableCache = false;
  Fixture f(opts);
  f.tm->ValidateToken(f.tm->GenerateToken("u").value());
  f.tm->ValidateToken("garbage-token");
  EXPECT_EQ(f.tm->cacheEntries(), 0u);
}

// A token signed with the test secret whose text is exactly n bytes long,
// grown by blanks in its header and a long "jti".
std::string signedOfLength(std::size_t n) {
  // Unpadded base64url lengths are never one more than a multiple of four, so lengthening the
  // payload alone skips one total in four. A blank in the header shifts its encoded length, 20, 22
  // or 23 digits, and moves the gap elsewhere.
  for (std::size_t blanks = 0; blanks < 3; ++blanks) {
    const std::string header = R"({"alg":"HS256")" + std::string(blanks, ' ') + "}";
    // Each payload byte adds 4/3 of a byte to the text: start a little short.
    for (std::size_t pad = n > 400 ? (n - 400) * 3 / 4 : 0; pad < n; ++pad) {
      std::string token = craft(header, R"({"sub":"u","jti":")" + std::string(pad, 'j') + R"("})");
      if (token.size() == n) return token;
      if (token.size() > n) break;
    }
  }
  // Reported without stopping, as a helper that returns a value cannot use ASSERT; the caller gets
  // an empty token.
  ADD_FAILURE() << "no signed token of " << n << " bytes";
  return {};
}

TEST(TokenManagerCache, OverlongTokensAreRefusedAndNeverStored) {
  Fixture f;
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {"signed, at the limit", signedOfLength(jws::maxTokenBytes), true},
      {"signed, one byte over", signedOfLength(jws::maxTokenBytes + 1), false},
      {"signed, 64 KiB", signedOfLength(64 * 1024), false},
      {"bogus, 1 MiB", "a.b." + std::string(1 << 20, 'c'), false},
      {"bogus, no dots, 5000 bytes", std::string(5000, 'x'), false},
  };
  for (const auto& c : cases) {
    const std::size_t before = f.tm->cacheEntries();
    for (int round = 0; round < 2; ++round) {  // the second round would be a cache hit
      auto r = f.tm->ValidateToken(c.token);
      EXPECT_EQ(r.has_value(), c.ok) << c.name;
    }
    // An accepted token adds one entry over both rounds, a refused one adds none. Since failures
    // are normally cached, this shows that overlong texts are kept out of the cache altogether.
    EXPECT_EQ(f.tm->cacheEntries(), before + (c.ok ? 1 : 0)) << c.name;
    if (!c.ok) {
      // The verifier itself refuses them too, so the limit holds for code that calls it without a
      // manager. The signed cases carry a correct signature, which leaves length as the reason.
      EXPECT_FALSE(jws::verify(jws::HmacKey(kSecret), c.token, base::Time::fromUnixNanos(kStart)).has_value())
          << c.name;
    }
  }
  // Many distinct bogus tokens leave nothing behind.
  for (int i = 0; i < 100; ++i) f.tm->ValidateToken(std::to_string(i) + "." + std::string(8192, 'a') + ".x");
  // The one entry is the token at the limit from the table above.
  EXPECT_EQ(f.tm->cacheEntries(), 1u);
}

TEST(TokenManagerBlacklist, NothingIsEverRevoked) {
  Fixture f;
  const auto token = f.tm->GenerateToken("u").value();
  EXPECT_FALSE(f.tm->IsBlacklisted(token));
  EXPECT_FALSE(f.tm->IsBlacklisted(""));
  // Cleaning must leave a valid token valid.
  f.tm->CleanBlacklist();
  EXPECT_TRUE(f.tm->ValidateToken(token).has_value());
}

// A password change refuses the user's tokens from the next whole second
// back; a token issued later in the same second must still count, and one
// issued earlier must not.
TEST(TokenManagerRevocation, TokensFromTheSecondOfAPasswordChange) {
  Fixture f;
  f.advance(300ms);
  const auto before = f.tm->GenerateToken("u").value();
  const auto otherUser = f.tm->GenerateToken("v").value();
  f.advance(100ms);
  // The cut-off is the next whole second. The tokens issued at 300 ms and 500 ms both carry the
  // start second as "iat", so that claim alone cannot tell them apart: the moment of this call, at
  // 400 ms, has to count as well.
  f.tm->RevokeIssuedBefore("u", base::Time::fromUnixNanos(kStart + kSecond));
  f.advance(100ms);
  const auto after = f.tm->GenerateToken("u").value();
  // Moves to 1.5 s, past the cut-off, so the verdicts are checked after that second has ended. The
  // other user's token stays valid although it is as old as the refused one.
  f.advance(1s);
  EXPECT_FALSE(f.tm->ValidateToken(before).has_value());
  EXPECT_TRUE(f.tm->ValidateToken(after).has_value());
  EXPECT_TRUE(f.tm->ValidateToken(otherUser).has_value());
}

TEST(TokenManagerCleanup, TaskPrunesLapsedEntriesAndShutdownEndsIt) {
  // Built by hand because Fixture overrides the cleaning interval. Entry age follows this clock,
  // while the task's 5 ms wait runs in real time: the loop below sees it work although the clock
  // stands still.
  auto clock = std::make_shared<std::atomic<int64_t>>(kStart);
  JWTOptions opts = DefaultJWTOptions();
  opts.BlacklistCleanInterval = 5ms;
  opts.Clock = [clock] { return base::Time::fromUnixNanos(clock->load()); };
  auto tm = NewTokenManager(kSecret, &opts).value();
  tm->ValidateToken("garbage-token-1");
  tm->ValidateToken("garbage-token-2");
  ASSERT_EQ(tm->cacheEntries(), 2u);
  *clock += (5min + 1ns).count();
  // Waits for the task, not for a fixed time.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tm->cacheEntries() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(tm->cacheEntries(), 0u);
  tm->Shutdown();
  tm->Shutdown();  // a second call does nothing
  // Validation still works and still stores after the shutdown.
  tm->ValidateToken("garbage-token-3");
  *clock += (10min).count();
  // Four cleaning intervals in real time, with the entry already 10 minutes old: a task still
  // running would have removed it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tm->cacheEntries(), 1u);  // no task left to prune it
}

TEST(TokenManagerConcurrency, ParallelValidationsAgree) {
  Fixture f;
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(f.tm->GenerateToken("user-" + std::to_string(i)).value());
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread starts at a different token, so hits, misses and stores of the same texts
        // overlap. Every seventh text has one digit too many and must be refused.
        const auto& tok = tokens[(i + t) % tokens.size()];
        auto r = f.tm->ValidateToken(i % 7 == 0 ? tok + "x" : tok);
        // Counts errors both ways: a good token refused or a spoiled one accepted.
        if (r.has_value() == (i % 7 == 0)) ++failures;
      }
    });
  }
  // Destroying the jthreads joins them, so the counter is final when it is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Base64url, RoundTripAndRefusals) {
  // Lengths 0 to 6 cover each remainder modulo three, that is, last groups of two, three and four
  // digits.
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    std::string back;
    ASSERT_TRUE(jws::base64urlDecode(jws::base64urlEncode(s), back));
    EXPECT_EQ(back, s);
  }
  // The bits of these two bytes split into 62, 63 and 60. The first two are the digits in which
  // the URL alphabet differs from the standard one.
  EXPECT_EQ(jws::base64urlEncode("\xfb\xff"), "-_8");
  std::string out;
  EXPECT_FALSE(jws::base64urlDecode("Zm9vYg==", out));
  EXPECT_FALSE(jws::base64urlDecode("Zm9vY", out));  // a lone digit in the last group
  EXPECT_FALSE(jws::base64urlDecode("Zm+v", out));   // standard alphabet
  EXPECT_TRUE(jws::base64urlDecode("Zm9vYg", out));
  EXPECT_EQ(out, "foob");
}

}  // namespace
}  // namespace quillmesh::jwt
