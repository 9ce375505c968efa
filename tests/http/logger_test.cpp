/*
 * Checks the access-log and recovery middlewares by the exact text they write. Both take a sink in
 * their configuration, so the output lands in strings, and the logger also takes a clock, which
 * makes latencies exact. Wall-clock stamps cannot be fixed this way, so they are replaced or
 * matched by pattern. The order of registration matters in the recovery tests: Recovery sits
 * outside Logger, so an exception passes through the logger before it is caught.
 */
#include "http/logger.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "support.hpp"

namespace quillmesh::http {
namespace {

using testing::makeRequest;
using testing::serveOnce;
using namespace std::chrono_literals;

// A clock that advances by `step` on every reading.
std::function<std::chrono::steady_clock::time_point()> steppingClock(std::chrono::nanoseconds step) {
  // Held by shared_ptr because std::function copies its target: all copies then advance the same
  // time.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  return [t, step] {
    const auto now = *t;
    *t += step;
    // Returns the time before the step, so two successive readings differ by exactly one step.
    // With a step of 850us a request is logged as taking 850µs, however long it really took.
    return now;
  };
}

struct LoggedEngine {
  // Comes before engine, whose logger appends to it.
  std::string out;
  Engine engine{EngineOptions{Mode::Test, {}}};

  explicit LoggedEngine(std::chrono::nanoseconds latency, bool colour = false) {
    engine.use(Logger(LoggerConfig{[this](std::string_view s) { out += s; }, colour, steppingClock(latency)}));
    engine.GET("/api/ws/:roomId", [](Context&) -> boost::asio::awaitable<void> { co_return; }, "ws");
    engine.GET("/fail-write", [](Context& c) -> boost::asio::awaitable<void> {
      // Recorded errors are printed below the access line, numbered from 01; they do not change
      // the status, which stays 200.
      c.recordError("write tcp: broken pipe");
      c.recordError("second");
      co_return;
    }, "fail");
  }
};

const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2})");

std::string withoutStamp(const std::string& line) { return std::regex_replace(line, kStamp, "<T>"); }

TEST(AccessLog, LineLayout) {
  struct Case {
    std::chrono::nanoseconds latency;
    Request req;
    std::string want;
  };
  // Latency is right-aligned in 13 columns and the address in 15. Above a minute the fraction is
  // dropped, so 5 min 300 ms prints as 5m0s, while 12500 ms keeps it as 12.5s. Masking goes by the
  // whole parameter name, so "tokenx" keeps its value.
  std::vector<Case> cases;
  // A long-lived connection: truncated to seconds above one minute; tokens masked.
  cases.push_back({5min + 300ms,
                   makeRequest("GET", "/api/ws/r1", "access_token=abc.def&token=x&keep=1&tokenx=2",
                               {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}),
                   "[QUILLMESH] <T> | 200 |          5m0s |     203.0.113.7 | GET      "
                   "\"/api/ws/r1?access_token=*&token=*&keep=1&tokenx=2\"\n"});
  // "µs" is two bytes but one column.
  cases.push_back({850us, makeRequest("POST", "/nowhere"),
                   "[QUILLMESH] <T> | 404 |         850µs |        10.0.0.2 | POST     \"/nowhere\"\n"});
  // The path is quoted, so its quote mark and newline appear escaped and the entry stays on one
  // line.
  cases.push_back({1234567ns, makeRequest("DELETE", "/a\"b\n"),
                   "[QUILLMESH] <T> | 404 |    1.234567ms |        10.0.0.2 | DELETE   \"/a\\\"b\\n\"\n"});
  cases.push_back({12500ms, makeRequest("GET", "/fail-write"),
                   "[QUILLMESH] <T> | 200 |         12.5s |        10.0.0.2 | GET      \"/fail-write\"\n"
                   "Error #01: write tcp: broken pipe\nError #02: second\n"});
  for (auto& tc : cases) {
    // A new engine per case, since the step of the clock is fixed when the logger is created.
    LoggedEngine le(tc.latency);
    serveOnce(le.engine, tc.req, [](Context&) {});
    EXPECT_EQ(withoutStamp(le.out), tc.want);
  }
}

