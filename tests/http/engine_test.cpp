/*
 * Checks how the engine picks a handler chain for a request and what it answers when no route
 * matches: a plain 404 or a trailing-slash redirect. Each request goes through serveOnce, whose
 * callback inspects the finished Context, while strings and trails captured by the handlers show
 * what ran and what was printed. Registration order matters throughout, because a route takes the
 * middleware known at the moment it is added. The last tests cover the mode names and the mode set
 * in the shipped service unit.
 */
#include "http/engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "support.hpp"

namespace quillmesh::http {
namespace {

using testing::makeRequest;
using testing::serveOnce;

// An engine with the service's route table. Each handler answers with its own
// name and the roomId parameter; `trail` records which handlers ran.
struct RoutedEngine {
  // Declared before engine because the engine's sink appends to it, and lines already arrive while
  // the constructor registers routes.
  std::string debug;
  std::vector<std::string> trail;
  Engine engine{EngineOptions{Mode::Debug, [this](std::string_view s) { debug += s; }}};

  // The body is the name, a colon and roomId, so one comparison checks both the chosen route and
  // the captured parameter. Routes without that parameter leave nothing after the colon, as in
  // "Login:".
  Handler named(std::string name) {
    return [this, name](Context& c) -> boost::asio::awaitable<void> {
      trail.push_back(name);
      c.write(200, "text/plain", name + ":" + std::string(c.param("roomId")));
      co_return;
    };
  }
  // Records its name before passing control on with c.next(), so the trail lists the chain from
  // the outside in.
  Handler middleware(std::string name) {
    return [this, name](Context& c) -> boost::asio::awaitable<void> {
      trail.push_back(name);
      co_await c.next();
    };
  }

