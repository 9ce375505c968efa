/*
 * Fetches the ICE server list over HTTP and checks what different settings and tokens produce.
 * Each fixture changes the configuration through settings() before the application is built; the
 * tests then sign their own tokens with the application's secret and compare the JSON answer. No
 * account is ever registered, so the expected answers depend only on the token and the settings.
 */
#include <regex>

#include "app_fixture.hpp"
#include "base/time.hpp"
#include "jwt/token_manager.hpp"
#include "usecase/ice/service.hpp"

using namespace testapp;

namespace {

constexpr const char* kUser = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
constexpr const char* kTurnSecret = "shared-with-the-relay";

// Signs with the secret the application was configured with, so the application accepts the token
// although it did not issue it.
std::string tokenFor(const std::string& subject) {
  auto tm = quillmesh::jwt::NewTokenManager(kSecret);
  auto token = (*tm)->GenerateToken(subject);
  (*tm)->Shutdown();
  return *token;
}

// Compared in full, so each refusal must look the same whatever was wrong with the token.
const std::string kUnauthorized =
    R"({"success":false,"code":"UNAUTHORIZED","error":{"code":"UNAUTHORIZED","message":"Token 无效或已过期"}})";

// The application with the ICE settings a test gives.
class Ice : public App {
 protected:
  // Passes the prepared settings through settings(), so a subclass changes only its ICE fields and
  // keeps the address, database and secret.
  void configure(quillmesh::app::AppConfig& cfg) override { cfg = settings(cfg); }
  virtual quillmesh::app::AppConfig settings(quillmesh::app::AppConfig cfg) { return cfg; }
};

class IceWithTurn : public Ice {
 protected:
  quillmesh::app::AppConfig settings(quillmesh::app::AppConfig cfg) override {
    cfg.TurnSecret = kTurnSecret;
    cfg.TurnURIs = {"turn:127.0.0.1:3478?transport=udp", "turns:turn.example.com:5349?transport=tcp"};
    cfg.StunURIs = {"stun:127.0.0.1:3478"};
    cfg.TurnTTL = std::chrono::minutes(90);
    return cfg;
  }
};

// Leaves TurnTTL at its default of 12 hours, which the answer shows as 43200 seconds.
class IceStunOnly : public Ice {
 protected:
  quillmesh::app::AppConfig settings(quillmesh::app::AppConfig cfg) override {
    cfg.StunURIs = {"stun:stun.example.com:3478"};
    return cfg;
  }
};

}  // namespace

TEST_F(IceWithTurn, TurnCredentialsForTheTokensUser) {
  // The clock is read on both sides of the request because the expiry is computed somewhere in
  // between.
  const auto before = quillmesh::base::Time::nowUTC().unix;
  auto r = get("/api/ice-servers", bearer(tokenFor(kUser)));
  const auto after = quillmesh::base::Time::nowUTC().unix;
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");

  // The raw strings need the delimiter "re" because the pattern itself contains )" after its
  // capture groups, which would end a plain raw string. The groups capture the expiry, the user
  // and the credential.
  const std::regex shape(
      R"re(\{"success":true,"code":"20000","data":\{"ice_servers":\[)re"
      R"re(\{"urls":\["turn:127\.0\.0\.1:3478\?transport=udp","turns:turn\.example\.com:5349\?transport=tcp"\],)re"
      R"re("username":"(\d+):([^"]+)","credential":"([^"]+)"\},)re"
      R"re(\{"urls":\["stun:127\.0\.0\.1:3478"\]\}\],"ttl":5400\}\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
  const auto expiry = std::stoll(m[1].str());
  // The lifetime is 90 minutes, or 5400 seconds: a request served at second 1000 must give an
  // expiry of 6400.
  EXPECT_GE(expiry, before + 5400);
  EXPECT_LE(expiry, after + 5400);
  EXPECT_EQ(m[2].str(), kUser);
  // What the relay computes from the same secret.
  EXPECT_EQ(m[3].str(), quillmesh::usecase::ice::turnCredential(kTurnSecret, m[1].str() + ":" + kUser).value());
}

TEST_F(IceWithTurn, TokenIsRequired) {
  const struct {
    const char* label;
    std::string headers;
    std::string target;
  } cases[] = {
      {"no token", "", "/api/ice-servers"},
      {"forged token", bearer("eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl"), "/api/ice-servers"},
      {"token of another secret", "", "/api/ice-servers?token=" + [] {
         // Builds a well-formed token for a valid user, so only the signature can be the reason
         // for refusing it. It is sent in the query instead of the header.
         auto tm = quillmesh::jwt::NewTokenManager("Another-Secret-That-Is-Long-Enough-123");
         auto token = (*tm)->GenerateToken(kUser);
         (*tm)->Shutdown();
         return *token;
       }()},
      {"subject that is not a user id", bearer(tokenFor("not-a-user-id")), "/api/ice-servers"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.headers);
    EXPECT_EQ(r.status, 401) << c.label;
    EXPECT_EQ(r.body, kUnauthorized) << c.label;
    EXPECT_EQ(r.body.find("credential"), std::string::npos) << c.label;
  }
  // The query form of the token works as on every other route.
  EXPECT_EQ(get("/api/ice-servers?access_token=" + tokenFor(kUser)).status, 200);
}

TEST_F(IceStunOnly, OnlyStunWithoutTurnSettings) {
  auto r = get("/api/ice-servers", bearer(tokenFor(kUser)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"success":true,"code":"20000","data":{"ice_servers":[{"urls":["stun:stun.example.com:3478"]}],"ttl":43200}})");
}

// Having no servers is a normal answer, not an error: the list is empty and the default ttl is
// still sent.
TEST_F(Ice, EmptyListWithoutAnySettings) {
  auto r = get("/api/ice-servers", bearer(tokenFor(kUser)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"code":"20000","data":{"ice_servers":[],"ttl":43200}})");
}
