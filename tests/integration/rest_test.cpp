/*
 * Sends real HTTP requests to a running application and compares status, headers and JSON bodies,
 * mostly byte for byte, so key order and message wording are part of what is checked. The Rest
 * cases run once on SQLite and once on PostgreSQL and must get the same answers from both. Most
 * sign up an account first, take the token and ids out of the replies and use them in later
 * requests, so the order of requests within a case matters. Tokens made directly with the server's
 * secret reach states that a normal login cannot produce. A last case destroys the application in
 * the middle of a request.
 */
#include <regex>
#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "base/uuid.hpp"
#include "jwt/token_manager.hpp"

using namespace testapp;

namespace {

// The code appears twice in an error body, at the top level and inside "error", and both places
// must agree.
std::string errorJSON(const std::string& code, const std::string& message) {
  return R"({"success":false,"code":")" + code + R"(","error":{"code":")" + code + R"(","message":")" + message +
         R"("}})";
}

// The values go in unescaped, so they must not contain quotes or backslashes.
std::string creds(const std::string& u, const std::string& p) {
  return R"({"username":")" + u + R"(","password":")" + p + R"("})";
}

// A token signed with the server's secret for any subject.
std::string tokenFor(const std::string& subject) {
  // The signature is genuine, so the server gets past it and has to judge the subject itself.
  auto tm = quillmesh::jwt::NewTokenManager(kSecret);
  auto token = (*tm)->GenerateToken(subject);
  (*tm)->Shutdown();
  return *token;
}

const std::string kUnauthorized = errorJSON("UNAUTHORIZED", "Token 无效或已过期");

}  // namespace

using Rest = EngineApp;
// Each TEST_P below becomes two tests, one per engine.
INSTANTIATE_TEST_SUITE_P(BothEngines, Rest, ::testing::Values(Engine::SQLite, Engine::Postgres), engineName);

TEST_P(Rest, HealthEndpoints) {
  auto h = get("/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(h.body, R"({"message":"服务运行正常","status":"ok"})");
  EXPECT_EQ(get("/ping").body, R"({"message":"pong"})");
}

TEST_P(Rest, UnroutedRequestsGetThePlain404) {
  // Four of these paths exist for another method. A wrong method is answered like an unknown path,
  // with 404 and not 405, and HEAD is not served by the GET route.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"HEAD", "/health"}, {"OPTIONS", "/api/auth/login"}, {"PUT", "/api/rooms/create"},
           {"GET", "/api/auth/login"}, {"GET", "/"}, {"GET", "/nothing/here"}}) {
    auto r = request(port_, method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    // An answer to HEAD carries no body, so there is no text to compare.
    if (method != "HEAD") {
      EXPECT_EQ(r.body, "404 page not found") << method << " " << path;
    }
    EXPECT_EQ(r.headers["content-type"], "text/plain") << method << " " << path;
  }
}

TEST_P(Rest, TrailingSlashRedirects) {
  auto g = get("/health/");
  EXPECT_EQ(g.status, 301);
  EXPECT_EQ(g.headers["location"], "/health");
  EXPECT_EQ(g.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(g.body, "<a href=\"/health\">Moved Permanently</a>.\n\n");
  // POST gets 307 where GET gets 301, because 307 makes the client repeat the method and the body.
  auto p = post("/api/auth/login/", "{}");
  EXPECT_EQ(p.status, 307);
  EXPECT_EQ(p.headers["location"], "/api/auth/login");
  EXPECT_EQ(p.body, "");
  // The query string must survive the redirect, or the token in it would be lost. The token is not
  // valid here, yet the redirect is what comes back.
  auto w = get("/api/ws/abc/?access_token=x");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers["location"], "/api/ws/abc?access_token=x");
}