TEST(AccessLog, TakenOverConnectionIsLoggedWhenItsSessionEnds) {
  std::string out;
  std::shared_ptr<Finisher> session;
  Engine engine{EngineOptions{Mode::Test, {}}};
  engine.use(Logger(LoggerConfig{[&](std::string_view s) { out += s; }, false, steppingClock(5min)}));
  engine.GET("/api/ws/:roomId", [&](Context& c) -> boost::asio::awaitable<void> {
    // Holding this handle postpones the log line beyond the end of the handler. That is why out is
    // still empty after serveOnce and is filled once session is reset.
    session = c.deferFinish();  // as a WebSocket handler does when it hands the connection on
    co_return;
  }, "ws");
  serveOnce(engine, makeRequest("GET", "/api/ws/r1", "access_token=secret"), [](Context&) {});
  EXPECT_EQ(out, "");
  session.reset();
  EXPECT_EQ(withoutStamp(out),
            "[QUILLMESH] <T> | 200 |          5m0s |        10.0.0.2 | GET      \"/api/ws/r1?access_token=*\"\n");
}

// Only the status and the method are coloured. The path /x is not registered, hence the 404. A
// method without a colour of its own, such as BREW, gets the plain reset sequence in that place,
// so the layout stays the same.
TEST(AccessLog, ColoursOnlyWhenAsked) {
  LoggedEngine coloured(1ms, true);
  serveOnce(coloured.engine, makeRequest("GET", "/x"), [](Context&) {});
  EXPECT_EQ(withoutStamp(coloured.out),
            "[QUILLMESH] <T> |\x1b[90;43m 404 \x1b[0m|           1ms |        10.0.0.2 |\x1b[97;44m GET     \x1b[0m "
            "\"/x\"\n");

  LoggedEngine other(1ms, true);
  serveOnce(other.engine, makeRequest("BREW", "/x"), [](Context&) {});
  EXPECT_NE(other.out.find("|\x1b[0m BREW    \x1b[0m "), std::string::npos) << other.out;
}