  // The three middlewares come before the groups and routes, so each route's chain holds 3 + 1 = 4
  // handlers, the number the debug listing test expects.
  RoutedEngine() {
    engine.use(middleware("recovery"));
    engine.use(middleware("logger"));
    engine.use(middleware("trust"));
    auto api = engine.group("/api");
    auto auth = api.group("/auth");
    auth.POST("/register", named("Register"), "Register");
    auth.POST("/login", named("Login"), "Login");
    auth.GET("/me", named("GetCurrentUser"), "GetCurrentUser");
    auto rooms = api.group("/rooms");
    rooms.POST("/create", named("CreateRoom"), "CreateRoom");
    rooms.GET("/:roomId/validate", named("ValidateRoom"), "ValidateRoom");
    // A static segment beside the parameter :roomId: "/my" must win for the exact path, while
    // "/my/validate" still has to reach ValidateRoom.
    rooms.GET("/my", named("ListMyRooms"), "ListMyRooms");
    engine.group("/api/ws").GET("/:roomId", named("HandleWS"), "HandleWS");
    engine.GET("/health", named("health"), "health");
    engine.GET("/ping", named("ping"), "ping");
  }
};

TEST(EngineRouting, DispatchesByMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/rooms/my", 200, "ListMyRooms:"},
      // The static "my" branch has no "validate" below it: fall back to the parameter.
      {"GET", "/api/rooms/my/validate", 200, "ValidateRoom:my"},
      {"GET", "/api/rooms/0f8e-x/validate", 200, "ValidateRoom:0f8e-x"},
      {"GET", "/api/ws/a b%", 200, "HandleWS:a b%"},
      {"POST", "/api/auth/login", 200, "Login:"},
      {"GET", "/ping", 200, "ping:"},
      // Wrong method, unknown method, unregistered paths: 404, never 405.
      {"GET", "/api/auth/login", 404, "404 page not found"},
      {"PUT", "/api/rooms/create", 404, "404 page not found"},
      {"HEAD", "/health", 404, "404 page not found"},
      {"OPTIONS", "/api/auth/login", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
      // A parameter never matches an empty segment, and "//" is not collapsed.
      {"GET", "/api/rooms//validate", 404, "404 page not found"},
      {"GET", "/api//rooms/my", 404, "404 page not found"},
      {"GET", "/api/rooms/a/b/validate", 404, "404 page not found"},
  };
  RoutedEngine r;
  // One engine serves all the cases in turn, so this also shows that a lookup leaves nothing
  // behind that changes the next one. The trail keeps growing and is not checked here.
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    serveOnce(r.engine, makeRequest(tc.method, tc.path), [&](Context& c) {
      EXPECT_EQ(c.status(), tc.status);
      EXPECT_EQ(c.response().body, tc.body);
      EXPECT_TRUE(c.written());
    });
  }
}

TEST(EngineRouting, NotFoundRunsGlobalChainAndIsPlainText) {
  RoutedEngine r;
  serveOnce(r.engine, makeRequest("GET", "/nowhere"), [&](Context& c) {
    EXPECT_EQ(r.trail, (std::vector<std::string>{"recovery", "logger", "trust"}));
    EXPECT_EQ(c.status(), 404);
    ASSERT_NE(c.responseHeader("Content-Type"), nullptr);
    EXPECT_EQ(*c.responseHeader("Content-Type"), "text/plain");
    // 18 is the length of "404 page not found", with no newline at the end.
    EXPECT_EQ(c.response().body.size(), 18u);
  });
}

// The 404 text is only a fallback. A middleware that wrote an answer keeps its status and body,
// and one that only set a status, here 403, keeps that status with an empty body and still counts
// as answered.
TEST(EngineRouting, NotFoundKeepsWhatMiddlewareAnswered) {
  Engine e{EngineOptions{Mode::Test, {}}};
  e.use([](Context& c) -> boost::asio::awaitable<void> {
    if (c.request().header("X-Answer")) {
      c.write(401, "application/json; charset=utf-8", "{}");
    } else if (c.request().header("X-Status")) {
      c.setStatus(403);
    }
    co_return;
  });
  serveOnce(e, makeRequest("GET", "/x", "", {{"X-Answer", "1"}}), [](Context& c) {
    EXPECT_EQ(c.status(), 401);
    EXPECT_EQ(c.response().body, "{}");
  });
  serveOnce(e, makeRequest("GET", "/x", "", {{"X-Status", "1"}}), [](Context& c) {
    EXPECT_EQ(c.status(), 403);
    EXPECT_EQ(c.response().body, "");
    EXPECT_TRUE(c.written());
  });
}

// Shows that a chain is copied, not looked up later: B is added after /early and after the group
// was created, so neither of them runs it, while /late and the 404 do.
TEST(EngineRouting, ChainIsFixedWhenTheRouteIsRegistered) {
  std::vector<std::string> trail;
  auto mw = [&trail](std::string name) -> Handler {
    return [&trail, name](Context& c) -> boost::asio::awaitable<void> {
      trail.push_back(name);
      co_await c.next();
    };
  };
  auto leaf = [&trail](Context&) -> boost::asio::awaitable<void> {
    trail.push_back("leaf");
    co_return;
  };
  Engine e{EngineOptions{Mode::Test, {}}};
  e.use(mw("A"));
  auto g = e.group("/g");
  e.GET("/early", leaf, "leaf");
  e.use(mw("B"));
  e.GET("/late", leaf, "leaf");
  // Added to the group's own copy [A], which gives [A, G] for /g/x and leaves the engine's global
  // chain alone.
  g.use(mw("G"));
  g.GET("/x", leaf, "leaf");

  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/early", {"A", "leaf"}},
      {"/late", {"A", "B", "leaf"}},
      {"/g/x", {"A", "G", "leaf"}},  // the group took the chain of its creation
      {"/none", {"A", "B"}},         // 404 runs the global chain as it is now
  };
  for (const auto& [path, want] : cases) {
    // All requests share one trail, so it is emptied before each of them.
    trail.clear();
    serveOnce(e, makeRequest("GET", path), [](Context&) {});
    EXPECT_EQ(trail, want) << path;
  }
  const auto routes = e.routes();
  // Three routes in the order they were registered; the 404 path adds none. Entry 1 is /late,
  // whose count of 3 is A, B and the leaf itself.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[1].handlers, 3u);
  EXPECT_EQ(routes[2].path, "/g/x");
}