TEST_P(Rest, RegisterAnswers) {
  auto ok = post("/api/auth/register", creds("Alice", "passw0rd"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"success":true,"code":"20000","data":{"message":"注册成功"}})");
  auto again = post("/api/auth/register", creds("Alice", "passw0rd"));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, errorJSON("USERNAME_EXISTS", "该用户名已被注册"));
  // User names are case-sensitive: "alice" is free although "Alice" is taken.
  EXPECT_EQ(post("/api/auth/register", creds("alice", "passw0rd")).status, 200);

  const std::string badName = "用户名格式不正确，必须为3-20个字符，仅包含字母、数字、下划线，且以字母开头";
  const std::string badPass = "密码格式不正确，必须为6-50个字符，且至少包含一个字母和一个数字";
  const std::string bodyErr = "请求体格式错误";
  const std::string required = "请求体格式错误: username/password field is required";
  // The name is checked before the password, so "ab" with "short" reports the name. The long name
  // has 21 characters, one past the limit, and "pw1" has a letter and a digit but is too short. A
  // body of null counts as an object with both fields missing. The last row shows that keys match
  // in any case and that text after the object is ignored.
  const struct {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {creds("ab", "passw0rd"), 400, errorJSON("INVALID_USERNAME", badName)},
      {creds("a23456789012345678901", "passw0rd"), 400, errorJSON("INVALID_USERNAME", badName)},
      {creds("1abc", "passw0rd"), 400, errorJSON("INVALID_USERNAME", badName)},
      {creds("a-bc", "passw0rd"), 400, errorJSON("INVALID_USERNAME", badName)},
      {creds("ab", "short"), 400, errorJSON("INVALID_USERNAME", badName)},
      {creds("Alice", "nodigits"), 400, errorJSON("INVALID_PASSWORD", badPass)},
      {creds("bob", "pw1"), 400, errorJSON("INVALID_PASSWORD", badPass)},
      {"", 400, errorJSON("INVALID_REQUEST_BODY", bodyErr)},
      {"[1,2]", 400, errorJSON("INVALID_REQUEST_BODY", bodyErr)},
      {R"({"username":5,"password":"passw0rd"})", 400, errorJSON("INVALID_REQUEST_BODY", bodyErr)},
      {R"({"username":"carol"})", 400, errorJSON("INVALID_REQUEST_BODY", required)},
      {"null", 400, errorJSON("INVALID_REQUEST_BODY", required)},
      {R"({"USERNAME":"dave","Password":"passw0rd"} trailing)", 200,
       R"({"success":true,"code":"20000","data":{"message":"注册成功"}})"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/auth/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
}

TEST_P(Rest, LoginAndProfile) {
  auto wrong = post("/api/auth/login", creds("nobody", "passw0rd"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, errorJSON("INVALID_CREDENTIALS", "用户名或密码错误"));

  post("/api/auth/register", creds("erin", "passw0rd"));
  // The stored password plus one character must fail, so the whole password counts.
  EXPECT_EQ(post("/api/auth/login", creds("erin", "passw0rd1")).status, 401);
  auto login = post("/api/auth/login", creds("erin", "passw0rd"));
  ASSERT_EQ(login.status, 200);
  static const std::regex shape(
      R"(\{"success":true,"code":"20000","data":\{"token":"[A-Za-z0-9_.-]+","expires_in":(\d+),"user":\{"id":"[0-9a-f-]{36}","username":"erin","created_at":"[0-9T:.-]+Z"\}\}\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(login.body, m, shape)) << login.body;
  // The remaining time depends on when within a second the answer is built, so two neighbouring
  // values are accepted.
  EXPECT_TRUE(m[1] == "86399" || m[1] == "86398") << m[1];

  const std::string token = field(login.body, "token");
  const std::string id = field(login.body, "id");
  auto viaHeader = get("/api/auth/me", bearer(token));
  // The query parameter must work like the header; both replies are compared whole.
  auto viaQuery = get("/api/auth/me?access_token=" + token);
  EXPECT_EQ(viaHeader.status, 200);
  EXPECT_EQ(viaHeader.body, viaQuery.body);
  EXPECT_NE(viaHeader.body.find(R"("id":")" + id + R"(","username":"erin","created_at":")"), std::string::npos);

  EXPECT_EQ(get("/api/auth/me").body, kUnauthorized);
  // One added character spoils the signature.
  EXPECT_EQ(get("/api/auth/me", bearer(token + "x")).status, 401);
  // Here the signature is good but the subject is not a UUID, which gives the same 401 as having
  // no token.
  EXPECT_EQ(get("/api/auth/me", bearer(tokenFor("not-a-uuid"))).body, kUnauthorized);
  // A well-formed id without an account passes the token check and fails only at the lookup, hence
  // 404 and not 401.
  auto ghost = get("/api/auth/me", bearer(tokenFor(quillmesh::base::newUUIDv4())));
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.body, errorJSON("USER_NOT_FOUND", "用户不存在"));
}

TEST_P(Rest, CreateAndValidateRooms) {
  auto none = post("/api/rooms/create", "");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, kUnauthorized);

  const auto acct = signUp("frank");
  auto created = post("/api/rooms/create", "", bearer(acct.token));
  ASSERT_EQ(created.status, 200);
  // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
  // string; the "re" delimiter prevents that. The fixed 4 and the [89ab] class accept only random
  // (version 4) UUIDs.
  static const std::regex shape(
      R"re(\{"success":true,"code":"20000","data":\{"room":\{"id":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","creator_id":"([^"]+)","status":"active","created_at":"([^"]+Z)"\}\}\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(created.body, m, shape)) << created.body;
  const std::string id = m[1], createdAt = m[3];
  EXPECT_EQ(m[2], acct.userID);
  EXPECT_NE(createRoom(acct.token), id);

  auto valid = get("/api/rooms/" + id + "/validate");
  EXPECT_EQ(valid.body, R"({"success":true,"code":"20000","data":{"valid":true,"room":{"id":")" + id +
                            R"(","creator_id":")" + acct.userID + R"(","status":"active","created_at":")" +
                            createdAt + R"("}}})");
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Each variant holds the id but is not the text that was stored. They pass the format check,
  // even the one with x and y in place of the braces, and the answer is a plain "valid":false
  // instead of an error.
  for (const auto& variant : {upper, "{" + id + "}", "urn:uuid:" + id, "x" + id + "y"}) {
    EXPECT_EQ(get("/api/rooms/" + variant + "/validate").body,
              R"({"success":true,"code":"20000","data":{"valid":false}})")
        << variant;
  }
  // "my" is taken as a room id here and fails the format check, so this is a 400, unlike the
  // variants above.
  auto my = get("/api/rooms/my/validate");
  EXPECT_EQ(my.status, 400);
  EXPECT_EQ(my.body, errorJSON("INVALID_ROOM_ID", "房间ID格式不正确"));

  // The instant shown at creation reads the same after a round trip through the file.
  auto listed = get("/api/rooms/my?limit=100", bearer(acct.token));
  EXPECT_NE(listed.body.find(R"("id":")" + id + R"(","creator_id":")" + acct.userID +
                             R"(","status":"active","created_at":")" + createdAt + "\""),
            std::string::npos)
      << listed.body;

  // The token passes, but its user does not exist, so the room cannot be created and the answer is
  // a 500.
  auto ghost = post("/api/rooms/create", "", bearer(tokenFor(quillmesh::base::newUUIDv4())));
  EXPECT_EQ(ghost.status, 500);
  EXPECT_EQ(ghost.body, errorJSON("INTERNAL_SERVER_ERROR", "创建房间失败"));
}