TEST(AccessLog, ClientAddress) {
  struct Case {
    const char* peer;
    std::vector<Header> headers;
    const char* want;
  };
  const Case cases[] = {
      {"10.0.0.2", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {"10.0.0.2", {{"X-Forwarded-For", " 2001:db8::1 ,10.0.0.1"}}, "2001:db8::1"},
      // One entry that is not an IP spoils the header; X-Real-IP is next.
      {"10.0.0.2", {{"X-Forwarded-For", "203.0.113.7, proxy"}, {"X-Real-IP", "198.51.100.4"}}, "198.51.100.4"},
      {"10.0.0.2", {{"X-Forwarded-For", "unknown"}, {"X-Real-IP", "nope"}}, "10.0.0.2"},
      {"10.0.0.2", {{"X-Forwarded-For", ""}, {"X-Real-IP", "198.51.100.4, 10.1.1.1"}}, "198.51.100.4"},
      {"10.0.0.2", {{"X-Forwarded-For", "010.0.0.1"}}, "10.0.0.2"},
      {"::1", {}, "::1"},
      {"", {{"X-Forwarded-For", "203.0.113.7"}}, ""},  // peer without an IP
  };
  for (const auto& tc : cases) {
    Request r = makeRequest("GET", "/", "", tc.headers);
    // Replaces the peer address that makeRequest filled in, so each row starts from its own.
    r.peerIP = tc.peer;
    EXPECT_EQ(clientIP(r), tc.want) << tc.peer;
  }
}

// --- recovery ---------------------------------------------------------------

struct RecoveredEngine {
  std::string err, out;
  Engine engine;

  explicit RecoveredEngine(Mode mode) : engine(EngineOptions{mode, [](std::string_view) {}}) {
    // Registered first so that it encloses the logger and the handlers: an exception thrown in a
    // handler unwinds through the logger to here.
    engine.use(Recovery(RecoveryConfig{[this](std::string_view s) { err += s; }, mode}));
    engine.use(Logger(LoggerConfig{[this](std::string_view s) { out += s; }, false, {}}));
    engine.GET("/boom", [](Context&) -> boost::asio::awaitable<void> {
      // The co_return behind the throw is never reached, but it makes the lambda a coroutine.
      // Without it the lambda would be a plain function that throws when called, before there is
      // anything to await.
      throw std::runtime_error("secure random source failed");
      co_return;
    }, "boom");
    engine.GET("/late", [](Context& c) -> boost::asio::awaitable<void> {
      // The answer is complete before the throw, so Recovery finds a response it must leave alone.
      c.write(200, "text/plain", "partial");
      throw std::runtime_error("late");
      co_return;
    }, "late");
    engine.GET("/gone", [](Context&) -> boost::asio::awaitable<void> {
      throw boost::system::system_error(boost::asio::error::broken_pipe, "write");
      co_return;
    }, "gone");
  }
};

// Puts a token in the query and another credential in the Authorization header, so a dump that
// failed to mask either would show it.
Request failingRequest(const char* path) {
  Request r = makeRequest("GET", path, "token=abc&x=1",
                          {{"Host", "example.test"}, {"Authorization", "Bearer secret"}, {"Accept", "*/*"}});
  return r;
}

TEST(Recovery, AnswersEmpty500AndWritesTheBlock) {
  RecoveredEngine re(Mode::Debug);
  serveOnce(re.engine, failingRequest("/boom"), [](Context& c) {
    EXPECT_EQ(c.status(), 500);
    EXPECT_TRUE(c.written());
    EXPECT_EQ(c.response().body, "");
    EXPECT_TRUE(c.aborted());
  });
  // The exception skips the part of the logger that runs after the handler.
  EXPECT_EQ(re.out, "") << "a failed request gets no access-log line";
  const std::regex head(
      "^\n\n\x1b\\[31m\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[Recovery\\] \\d{4}/\\d{2}/\\d{2} - "
      "\\d{2}:\\d{2}:\\d{2} panic recovered:\n");
  EXPECT_TRUE(std::regex_search(re.err, head)) << re.err;
  // The dump is laid out like the request on the wire, with CRLF line ends and an empty line. The
  // values of token and Authorization become "*", while the other fields are kept.
  const std::string dump =
      "GET /boom?token=*&x=1 HTTP/1.1\r\nHost: example.test\r\nAuthorization: *\r\nAccept: */*\r\n\r\n";
  EXPECT_NE(re.err.find(" panic recovered:\n" + dump + "\nsecure random source failed\n"), std::string::npos) << re.err;
  EXPECT_EQ(re.err.find("secret"), std::string::npos);
  // The block ends with the colour reset, ESC [ 0 m, and a newline: 5 bytes.
  EXPECT_EQ(re.err.substr(re.err.size() - 5), "\x1b[0m\n");
}

TEST(Recovery, ReleaseModeLeavesTheRequestOut) {
  RecoveredEngine re(Mode::Release);
  serveOnce(re.engine, failingRequest("/boom"), [](Context& c) { EXPECT_EQ(c.status(), 500); });
  // The failure text follows the heading directly, with no request dump between them.
  EXPECT_NE(re.err.find(" panic recovered:\nsecure random source failed\n"), std::string::npos) << re.err;
  EXPECT_EQ(re.err.find("Authorization"), std::string::npos);
}

// Status and body stay as the handler wrote them, but the failure is still reported in the error
// output.
TEST(Recovery, AnswerAlreadyGivenStays) {
  RecoveredEngine re(Mode::Test);
  serveOnce(re.engine, failingRequest("/late"), [](Context& c) {
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(c.response().body, "partial");
  });
  EXPECT_NE(re.err.find("late"), std::string::npos);
}

// A broken pipe means nobody is left to read an answer, so none is written. The 200 is just the
// status a Context has before anything sets it; the failure is kept in errors() instead, and the
// chain is aborted.
TEST(Recovery, ClientGoneRecordsErrorWithoutAnswer) {
  RecoveredEngine re(Mode::Debug);
  serveOnce(re.engine, failingRequest("/gone"), [](Context& c) {
    EXPECT_FALSE(c.written());
    EXPECT_EQ(c.status(), 200);
    ASSERT_EQ(c.errors().size(), 1u);
    EXPECT_NE(c.errors()[0].find("Broken pipe"), std::string::npos);
    EXPECT_TRUE(c.aborted());
  });
  // No "[Recovery]" heading and no stack: the failure, then the request dump.
  const std::regex block(
      "^\n\n\x1b\\[31m\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} write: Broken pipe[^\n]*\n"
      "GET /gone\\?token=\\*&x=1 HTTP/1.1\r\nHost: example.test\r\nAuthorization: \\*\r\nAccept: \\*/\\*\r\n\r\n"
      "\x1b\\[0m\n$");
  // The pattern covers the block from its leading newlines to the closing colour reset, so any
  // added heading or stack lines would break the match.
  EXPECT_TRUE(std::regex_search(re.err, block)) << re.err;
}

}  // namespace
}  // namespace quillmesh::http