// After abort() the route's handler must not run, though the middleware may still write its own
// answer.
TEST(EngineRouting, AbortStopsTheChain) {
  bool reached = false;
  Engine e{EngineOptions{Mode::Test, {}}};
  e.use([](Context& c) -> boost::asio::awaitable<void> {
    c.abort();
    c.write(401, "text/plain", "no");
    co_return;
  });
  e.GET("/x", [&](Context&) -> boost::asio::awaitable<void> {
    reached = true;
    co_return;
  }, "x");
  serveOnce(e, makeRequest("GET", "/x"), [](Context& c) { EXPECT_EQ(c.status(), 401); });
  EXPECT_FALSE(reached);
}

// A path can be registered once per method, and a parameter in one position must keep one name:
// ":id" clashes with ":roomId" even though the longer path is new.
TEST(EngineRouting, RejectsConflictingRegistrations) {
  Engine e{EngineOptions{Mode::Test, {}}};
  auto h = [](Context&) -> boost::asio::awaitable<void> { co_return; };
  e.GET("/rooms/:roomId", h, "h");
  EXPECT_THROW(e.GET("/rooms/:roomId", h, "h"), std::invalid_argument);
  EXPECT_THROW(e.GET("/rooms/:id/x", h, "h"), std::invalid_argument);
  EXPECT_NO_THROW(e.POST("/rooms/:roomId", h, "h"));  // other method, other tree
}

// A path that matches a route once its last slash is removed is redirected there. GET gets 301
// with a small HTML body, POST gets 307, which tells the client to repeat the same method and
// body, and has no HTML. In the table a null contentType means the header must be absent, while a
// null location or body means it is not checked.
TEST(EngineRedirect, TrailingSlashAnswers) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    std::vector<Header> headers;
    int status;
    const char* location;
    const char* contentType;  // nullptr: none
    const char* body;
  };
  // In the query case "&" stays as it is in the Location header but becomes "&amp;" in the HTML
  // link. For the prefix "/proxy/../gw//x_y<", cleaning gives "/gw/x_y<", and dropping "_" and "<"
  // leaves "/gw/xy", which is put before "/health".
  const Case cases[] = {
      {"GET", "/health/", "", {}, 301, "/health", "text/html; charset=utf-8",
       "<a href=\"/health\">Moved Permanently</a>.\n\n"},
      {"POST", "/api/auth/login/", "", {}, 307, "/api/auth/login", nullptr, ""},
      {"GET", "/api/ws/abc/", "access_token=t.k&x=1", {}, 301, "/api/ws/abc?access_token=t.k&x=1",
       "text/html; charset=utf-8", "<a href=\"/api/ws/abc?access_token=t.k&amp;x=1\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/rooms/x/validate/", "", {}, 301, "/api/rooms/x/validate", "text/html; charset=utf-8", nullptr},
      // The forwarded prefix is cleaned and stripped of unsafe characters.
      {"GET", "/health/", "", {{"X-Forwarded-Prefix", "/proxy/../gw//x_y<"}}, 301, "/gw/xy/health",
       "text/html; charset=utf-8", nullptr},
      {"GET", "/health/", "", {{"X-Forwarded-Prefix", ""}}, 301, "/health", "text/html; charset=utf-8", nullptr},
      {"GET", "/health/", "", {{"X-Forwarded-Prefix", "./"}}, 301, "/health", "text/html; charset=utf-8", nullptr},
      // Decoded bytes are escaped again: no raw CR LF or non-ASCII in a header.
      {"GET", "/api/ws/a b\r\nX: y/", "", {}, 301, "/api/ws/a%20b%0D%0AX:%20y", "text/html; charset=utf-8", nullptr},
      {"GET", "/api/ws/\xC3\xA9/", "", {}, 301, "/api/ws/%C3%A9", "text/html; charset=utf-8", nullptr},
      // "/" itself and CONNECT never redirect.
      {"GET", "/", "", {}, 404, nullptr, "text/plain", "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    // A new engine for each case, so an empty trail proves that this very request ran no
    // middleware.
    RoutedEngine r;
    serveOnce(r.engine, makeRequest(tc.method, tc.path, tc.query, tc.headers), [&](Context& c) {
      EXPECT_EQ(c.status(), tc.status);
      const std::string* loc = c.responseHeader("Location");
      if (tc.location) {
        ASSERT_NE(loc, nullptr);
        EXPECT_EQ(*loc, tc.location);
        EXPECT_TRUE(r.trail.empty()) << "no middleware runs for a redirect";
      }
      const std::string* ct = c.responseHeader("Content-Type");
      if (tc.contentType) {
        ASSERT_NE(ct, nullptr);
        EXPECT_EQ(*ct, tc.contentType);
      } else {
        EXPECT_EQ(ct, nullptr);
      }
      if (tc.body) {
        EXPECT_EQ(c.response().body, tc.body);
      }
    });
  }
}