TEST_P(Rest, ListingPages) {
  const auto acct = signUp("grace");
  // Without rooms total_pages is 0, although page still reads 1.
  EXPECT_EQ(get("/api/rooms/my", bearer(acct.token)).body,
            R"({"success":true,"code":"20000","data":{"rooms":[],"pagination":{"page":1,"limit":10,"total":0,"total_pages":0}}})");
  EXPECT_EQ(get("/api/rooms/my").body, kUnauthorized);
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) ids.push_back(createRoom(acct.token));

  auto countRooms = [](const std::string& body) {
    std::size_t n = 0;
    // Each room in a listing has one "creator_id", so counting that key counts rooms.
    for (auto at = body.find("\"creator_id\""); at != std::string::npos; at = body.find("\"creator_id\"", at + 1)) ++n;
    return n;
  };
  auto page2 = get("/api/rooms/my?page=2&limit=10", bearer(acct.token));
  // Fifteen rooms at ten a page leave five for page 2. The newest come first, so ids[14] is on
  // page 1 and ids[0] on page 2.
  EXPECT_EQ(countRooms(page2.body), 5u);
  EXPECT_NE(page2.body.find(ids[0]), std::string::npos);  // the oldest rooms come last
  EXPECT_EQ(page2.body.find(ids[14]), std::string::npos);
  EXPECT_NE(page2.body.find(R"("pagination":{"page":2,"limit":10,"total":15,"total_pages":2})"), std::string::npos);
  // A page past the end is not an error: the list is empty and the totals stay.
  auto page3 = get("/api/rooms/my?page=3&limit=10", bearer(acct.token));
  EXPECT_NE(page3.body.find(R"({"rooms":[],"pagination":{"page":3,"limit":10,"total":15,"total_pages":2}})"),
            std::string::npos);

  // Unusable values fall back to page 1 and limit 10, while a limit of 1000 is cut to 100. "%2B2"
  // decodes to "+2" and is read as 2, but a bare plus decodes to a space and " 2" is refused. Of
  // two page values the first counts, even when empty. The 20-digit page does not fit in 64 bits.
  const struct {
    std::string query;
    std::string pagination;
  } cases[] = {
      {"page=abc&limit=xyz", R"({"page":1,"limit":10,)"},
      {"page=-3", R"({"page":1,"limit":10,)"},
      {"limit=0", R"({"page":1,"limit":10,)"},
      {"limit=100", R"({"page":1,"limit":100,)"},
      {"limit=1000", R"({"page":1,"limit":100,)"},
      {"page=%2B2&limit=10", R"({"page":2,"limit":10,)"},
      {"page=+2&limit=10", R"({"page":1,"limit":10,)"},
      {"page=&page=2", R"({"page":1,"limit":10,)"},
      {"page=99999999999999999999", R"({"page":1,"limit":10,)"},
  };
  for (const auto& c : cases) {
    auto r = get("/api/rooms/my?" + c.query, bearer(acct.token));
    EXPECT_NE(r.body.find("\"pagination\":" + c.pagination), std::string::npos) << c.query << " " << r.body;
  }
}

// Torn down while a sign-up's password hash still runs (no Stop, as when a
// Stop's grace has run out): the request's suspended state lets go of its
// place in the hashing line before the controllers that own the line go.
TEST_F(App, TornDownWithAPasswordHashInFlight) {
  const int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  const std::string body = R"({"username":"harriet","password":"passw0rd"})";
  // Sent over a bare socket because post() would wait for the answer, and the teardown has to
  // happen before there is one.
  ASSERT_TRUE(sendAll(fd, "POST /api/auth/register HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // Long enough for the request to reach its hash, which takes far longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Destroys the application while the hash is running; the test passes if this returns without a
  // crash or a hang. The client's socket stays open until afterwards, so a disconnect cannot end
  // the request first.
  app_.reset();
  ::close(fd);
}
