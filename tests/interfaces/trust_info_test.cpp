/*
 * Runs the identity middleware in a real handler chain and checks which user, if any, it leaves in
 * the request context. Each case gets a fresh request and its own io_context, and a second handler
 * records what it finds under "user_id". Valid tokens come from one token manager; those with a
 * past expiry or no subject are signed by hand with the same secret. The next handler must run in
 * every case, as a missing or bad token leaves the request anonymous and does not end it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "interfaces/rest/middlewares/trust_info.hpp"
#include "jwt/jws.hpp"
#include "jwt/token_manager.hpp"

namespace quillmesh::interfaces::rest::middlewares {
namespace {

// Shared by the token manager and craft(). With different secrets the expired and subjectless
// tokens would already fail on their signature and say nothing about their payload.
constexpr const char* kSecret = "Middleware-Secret-0123456789-abcd";

// Presence and value are recorded separately, so that an entry holding an empty string can be told
// from no entry.
struct Outcome {
  bool nextRan = false;
  bool hasUserID = false;
  std::string userID;
};

// Runs GetTrustInfo followed by a recording handler over one request.
Outcome run(jwt::TokenManager& tm, std::vector<http::Header> headers, std::string rawQuery) {
  http::Request req;
  req.method = "GET";
  req.path = "/api/auth/me";
  req.rawQuery = std::move(rawQuery);
  req.headers = std::move(headers);
  http::Context c(req, nullptr);
  Outcome out;
  const std::vector<http::Handler> chain = {
      GetTrustInfo(tm),
      [&out](http::Context& ctx) -> boost::asio::awaitable<void> {
        out.nextRan = true;
        if (const std::any* v = ctx.get("user_id")) {
          out.hasUserID = true;
          // The pointer form of any_cast gives null for another stored type instead of throwing.
          // Such an entry would leave userID empty with hasUserID true, which fails every case.
          if (const auto* s = std::any_cast<std::string>(v)) out.userID = *s;
        }
        co_return;
      },
  };
  // The chain is passed by address and its second handler refers to out, so both have to live
  // until io.run() returns.
  c.setChain(&chain);
  boost::asio::io_context io;
  // An exception leaving the chain is discarded by detached. If it comes before the recording
  // handler, it shows up as nextRan still being false.
  boost::asio::co_spawn(io, c.next(), boost::asio::detached);
  io.run();
  return out;
}

std::string craft(std::string_view payload) {
  jwt::jws::HmacKey key(kSecret);
  // The HMAC covers the encoded header, the dot and the encoded payload exactly as sent, so this
  // text is built once and used both as signing input and as the start of the token.
  std::string input = jwt::jws::base64urlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      jwt::jws::base64urlEncode(payload);
  return input + "." + jwt::jws::base64urlEncode(key.sign(jwt::jws::HmacKey::Hash::SHA256, input).value());
}

TEST(GetTrustInfo, HeaderAndQueryRules) {
  auto tm = jwt::NewTokenManager(kSecret).value();
  const std::string a = tm->GenerateToken("user-a").value();
  const std::string b = tm->GenerateToken("user-b").value();
  const std::string expired = craft(R"({"sub":"user-x","exp":1000000000})");
  // Header and payload stay intact and the length is unchanged, so what fails is the comparison of
  // signatures and not the decoding.
  const std::string forged = a.substr(0, a.size() - 4) + "AAAA";
  const std::string noSubject = craft(R"({"type":"access"})");

  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    std::string query;
    std::string want;  // empty: no user_id
  };
  // The query is consulted only when the header yields no token; a header token that fails
  // verification ends the search. In the query, access_token comes before token. An empty
  // access_token counts as absent, but %20%20 counts as present and is then trimmed to nothing, so
  // the valid token after it is not used.
  const Case cases[] = {
      {"bearer header wins over the query", {{"Authorization", "Bearer " + a}}, "access_token=" + b, "user-a"},
      {"header name in any case", {{"authorization", "Bearer " + a}}, "", "user-a"},
      {"header token trimmed", {{"Authorization", "Bearer  \t" + a + "  "}}, "", "user-a"},
      {"bare scheme, query tried", {{"Authorization", "Bearer"}}, "access_token=" + b, "user-b"},
      {"scheme and blank, query tried", {{"Authorization", "Bearer "}}, "access_token=" + b, "user-b"},
      {"scheme and only blanks, query tried", {{"Authorization", "Bearer     "}}, "access_token=" + b, "user-b"},
      {"lower-case scheme ignored", {{"Authorization", "bearer " + a}}, "access_token=" + b, "user-b"},
      {"other scheme ignored", {{"Authorization", "Basic dXNlcjpwYXNz"}}, "access_token=" + b, "user-b"},
      {"first Authorization header counts",
       {{"Authorization", "Basic dXNlcjpwYXNz"}, {"Authorization", "Bearer " + a}}, "", ""},
      {"invalid header token: query not consulted", {{"Authorization", "Bearer " + forged}},
       "access_token=" + b, ""},
      {"access_token alone", {}, "access_token=" + a, "user-a"},
      {"access_token trimmed", {}, "access_token=+%20" + a + "%09", "user-a"},
      {"access_token with no-break spaces", {}, "access_token=%C2%A0" + a + "%C2%A0", "user-a"},
      {"blank access_token ends the search", {}, "access_token=%20%20&token=" + b, ""},
      {"empty access_token falls through to token", {}, "access_token=&token=" + b, "user-b"},
      {"token alone", {}, "token=" + b, "user-b"},
      {"first of a repeated parameter", {}, "token=" + a + "&token=" + b, "user-a"},
      {"expired token", {}, "token=" + expired, ""},
      {"forged token", {}, "access_token=" + forged, ""},
      {"valid token without subject", {{"Authorization", "Bearer " + noSubject}}, "", ""},
      {"no token at all", {}, "", ""},
  };
  for (const auto& c : cases) {
    const Outcome out = run(*tm, c.headers, c.query);
    EXPECT_TRUE(out.nextRan) << c.name;
    // An empty want demands that the key is absent, not that it holds an empty string.
    EXPECT_EQ(out.hasUserID, !c.want.empty()) << c.name;
    EXPECT_EQ(out.userID, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmesh::interfaces::rest::middlewares