// Follows the debug output through three stages, clearing it in between: the lines from
// construction, the line for a redirect, and the warning for a status set too late.
TEST(EngineDebug, ListsRoutesRedirectsAndLateStatus) {
  RoutedEngine r;
  // Finding the text at position 0 means the warning is the very first output, ahead of the route
  // lines.
  EXPECT_EQ(r.debug.rfind("[QUILLMESH-debug] [WARNING] Running in \"debug\" mode.", 0), 0u) << r.debug;
  EXPECT_NE(r.debug.find("export QUILLMESH_MODE=release"), std::string::npos);
  // The method is padded to 6 columns and the path to 25, each followed by a space.
  // "/api/rooms/:roomId/validate" has 27 characters, so it overruns its column and only the single
  // space remains.
  EXPECT_NE(r.debug.find("\n[QUILLMESH-debug] GET    /health                   --> health (4 handlers)\n"),
            std::string::npos)
      << r.debug;
  EXPECT_NE(r.debug.find("\n[QUILLMESH-debug] GET    /api/rooms/:roomId/validate --> ValidateRoom (4 handlers)\n"),
            std::string::npos);
  EXPECT_NE(r.debug.find("\n[QUILLMESH-debug] POST   /api/auth/register        --> Register (4 handlers)\n"),
            std::string::npos);

  r.debug.clear();
  serveOnce(r.engine, makeRequest("GET", "/api/ws/abc/", "access_token=secret&x=1"), [](Context&) {});
  // The token is masked in the printed target only; the Location header sent to the client carries
  // it in full, as the redirect table shows.
  EXPECT_EQ(r.debug,
            "[QUILLMESH-debug] redirecting request 301: \"/api/ws/abc\" --> /api/ws/abc?access_token=*&x=1\n");

  // The decoded path is the client's choice of bytes: it is quoted, so it can
  // neither start a forged line nor reach the terminal as an escape.
  struct Hostile {
    const char* path;
    const char* query;
    const char* line;
  };
  // A newline in the path is printed as the two characters \n and the escape byte as \x1b. Valid
  // UTF-8 such as C3 A9 stays readable, but the lone byte 9B is written as \x9b. In the redirect
  // target the same bytes are percent-encoded, and so are the raw bytes of the query.
  const Hostile hostile[] = {
      {"/api/ws/x\n[QUILLMESH] forged | 200 |/", "",
       "redirecting request 301: \"/api/ws/x\\n[QUILLMESH] forged | 200 |\" --> "
       "/api/ws/x%0A%5BQUILLMESH%5D%20forged%20%7C%20200%20%7C"},
      {"/api/ws/\x1b[2J\r/", "", "redirecting request 301: \"/api/ws/\\x1b[2J\\r\" --> /api/ws/%1B%5B2J%0D"},
      {"/api/ws/\xC3\xA9\x9b/", "x=\xC2\x9b", "redirecting request 301: \"/api/ws/\xC3\xA9\\x9b\" --> /api/ws/%C3%A9%9B?x=%C2%9B"},
  };
  for (const auto& h : hostile) {
    r.debug.clear();
    serveOnce(r.engine, makeRequest("GET", h.path, h.query), [](Context&) {});
    EXPECT_EQ(r.debug, std::string("[QUILLMESH-debug] ") + h.line + "\n");
  }

  r.debug.clear();
  r.engine.GET("/late", [](Context& c) -> boost::asio::awaitable<void> {
    c.write(200, "text/plain", "ok");
    // The answer is already written, so 500 is not applied: the status stays 200 and only the
    // warning records the attempt.
    c.setStatus(500);
    co_return;
  }, "late");
  // Registering /late has just printed a route line, which must go before the exact comparison
  // below.
  r.debug.clear();
  serveOnce(r.engine, makeRequest("GET", "/late"), [](Context& c) { EXPECT_EQ(c.status(), 200); });
  EXPECT_EQ(r.debug,
            "[QUILLMESH-debug] [WARNING] Headers were already written. Wanted to override status code 200 with 500\n");
}

