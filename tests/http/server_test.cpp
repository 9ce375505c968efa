/*
 * Drives a server over loopback sockets and checks what a client sees on the wire: framing,
 * keep-alive, limits, timeouts, connection takeover and shutdown. The fixture builds an engine
 * with small routes and a logger that writes into a string; a test adjusts the settings where
 * needed, calls startServer and talks to the port the server reports. Handlers run on two loop
 * threads while the test body runs on its own, so what they share is atomic or guarded by logMu.
 * Teardown shuts the server down while those threads still run, then stops and joins them.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/engine.hpp"
#include "http/hijack.hpp"
#include "http/logger.hpp"
#include "support.hpp"

namespace quillmesh::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Client;
using Clock = std::chrono::steady_clock;

// Far more than the socket buffers of both ends hold, so a client that reads
// slowly stalls the answer.
constexpr std::size_t kBigBody = 16u << 20;

// Members are destroyed in reverse order, so the server goes before the engine and the io_context
// it was built with. Keep server last and io first when adding fields.
class ServerTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending. It is optional so that TearDown can
  // drop it and a test with several rounds can put a new one in place.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  // Guards accessLog, which the loop threads append to while the test thread reads or clears it.
  std::mutex logMu;
  std::string accessLog;
  // Set by handlers on the loop threads and polled or read by the test thread, hence atomic.
  std::atomic<int> hijackRefused{0};
  std::atomic<bool> hijackOnStrand{false};
  std::atomic<int> slowStarted{0};
  std::atomic<int> slowFinished{0};
  Engine engine{EngineOptions{Mode::Test, {}}};
  std::unique_ptr<Server> server;

  void SetUp() override {
    engine.use(Logger(LoggerConfig{[this](std::string_view s) {
      std::lock_guard lock(logMu);
      accessLog += s;
    }, false, {}}));
    engine.GET("/echo", [](Context& c) -> asio::awaitable<void> {
      c.write(200, "text/plain; charset=utf-8", c.request().path + "?" + c.request().rawQuery);
      co_return;
    }, "echo");
    engine.GET("/note", [](Context& c) -> asio::awaitable<void> {
      // The decoded query value goes into the header as it is, so a test can put line breaks into
      // a header value through the URL.
      c.setHeader("X-Note", std::string(c.request().query("v").value_or("")));
      co_return;
    }, "note");
    engine.POST("/body", [](Context& c) -> asio::awaitable<void> {
      c.write(200, "text/plain; charset=utf-8", std::to_string(c.request().body.size()));
      co_return;
    }, "body");
    engine.GET("/big", [](Context& c) -> asio::awaitable<void> {
      c.write(200, "text/plain; charset=utf-8", std::string(kBigBody, 'b'));
      co_return;
    }, "big");
    engine.GET("/slow", [this](Context& c) -> asio::awaitable<void> {
      const auto ms = std::stoi(c.request().query("ms").value_or("1000"));
      // Counted before the wait, so a test that sees 1 knows the request is in progress;
      // slowFinished follows only once the answer has been written to the context.
      ++slowStarted;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await t.async_wait(asio::use_awaitable);
      c.write(200, "text/plain; charset=utf-8", "slow done");
      ++slowFinished;
    }, "slow");
    engine.GET("/hijack", [this](Context& c) -> asio::awaitable<void> {
      // An empty result means the connection could not be taken over, as when bytes already follow
      // the request. The refusal is counted because the client sees no trace of the answer written
      // here.
      auto taken = c.hijack();
      if (!taken) {
        ++hijackRefused;
        c.write(500, "text/plain", "not taken");
        co_return;
      }
      hijackOnStrand = taken->socket.get_executor() == co_await asio::this_coro::executor;
      // The handler now speaks on the socket itself: an upgrade answer, then echo.
      static constexpr std::string_view kSwitch = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n\r\n";
      co_await asio::async_write(taken->socket, asio::buffer(kSwitch), asio::use_awaitable);
      char buf[256];
      for (;;) {
        // as_tuple turns a read error into a value, so the client hanging up ends the loop and the
        // handler returns normally instead of throwing.
        auto [ec, n] = co_await taken->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        co_await asio::async_write(taken->socket, asio::buffer(buf, n), asio::use_awaitable);
      }
    }, "hijack");
  }

  // Port 0 lets the kernel choose a free port, which tests read back from server->port() once
  // listen() has succeeded. Two threads run the loop, so a handler that blocks one leaves the
  // other going; the test that holds the whole loop relies on this count.
  void startServer(ServerSettings s = {}, std::string addr = "127.0.0.1:0") {
    s.addr = std::move(addr);
    server = std::make_unique<Server>(io, engine, s);
    const auto st = server->listen();
    ASSERT_TRUE(st.has_value()) << st.error().message;
    server->start();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  // The shutdown comes first because it needs the loop threads to make progress. Only then is the
  // guard dropped, the loop stopped and the threads joined. Tests with several rounds call this
  // themselves, and clear server and threads afterwards so that the framework's own call finds
  // nothing left to shut down or join.
  void TearDown() override {
    if (server) (void)server->shutdown(1s);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Until the slow handler runs (the request is then in progress).
  void awaitSlowStart() {
    // Polls for at most 500 times 10 ms, about five seconds, so a request that never arrives fails
    // the test instead of hanging it.
    for (int i = 0; i < 500 && slowStarted.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(slowStarted.load(), 1);
  }

  // Returns a copy made under the lock, so the caller can search it while handlers keep logging.
  std::string log() {
    std::lock_guard lock(logMu);
    return accessLog;
  }
};

TEST_F(ServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  startServer();
  Client c(server->port());
  ASSERT_TRUE(c.connected());
  // All four requests leave in one send, so the server must find where each ends by itself: no
  // body, a Content-Length of 3, one chunk of 4 bytes, and again no body. A wrong boundary would
  // spoil every later answer. The %6F in the last path decodes to "o", which makes it the /echo
  // route.
  c.send(
      "GET /echo?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n"
      "GET /ech%6F?n=4 HTTP/1.1\r\nHost: t\r\n\r\n");
  const char* bodies[] = {"/echo?n=1", "3", "4", "/echo?n=4"};
  for (const char* want : bodies) {
    auto r = c.readResponse();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, want);
    // Persistence is the default in HTTP/1.1, so an answer that keeps the connection open carries
    // no Connection header.
    EXPECT_EQ(r->header("Connection"), nullptr);
  }
  // Still open for another request.
  c.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  ASSERT_NE(r->header("Date"), nullptr);
  EXPECT_TRUE(std::regex_match(*r->header("Date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
      << *r->header("Date");
  EXPECT_EQ(*r->header("Content-Length"), "6");  // "/echo?"
  EXPECT_EQ(*r->header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, AnswerWithoutBodyAndHeaderLineBreaks) {
  startServer();
  Client c(server->port());
  // %0D%0A decodes to a carriage return and a line feed. Written out unchanged they would end the
  // X-Note line and start a Set-Cookie field; each must become a space instead, which gives the
  // two spaces in "a  Set-Cookie: x".
  c.send("GET /note?v=a%0D%0ASet-Cookie:%20x HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->header("Set-Cookie"), nullptr);
  ASSERT_NE(r->header("X-Note"), nullptr);
  EXPECT_EQ(*r->header("X-Note"), "a  Set-Cookie: x");
  EXPECT_EQ(*r->header("Content-Length"), "0");
  EXPECT_EQ(r->header("Content-Type"), nullptr);
  // The GET follows in the same send to show that no body came after the HEAD answer: its
  // Content-Length still says 18, but those bytes would otherwise be read as the start of the next
  // answer.
  c.send("HEAD /note HTTP/1.1\r\nHost: t\r\n\r\nGET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  r = c.readResponse(true);  // HEAD has no route: a 404 head without its body
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(*r->header("Content-Length"), "18");
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "/echo?");
}

TEST_F(ServerTest, ConnectionCloseRules) {
  startServer();
  struct Case {
    const char* request;
    const char* statusLine;
    const char* connectionHeader;  // nullptr: none
    bool closes;
  };
  // HTTP/1.0 closes by default and stays open only on request, which the answer then confirms with
  // its own header. HTTP/1.1 is the other way round, so there the close is what gets announced.
  const Case cases[] = {
      {"GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", nullptr, true},
      {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive", false},
      {"GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "close", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(server->port(), 3s);
    c.send(tc.request);
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, tc.statusLine);
    const std::string* conn = r->header("Connection");
    if (tc.connectionHeader) {
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(*conn, tc.connectionHeader);
    } else {
      EXPECT_EQ(conn, nullptr);
    }
    // The two outcomes need different proof: a closing connection must end with no further bytes,
    // and one kept open must answer another request.
    if (tc.closes) {
      bool closed = false;
      EXPECT_EQ(c.readUntilClose(&closed), "");
      EXPECT_TRUE(closed);
    } else {
      c.send("GET /echo HTTP/1.0\r\n\r\n");
      EXPECT_TRUE(c.readResponse());
    }
  }
}

TEST_F(ServerTest, RefusedRequestsGetPlainTextAndClose) {
  startServer();
  const std::string bigHead = "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string((1u << 20) + 4096, 'a') + "\r\n\r\n";
  // One byte over the 1 MiB body limit, and no body is sent: the refusal has to come from the
  // declared length alone.
  const std::string bigBody = "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n";
  std::string bigChunks = "POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunked bodies declare no total, so the limit has to be met while reading. Each chunk holds
  // 0x10000 = 65536 bytes; 16 of them make exactly 1048576, and the 17th goes over.
  for (int i = 0; i < 17; ++i) bigChunks += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
  bigChunks += "0\r\n\r\n";
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "400 Bad Request"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
      {"GET /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"GET /echo HTTP/3.0\r\nHost: t\r\n\r\n", "400 Bad Request"},
      {bigHead, "431 Request Header Fields Too Large"},
      {bigBody, "413 Request Entity Too Large"},
      {bigChunks, "413 Request Entity Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 40));
    Client c(server->port(), 5s);
    c.send(tc.request);
    bool closed = false;
    const std::string got = c.readUntilClose(&closed);
    // The whole answer is compared byte for byte, so an extra field such as Date or Content-Length
    // would fail here too. The body simply repeats the status, and the close marks its end.
    EXPECT_EQ(got, "HTTP/1.1 " + tc.status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                       tc.status);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(log(), "") << "requests refused before routing are not access-logged";

  // The limits themselves are allowed, and one header line may use all of the head.
  Client c(server->port(), 5s);
  c.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\nX-Big: " + std::string(1u << 20, 'h') +
         "\r\n\r\n" + std::string(1u << 20, 'x'));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "1048576");
}

// The head limit counts the request line and every field, whether the head
// arrives at once or in pieces.
TEST_F(ServerTest, HeadLimitCountsTheWholeHeadHoweverItArrives) {
  ServerSettings s;
  s.maxHeaderBytes = 1024;
  startServer(s);
  // Pads the head to exactly size bytes; the 4 taken off are the final CRLF pair. The fixed part
  // comes to 425 bytes, 48 for the first three lines, 370 for the twenty X-F fields and 7 for the
  // pad's name, so a size of 1024 gets 595 bytes of padding. A size below 429 would wrap around.
  const auto headOf = [](std::size_t size) {
    std::string head = "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    for (int i = 0; i < 20; ++i) head += "X-F" + std::to_string(i) + ": 0123456789\r\n";
    head += "X-Pad: ";
    head.append(size - head.size() - 4, 'p');
    return head + "\r\n\r\n";
  };
  struct Case {
    std::size_t headSize;
    std::size_t piece;  // bytes per send; 0 sends the head at once
    std::string status;
  };
  const Case cases[] = {
      {1024, 0, "200 OK"},
      {1024, 7, "200 OK"},
      {1025, 0, "431 Request Header Fields Too Large"},
      {1025, 7, "431 Request Header Fields Too Large"},
      {1025, 100, "431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.headSize << " bytes in pieces of " << tc.piece);
    const std::string head = headOf(tc.headSize);
    ASSERT_EQ(head.size(), tc.headSize);
    Client c(server->port(), 5s);
    const std::size_t piece = tc.piece == 0 ? head.size() : tc.piece;
    // A send may fail once the server has refused the head and closed. The loop then stops, and
    // the answer already sent is still read below.
    for (std::size_t at = 0; at < head.size(); at += piece)
      if (!c.send(std::string_view(head).substr(at, piece))) break;
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 " + tc.status);
  }
}

// Each request is followed on the same connection by a complete second one. If the body is framed,
// both get answers; if not, one 400 and a close must be all there is, so that no body byte is ever
// taken for a request.
TEST_F(ServerTest, TransferEncodingMustEndInOneChunked) {
  startServer();
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  const std::string next = "GET /echo?next HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string codingLines;  // the Transfer-Encoding field lines
    std::string body;         // sent right after the head
    bool framed;              // the body is read as chunked and the next request answered
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", chunkedBody, true},
      {"Transfer-Encoding: CHUNKED\r\n", chunkedBody, true},
      {"Transfer-Encoding:  gzip , chunked \r\n", chunkedBody, true},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedBody, true},
      // Without a final chunked the body has no end that both sides agree on:
      // read as no body, it would be taken for the next request.
      {"Transfer-Encoding: gzip\r\n", chunkedBody, false},
      {"Transfer-Encoding: identity\r\n", "GET /echo?smuggled HTTP/1.1\r\nHost: t\r\n\r\n", false},
      {"Transfer-Encoding: chunked, chunked\r\n", chunkedBody, false},
      {"Transfer-Encoding: chunked, gzip\r\n", chunkedBody, false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunkedBody, false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunkedBody, false},
      {"Transfer-Encoding: ,\r\n", "GET /echo?smuggled HTTP/1.1\r\nHost: t\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.codingLines);
    {
      // Framed cases leave log lines behind, and the check for an empty log in a later case must
      // not see them.
      std::lock_guard lock(logMu);
      accessLog.clear();
    }
    Client c(server->port(), 5s);
    c.send("POST /body HTTP/1.1\r\nHost: t\r\n" + tc.codingLines + "\r\n" + tc.body + next);
    if (tc.framed) {
      auto r = c.readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(r->body, "5");
      r = c.readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "/echo?next");
      continue;
    }
    bool closed = false;
    EXPECT_EQ(c.readUntilClose(&closed),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "400 Bad Request");
    EXPECT_TRUE(closed);
    EXPECT_EQ(log(), "") << "nothing after the refused head is served";
  }
}

TEST_F(ServerTest, LoggedLatencyCoversASlowBody) {
  startServer();
  Client c(server->port(), 5s);
  c.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n");
  // The head is already out when the pause begins, so a latency measured from the head includes
  // about 1.2 seconds. The check below asks for 1.0 to leave some slack.
  std::this_thread::sleep_for(1200ms);
  c.send("hello");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "5");
  // "[QUILLMESH] <time> | 200 |  <latency> | <client> | POST "/body""
  const std::string line = log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\| 200 \| +([0-9.]+)(ns|µs|ms|s) \|)"))) << line;
  const double value = std::stod(m[1]);
  const std::string unit = m[2];
  // Brings the logged value to seconds whatever unit the logger picked, so "1.2s" and "1200ms"
  // compare alike.
  const double seconds = unit == "s" ? value : unit == "ms" ? value / 1e3 : unit == "µs" ? value / 1e6 : value / 1e9;
  // The server sees the head a little after it was sent, so allow for that;
  // a clock started at the body would show a few milliseconds.
  EXPECT_GE(seconds, 1.0) << line;
}

TEST_F(ServerTest, HeadOfManyTinyFieldsReachesTheHandlerWhole) {
  std::size_t fields = 0;
  std::string last;
  engine.GET("/fields", [&](Context& c) -> asio::awaitable<void> {
    // Borrows the log mutex to guard fields and last, which belong to the test thread's stack but
    // are written on a loop thread.
    std::lock_guard lock(logMu);
    fields = c.request().headers.size();
    for (const auto& h : c.request().headers) last = std::string(h.name) + "=" + std::string(h.value);
    c.write(200, "text/plain", std::string(c.request().header("X-LAST").value_or("")));
    co_return;
  }, "fields");
  startServer();
  // As many "a:" lines as fit in the head limit, then one named field (the
  // room left for it covers its 214 bytes and the blank line).
  std::string head = "GET /fields HTTP/1.1\r\nHost: t\r\n";
  // Each "a:" line takes 4 bytes with its line break. The start so far is 31 bytes, so (1048576 +
  // 4096 - 31 - 256) / 4 gives 263096 lines, and with Host and x-last the handler must count
  // 263098 fields.
  const std::size_t lines = ((1u << 20) + 4096 - head.size() - 256) / 4;
  head.reserve(head.size() + lines * 4 + 256);
  for (std::size_t i = 0; i < lines; ++i) head += "a:\r\n";
  // The spaces around the value are not part of it: both the echoed body and the stored field must
  // hold just the 200 letters.
  head += "x-last:  " + std::string(200, 'v') + " \r\n\r\n";
  Client c(server->port(), 5s);
  c.send(head);
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, std::string(200, 'v'));
  std::lock_guard lock(logMu);
  EXPECT_EQ(fields, lines + 2);
  EXPECT_EQ(last, "x-last=" + std::string(200, 'v'));
}

TEST_F(ServerTest, SlowHeadIsCutOffWithoutAnswer) {
  startServer();
  // The client waits longer than the latest close the test accepts, so running into its own
  // timeout cannot pass for the server's cut-off.
  Client c(server->port(), 9s);
  const auto start = Clock::now();
  c.send("GET /echo HTTP/1.1\r\nHost: t\r\n");  // never finished
  bool closed = false;
  EXPECT_EQ(c.readUntilClose(&closed), "");
  EXPECT_TRUE(closed);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(log(), "");
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosed) {
  ServerSettings s;
  s.idleTimeout = 1s;
  startServer(s);
  Client c(server->port(), 5s);
  c.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(c.readResponse());
  bool closed = false;
  EXPECT_EQ(c.readUntilClose(&closed), "");
  EXPECT_TRUE(closed);
}

// The client keeps taking data all the while, so this shows that steady progress does not extend
// the write timeout: it bounds the answer as a whole, not each single write.
TEST_F(ServerTest, AnswerTheClientReadsTooSlowlyIsCutOffAfterTheWriteTimeout) {
  ServerSettings s;
  s.writeTimeout = 1s;
  startServer(s);
  // A client with a small window that takes 8 KiB every 5 ms would need
  // about ten seconds for the whole answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Set before connect(), so that the small buffer already limits the window offered in the
  // handshake.
  const int window = 8192;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string_view request = "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::size_t received = 0;
  bool ended = false;  // by the server, not by our read timing out
  for (;;) {
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // see Client::fill
    if (n <= 0) {
      // Zero is an orderly close and ECONNRESET an abrupt one, and either may reach a client that
      // still has data coming. A receive timeout gives a different errno and leaves ended false.
      ended = n == 0 || errno == ECONNRESET;
      break;
    }
    received += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(5ms);
  }
  ::close(fd);
  EXPECT_TRUE(ended);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, kBigBody);
}

TEST_F(ServerTest, HijackHandsOverTheSocket) {
  startServer();
  Client c(server->port(), 5s);
  c.send("GET /hijack HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(hijackOnStrand.load()) << "the socket keeps the connection's strand";
  // No longer HTTP: whatever is sent comes back verbatim from the handler.
  const std::string raw = "GET /echo HTTP/1.1\r\n\r\n";
  c.send(raw);
  EXPECT_EQ(c.readExactly(raw.size()), raw);
  EXPECT_EQ(log(), "") << "the access-log line waits until the handler returns";
}

// EARLY travels with the request, so the server may already hold bytes that a new owner of the
// socket would not see there. The takeover is refused, and the connection closes without even the
// handler's 500.
TEST_F(ServerTest, HijackRefusedWhenBytesFollowTheRequest) {
  startServer();
  Client c(server->port(), 5s);
  c.send("GET /hijack HTTP/1.1\r\nHost: t\r\n\r\nEARLY");
  bool closed = false;
  EXPECT_EQ(c.readUntilClose(&closed), "");
  EXPECT_TRUE(closed);
  // The socket closes inside hijack(), just before the handler counts the refusal.
  for (int i = 0; i < 200 && hijackRefused.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hijackRefused.load(), 1);
}

// Three connections are open at the shutdown: one taken over, one idle, one with a request in
// progress. Only the last may hold it up. The slow request needs about a second, so a result under
// 4 seconds shows that the taken-over connection, which stays open, did not use up the 5 second
// deadline.
TEST_F(ServerTest, ShutdownWaitsForRequestsButNotForTakenOverConnections) {
  startServer();
  Client upgraded(server->port(), 5s);
  upgraded.send("GET /hijack HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(upgraded.readResponse());

  Client idle(server->port(), 5s);
  idle.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.readResponse());

  Client slow(server->port(), 5s);
  slow.send("GET /slow?ms=1000 HTTP/1.1\r\nHost: t\r\n\r\n");
  awaitSlowStart();

  const auto start = Clock::now();
  const auto st = server->shutdown(5s);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(slowFinished.load(), 1);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 4s);

  auto r = slow.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  ASSERT_NE(r->header("Connection"), nullptr);
  EXPECT_EQ(*r->header("Connection"), "close");

  bool closed = false;
  EXPECT_EQ(idle.readUntilClose(&closed), "");
  EXPECT_TRUE(closed);

  // The listener is gone.
  Client late(server->port(), 1s);
  // A late client may fail at any of the three steps; the one thing it must not get is an answer.
  EXPECT_FALSE(late.connected() && late.send("GET /echo HTTP/1.1\r\n\r\n") && late.readResponse());
}

TEST_F(ServerTest, ShutdownReportsThePassedDeadline) {
  startServer();
  Client slow(server->port(), 5s);
  slow.send("GET /slow?ms=2000 HTTP/1.1\r\nHost: t\r\n\r\n");
  awaitSlowStart();
  const auto st = server->shutdown(300ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "context deadline exceeded");
}

// Behind a balancer a stopping server first answers every request with
// "Connection: close", so no connection of it stays in the balancer's pool.
TEST_F(ServerTest, AfterStopKeepAliveEveryAnswerClosesItsConnection) {
  startServer();
  Client kept(server->port(), 5s);
  kept.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  auto before = kept.readResponse();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->header("Connection"), nullptr);

  server->stopKeepAlive();
  // Covers a connection opened before the call and one opened after it. The loop frees the new
  // client through owned, while kept lives on the stack and must not be deleted.
  for (Client* c : {&kept, new Client(server->port(), 5s)}) {
    std::unique_ptr<Client> owned(c == &kept ? nullptr : c);
    c->send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    ASSERT_NE(r->header("Connection"), nullptr);
    EXPECT_EQ(*r->header("Connection"), "close");
    bool closed = false;
    EXPECT_EQ(c->readUntilClose(&closed), "");
    EXPECT_TRUE(closed);
  }
}

// A connection accepted just before the shutdown, whose request is still on
// its way: a plain shutdown closes it as idle, a graceful one answers it.
// One that stays silent is given up after a grace, well inside the deadline.
TEST_F(ServerTest, GracefulShutdownWaitsForTheFirstRequestOfANewConnection) {
  for (const bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "graceful" : "plain");
    startServer();
    Client fresh(server->port(), 5s);
    Client silent(server->port(), 5s);
    ASSERT_TRUE(fresh.connected() && silent.connected());
    std::this_thread::sleep_for(100ms);  // accepted by now
    // shutdown() blocks until it is done, so it runs on its own thread while the test sends the
    // late request.
    std::thread stopper([&] { EXPECT_TRUE(server->shutdown(5s, graceful)); });
    std::this_thread::sleep_for(200ms);
    fresh.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto r = fresh.readResponse();
    EXPECT_EQ(r.has_value(), graceful);
    if (r) {
      EXPECT_EQ(*r->header("Connection"), "close");
    }
    bool closed = false;
    EXPECT_EQ(silent.readUntilClose(&closed), "");
    EXPECT_TRUE(closed);
    stopper.join();
    TearDown();
    server.reset();
    threads.clear();
    // A stopped io_context makes run() return at once until it is restarted, so the next round
    // needs this as well as a new work guard. The old server must be gone and the joined threads
    // cleared before that.
    io.restart();
    work.emplace(io.get_executor());
  }
}

// Connections the kernel completed but the server has not accepted yet,
// each with its request sent: a graceful shutdown answers them all, where
// closing the listener would reset them.
TEST_F(ServerTest, GracefulShutdownAnswersConnectionsWaitingToBeAccepted) {
  for (const bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "graceful" : "plain");
    startServer();
    // Both loop threads held, so nothing is accepted meanwhile.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    // Each posted task blocks the thread that runs it, so held reaches 2 only when both loop
    // threads are stuck. The shared_future is copied into each task, and one set_value() frees
    // them together.
    for (int i = 0; i < 2; ++i) asio::post(io, [&, released] { ++held; released.wait(); });
    for (int i = 0; i < 200 && held.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(held.load(), 2);

    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::make_unique<Client>(server->port(), 5s));
      // The kernel completes the handshake from the listen backlog, so the clients connect and
      // send although no accept has run.
      ASSERT_TRUE(waiting.back()->connected());
      waiting.back()->send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
    }
    std::thread stopper([&] { EXPECT_TRUE(server->shutdown(5s, graceful)); });
    std::this_thread::sleep_for(50ms);  // the shutdown is queued behind the held loops
    release.set_value();
    stopper.join();
    int answered = 0;
    for (auto& c : waiting) answered += c->readResponse().has_value() ? 1 : 0;
    // All three must be answered or none: a plain shutdown drops whatever still waits in the
    // backlog.
    EXPECT_EQ(answered, graceful ? 3 : 0);
    TearDown();
    server.reset();
    threads.clear();
    io.restart();
    work.emplace(io.get_executor());
  }
}

TEST_F(ServerTest, EmptyHostServesIPv4AndIPv6) {
  startServer({}, ":0");
  Client c(server->port(), 3s);
  ASSERT_TRUE(c.connected());
  c.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(c.readResponse());
  // Mapped IPv4 peers are logged in their IPv4 form.
  EXPECT_NE(log().find("|       127.0.0.1 | GET "), std::string::npos) << log();

  // A machine without IPv6 skips the rest rather than failing; the IPv4 half has been checked by
  // then.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 here";
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(server->port());
  sa.sin6_addr = in6addr_loopback;
  const bool v6 = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  if (!v6) GTEST_SKIP() << "IPv6 loopback not reachable";
}

TEST_F(ServerTest, ListenErrors) {
  startServer();
  const std::string taken = "127.0.0.1:" + std::to_string(server->port());
  struct Case {
    std::string addr;
    std::string error;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const auto& tc : cases) {
    ServerSettings s;
    s.addr = tc.addr;
    // Shares the running loop but is never started: listen() alone must report the error, for a
    // port in use as well as for an address that cannot be parsed.
    Server other(io, engine, s);
    const auto st = other.listen();
    ASSERT_FALSE(st.has_value()) << tc.addr;
    EXPECT_EQ(st.error().message, tc.error);
  }
}

}  // namespace
}  // namespace quillmesh::http
