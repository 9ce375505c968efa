// The metrics listener of a running application: known traffic in, one
// scrape out, checked series by series and by promtool.
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "app_fixture.hpp"
#include "base/cidr.hpp"
#include "base/uuid.hpp"
#include "support/ws_frames.hpp"

using namespace testapp;

namespace {

// A WebSocket client just big enough for joins, relays and pings.
class Ws {
 public:
  // close() resets fd_ to -1, so a test may hang up early and the destructor then does nothing.
  ~Ws() { close(); }
  bool open(unsigned short port, const std::string& room, const std::string& token) {
    fd_ = connectTo(port);
    if (fd_ < 0) return false;
    sendAll(fd_, "GET /api/ws/" + room + "?access_token=" + token +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    // The head can arrive in pieces, so reading goes on until its blank line; a timeout or a
    // closed connection before that makes open() fail.
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return false;
    const bool upgraded = buf_.rfind("HTTP/1.1 101 ", 0) == 0;
    // Cut the head only: one read may also have brought the start of the first frame, and
    // message() continues from what is left in buf_.
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    return upgraded;
  }
  // 0x81 is the final-fragment bit plus the text opcode, so each call sends one whole message.
  void text(std::string_view s) { sendAll(fd_, testsupport::clientFrame(0x81, s)); }
  // The next text message; "" when none came within a few seconds.
  std::string message() {
    // Takes one frame from the front of buf_ and reads more only when the frame there is
    // incomplete. Frames that arrived together are therefore returned one per call, in order.
    for (;;) {
      // Unmasked frames from the server, shorter than 64 KiB.
      const auto* p = reinterpret_cast<const unsigned char*>(buf_.data());
      // The low seven bits of the second byte are the length, or 126 when the next two bytes hold
      // it, high byte first. The bytes 81 7E 01 2C give n = 300 and head = 4, so 304 bytes must be
      // buffered before the payload is cut out.
      std::size_t n = buf_.size() >= 2 ? p[1] & 0x7F : 0, head = 2;
      if (n == 126) {
        // npos marks a length that has not fully arrived.
        n = buf_.size() >= 4 ? (p[2] << 8) | p[3] : std::string::npos;
        head = 4;
      }
      // npos has to be ruled out before the sum: npos + 4 wraps round to 3, and three buffered
      // bytes would pass for a whole frame.
      if (buf_.size() >= 2 && n != std::string::npos && buf_.size() >= head + n) {
        std::string payload = buf_.substr(head, n);
        buf_.erase(0, head + n);
        return payload;
      }
      if (!fill()) return {};
    }
  }
  // Everything sent before has been acted on once the pong is back.
  bool sync() {
    // Messages that come before the pong are thrown away, so read the ones a test wants first.
    // Each call also adds one to the count of received pings.
    text(R"({"type":"ping","data":{"timestamp":1}})");
    for (std::string m = message(); !m.empty(); m = message())
      if (m.find("\"pong\"") != std::string::npos) return true;
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Appends whatever one read brings, which may be part of a frame or several. The five seconds
  // apply to each read, not to a whole message; a timeout, an error and the peer's close all
  // return false.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char tmp[8192];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// The value of one series ("name" or "name{labels}") in a scrape; nullopt
// when it is not there.
std::optional<double> sample(const std::string& text, const std::string& series) {
  // The newline and the space pin the whole series name: a longer name with the same beginning
  // does not match, nor does a "# HELP" or "# TYPE" line that mentions it. The text must therefore
  // begin with a newline, which scrape() adds.
  const std::string needle = "\n" + series + " ";
  const auto at = text.find(needle);
  if (at == std::string::npos) return std::nullopt;
  // stod stops at the end of the line, so the rest of the scrape can stay attached.
  return std::stod(text.substr(at + needle.size()));
}

// The path of promtool, or "" when it is not installed.
std::string promtool() {
  FILE* p = ::popen("command -v promtool 2>/dev/null", "r");
  if (!p) return {};
  char buf[512] = {};
  // The shell prints nothing when the tool is missing, so fgets fails and the path stays empty.
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  std::string path = got ? buf : "";
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

class Metrics : public App {
 protected:
  // Port 0 lets the system choose a free port; the tests ask MetricsPort() which one it was.
  void configure(quillmesh::app::AppConfig& cfg) override { cfg.MetricsAddr = "127.0.0.1:0"; }
  std::string scrape() {
    auto r = request(app_->MetricsPort(), "GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    return "\n" + r.body;  // so that the first series also follows a newline
  }
};

}  // namespace

TEST_F(Metrics, KnownTrafficMovesTheCountersByExactlyThatMuch) {
  const std::string before = scrape();
  auto delta = [&](const std::string& after, const std::string& series) {
    // A series missing from the first scrape counts as 0, since a label may first appear with the
    // traffic. One missing from the later scrape gives about -1e9, so even an expected 0 fails
    // unless the series is really there.
    return sample(after, series).value_or(-1e9) - sample(before, series).value_or(0);
  };

  const auto alice = signUp("alice");  // a sign-up and a sign-in
  const auto bob = signUp("bob");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(post("/api/auth/login", R"({"username":"alice","password":"wrong0ne"})").status, 401);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/health").status, 200);
  // Two room ids, one route pattern.
  EXPECT_EQ(get("/api/rooms/" + quillmesh::base::newUUIDv4() + "/validate").status, 200);
  EXPECT_EQ(get("/api/rooms/" + quillmesh::base::newUUIDv4() + "/validate").status, 200);
  // This request and the one for /metrics below match no route on this listener; together they are
  // the 2 expected under "unmatched".
  EXPECT_EQ(get("/no/such/route").status, 404);
  EXPECT_EQ(get("/api/ice-servers").status, 401);
  EXPECT_EQ(get("/metrics").status, 404);  // not served on the public listener
  const std::string room = createRoom(alice.token);

  Ws a, b;
  ASSERT_TRUE(a.open(port_, room, alice.token));
  ASSERT_TRUE(b.open(port_, room, bob.token));
  // The joins are taken in turn, each confirmed by a message before the next step. Bob must be in
  // the room before the offer is sent, and his own join message must be read first so that his
  // next one is the offer.
  a.text(R"({"type":"join"})");
  a.message();
  b.text(R"({"type":"join"})");
  a.message();
  b.message();
  a.text(R"({"type":"offer","target_id":")" + bob.userID + R"(","data":{"sdp":{"type":"offer","sdp":"v=0"}}})");
  EXPECT_NE(b.message().find("\"offer\""), std::string::npos);
  // A fresh id that belongs to nobody: the answer counts as received but not as relayed.
  a.text(R"({"type":"answer","target_id":")" + quillmesh::base::newUUIDv4() + R"(","data":{"sdp":{"type":"answer","sdp":"v=0"}}})");
  a.text(R"({"type":"wave"})");
  a.text("not json");
  // The last three messages bring no reply that the test reads, so without this the scrape could
  // run before they are counted.
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());

  std::string now = scrape();
  // One sign-in from each signUp(); the two wrong passwords count under bad_credentials instead.
  EXPECT_EQ(delta(now, R"(quillmesh_logins_total{result="ok"})"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_logins_total{result="bad_credentials"})"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_logins_total{result="throttled"})"), 0);
  EXPECT_EQ(delta(now, R"(quillmesh_http_requests_total{route="/api/auth/login",status="2xx"})"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_http_requests_total{route="/api/auth/login",status="4xx"})"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_http_requests_total{route="/api/auth/register",status="2xx"})"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_http_requests_total{route="/health",status="2xx"})"), 3);
  EXPECT_EQ(delta(now, R"(quillmesh_http_request_duration_seconds_count{route="/health"})"), 3);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count whatever the
  // requests took.
  EXPECT_EQ(delta(now, R"(quillmesh_http_request_duration_seconds_bucket{route="/health",le="+Inf"})"), 3);
  EXPECT_EQ(delta(now, R"(quillmesh_http_requests_total{route="/api/rooms/:roomId/validate",status="2xx"})"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_http_requests_total{route="unmatched",status="4xx"})"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_http_requests_total{route="/api/ice-servers",status="4xx"})"), 1);
  EXPECT_EQ(delta(now, R"(quillmesh_http_requests_total{route="/api/rooms/create",status="2xx"})"), 1);
  // A successful upgrade is answered with 101, hence the 1xx class for the two sockets.
  EXPECT_EQ(delta(now, R"(quillmesh_http_requests_total{route="/api/ws/:roomId",status="1xx"})"), 2);
  // No series is named after a raw path.
  EXPECT_EQ(now.find("route=\"/api/rooms/" + room), std::string::npos);

  // Gauges are compared as they stand, not as a difference: they tell what is open now.
  EXPECT_EQ(sample(now, "quillmesh_signalling_sessions"), 2);
  EXPECT_EQ(sample(now, "quillmesh_rooms_with_members"), 1);
  EXPECT_EQ(delta(now, "quillmesh_signalling_joins_total"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_signalling_messages_received_total{type="join"})"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_signalling_messages_received_total{type="offer"})"), 1);
  EXPECT_EQ(delta(now, R"(quillmesh_signalling_messages_received_total{type="answer"})"), 1);
  // One ping from each of the two sync() calls.
  EXPECT_EQ(delta(now, R"(quillmesh_signalling_messages_received_total{type="ping"})"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_signalling_messages_received_total{type="other"})"), 1);
  EXPECT_EQ(delta(now, R"(quillmesh_signalling_messages_received_total{type="invalid"})"), 1);
  // The answer's target is in no room: received, not relayed.
  EXPECT_EQ(delta(now, "quillmesh_signalling_messages_relayed_total"), 1);
  EXPECT_EQ(delta(now, "quillmesh_signalling_messages_dropped_total"), 0);
  EXPECT_EQ(delta(now, "quillmesh_signalling_leaves_total"), 0);
  EXPECT_GT(delta(now, "quillmesh_db_statement_duration_seconds_count"), 0);
  EXPECT_EQ(sample(now, "quillmesh_password_hashes_in_progress"), 0);
  EXPECT_EQ(sample(now, "quillmesh_password_hashes_waiting"), 0);
  EXPECT_GT(sample(now, "process_open_fds").value_or(0), 0);
  EXPECT_EQ(sample(now, "quillmesh_ready"), 1);
  EXPECT_EQ(sample(now, "quillmesh_draining"), 0);
  EXPECT_EQ(sample(now, "quillmesh_bus_connected"), std::nullopt) << "no bus, no series";
  for (const char* reason : {"busy", "throttled", "connection_limit"})
    EXPECT_EQ(delta(now, std::string("quillmesh_http_requests_rejected_total{reason=\"") + reason + "\"}"), 0) << reason;

  // Bob leaves by message, Alice by hanging up.
  b.text(R"({"type":"leave"})");
  // Bob's leave has been handled once his pong is back, and his connection stays open.
  ASSERT_TRUE(b.sync());
  a.close();
  // A hang-up has no reply to wait for, so the scrape is repeated until one session is left, with
  // at most 100 pauses of 50 ms.
  for (int i = 0; i < 100 && sample(now, "quillmesh_signalling_sessions") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = scrape();
  }
  EXPECT_EQ(sample(now, "quillmesh_signalling_sessions"), 1);
  // Bob's open connection is still a session, but he has left the room, so no room has a member.
  EXPECT_EQ(sample(now, "quillmesh_rooms_with_members"), 0);
  // Both ways of going count as a leave, while the received "leave" messages below rise by Bob's
  // one alone.
  EXPECT_EQ(delta(now, "quillmesh_signalling_leaves_total"), 2);
  EXPECT_EQ(delta(now, R"(quillmesh_signalling_messages_received_total{type="leave"})"), 1);

  // Scrapes count nowhere.
  EXPECT_EQ(now.find("route=\"/metrics\""), std::string::npos);
}

namespace {

// Every client limit low, and loopback limited like any other client.
class LimitedMetrics : public Metrics {
 protected:
  void configure(quillmesh::app::AppConfig& cfg) override {
    // The base call switches the metrics listener on; without it scrape() would have no port to
    // ask.
    Metrics::configure(cfg);
    // With no proxy trusted, requests from loopback fall under the limits set below.
    cfg.TrustedProxies = *quillmesh::base::AddressSet::parse("none");
    cfg.MaxConnsPerIP = 3;
    cfg.RoomCreateLimit = 1;
    cfg.LoginFailsPerAccount = 1;
  }
};

// A keep-alive connection that has had one answer, so the server counts it
// against its peer; -1 when the server closed it at once instead.
int heldConnection(unsigned short port) {
  const int fd = connectTo(port);
  if (fd < 0 || !sendAll(fd, "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")) return -1;
  std::string got;
  char buf[1024];
  // The answer may come in several reads, so the whole body is awaited. An end or error before it
  // means that the connection was not served.
  while (got.find("{\"message\":\"pong\"}") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  // The connection stays open and keeps its place in the peer's count until the caller closes it.
  return fd;
}

}  // namespace

TEST_F(LimitedMetrics, RejectionsAreCountedByReason) {
  const auto alice = signUp("alice");
  // Taken after the sign-up, so that only what follows enters the differences.
  const std::string before = scrape();
  auto delta = [&](const std::string& after, const char* reason) {
    const std::string series = std::string("quillmesh_http_requests_rejected_total{reason=\"") + reason + "\"}";
    return sample(after, series).value_or(-1e9) - sample(before, series).value_or(0);
  };
  // Uses up the single room creation allowed, so the next one is refused.
  createRoom(alice.token);
  EXPECT_EQ(post("/api/rooms/create", "", bearer(alice.token)).status, 429);
  const std::string wrong = R"({"username":"alice","password":"wrong0ne"})";
  // The one failure allowed for the account; the same attempt is then refused with 429. With the
  // refused room creation that makes the 2 expected under "throttled".
  EXPECT_EQ(post("/api/auth/login", wrong).status, 401);
  EXPECT_EQ(post("/api/auth/login", wrong).status, 429);

  // Connections closed as they end may still count for a moment, so every
  // refusal seen is counted, and one more connection is refused for sure.
  std::vector<int> held;
  int refused = 0;
  for (int tries = 0; tries < 100 && held.size() < 3; ++tries) {
    const int fd = heldConnection(port_);
    if (fd >= 0) {
      held.push_back(fd);
    } else {
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(held.size(), 3u);
  // Three held connections fill the limit of 3, so a fourth must be refused even if the loop above
  // met no refusal.
  EXPECT_EQ(heldConnection(port_), -1);
  ++refused;
  for (const int fd : held) ::close(fd);

  const std::string now = scrape();
  EXPECT_EQ(delta(now, "throttled"), 2);
  EXPECT_EQ(delta(now, "connection_limit"), refused);
  EXPECT_EQ(delta(now, "busy"), 0);
}

TEST_F(Metrics, ScrapePassesPromtool) {
  const std::string tool = promtool();
  if (tool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus); exposition not checked";
  // Some traffic first, so that histograms and labelled series have values.
  get("/health");
  get("/no/such/route");
  post("/api/auth/login", R"({"username":"nobody","password":"x1x1x1"})");
  const auto path = dir_ / "scrape.txt";
  {
    // The inner block closes the stream, so the file is completely written before promtool reads
    // it.
    std::ofstream out(path);
    // Drops the newline that scrape() puts in front, which is not part of the served text.
    out << scrape().substr(1);
  }
  // The quotes keep paths with spaces whole, and 2>&1 brings the error output into the same pipe,
  // where the test can read it.
  const std::string command = "'" + tool + "' check metrics < '" + path.string() + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  // pclose gives a wait status, not a plain exit code, so it is unpacked below: a tool ended by a
  // signal fails as well.
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Anything printed fails the test, even with an exit code of 0.
  EXPECT_EQ(output, "") << "promtool found problems";
}

TEST_F(Metrics, OnlyMetricsOnTheMetricsListener) {
  const auto port = app_->MetricsPort();
  ASSERT_NE(port, 0);
  ASSERT_NE(port, port_);
  EXPECT_EQ(request(port, "GET", "/health").status, 404);
  EXPECT_EQ(request(port, "GET", "/api/auth/me").status, 404);
  // The right path with the wrong method is also answered 404.
  EXPECT_EQ(request(port, "POST", "/metrics").status, 404);
}

// The plain App fixture sets no metrics address here, and port 0 stands for no listener.
TEST_F(App, NoMetricsListenerByDefault) { EXPECT_EQ(app_->MetricsPort(), 0); }