// Both a registration and a redirect happen here, the two events that print lines in debug mode,
// so the empty output is meaningful.
TEST(EngineDebug, ReleaseModeIsSilent) {
  std::string out;
  Engine e{EngineOptions{Mode::Release, [&](std::string_view s) { out += s; }}};
  e.GET("/x", [](Context&) -> boost::asio::awaitable<void> { co_return; }, "x");
  serveOnce(e, makeRequest("GET", "/x/"), [](Context& c) { EXPECT_EQ(c.status(), 301); });
  EXPECT_EQ(out, "");
}

TEST(EngineMode, ParsesTheThreeModes) {
  EXPECT_EQ(parseMode("").value(), Mode::Debug);
  EXPECT_EQ(parseMode("debug").value(), Mode::Debug);
  EXPECT_EQ(parseMode("release").value(), Mode::Release);
  EXPECT_EQ(parseMode("test").value(), Mode::Test);
  // Mode names are case-sensitive, and the error repeats the refused text along with the accepted
  // names.
  const auto bad = parseMode("Release");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "quillmesh mode unknown: Release (available mode: debug release test)");
}

// The shipped unit must not run in debug mode: debug lines go to standard
// output, which the journal keeps, and they carry request paths.
TEST(EngineMode, ShippedServiceRunsInReleaseMode) {
  // Reads the unit from the source tree through a path fixed at build time, so the tree has to be
  // present when the test runs.
  std::ifstream unit(QUILLMESH_SOURCE_DIR "/deploy/quillmesh.service");
  ASSERT_TRUE(unit.is_open());
  std::optional<std::string> mode;
  for (std::string line; std::getline(unit, line);) {
    constexpr std::string_view key = "Environment=QUILLMESH_MODE=";
    // A later match overwrites an earlier one, as systemd does when a variable is assigned twice.
    // Only a line beginning with exactly this text counts; an indented or quoted assignment would
    // leave mode unset and fail the test.
    if (line.starts_with(key)) mode = line.substr(key.size());
  }
  ASSERT_TRUE(mode) << "QUILLMESH_MODE is not set";
  const auto parsed = parseMode(*mode);
  ASSERT_TRUE(parsed.has_value()) << *mode;
  EXPECT_EQ(*parsed, Mode::Release);
}

}  // namespace
}  // namespace quillmesh::http
