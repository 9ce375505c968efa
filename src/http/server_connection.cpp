// One accepted connection's life: the loop that reads a request, has the
// engine answer it and writes the answer, until the connection closes, times
// out or is taken over by a handler (hijack); and the closes asked for by
// the deadline sweep and by a shutdown.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "http/engine.hpp"
#include "http/hijack.hpp"
#include "http/request_parser.hpp"
#include "http/server_internal.hpp"

namespace quillmesh::http {

namespace bhttp = boost::beast::http;

namespace {

// A connection's read buffer grows to hold the largest head it was sent;
// beyond this it is given back once the head has been parsed.
constexpr std::size_t kKeptBuffer = 64 * 1024;

}  // namespace

std::unique_ptr<Hijacked> Conn::hijack() {
  if (takenOver || dropped) return nullptr;
  if (buf.size() > 0) {
    // The client did not wait for the upgrade answer; what it sent cannot
    // be handed on, so the connection is given up.
    dropped = true;
    stream.close();
    return nullptr;
  }
  stream.expires_never();
  takenOver = true;
  srv->untrack(this);
  return std::unique_ptr<Hijacked>(new Hijacked{stream.release_socket(), std::move(slot)});
}

// A peek at the socket from whichever thread asks: end of stream or an
// error means the client has gone; a byte (a pipelined request) or none
// yet means it is still there. The socket stays open while the handler
// runs, so the descriptor is this connection's.
bool Conn::clientGone() {
  if (takenOver || dropped) return true;
  char byte;
  const ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return n == 0;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Runs on the connection's executor once the sweep saw its deadline pass;
// the deadline may have moved since.
void Conn::closeIfExpired() {
  if (takenOver || !stream.expired(Clock::now())) return;
  stream.close();
}

// Runs on the connection's executor after a shutdown began.
void Conn::closeIfIdle() {
  if (!idle || takenOver || dropped) return;
  if (awaitingFirst && srv->stoppingGracefully()) {
    // Just opened, most likely by a balancer with a request on its way.
    stream.expires_by(Clock::now() + Server::firstRequestGrace);
    return;
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

asio::awaitable<void> Conn::serve() {
  const ServerSettings& s = srv->settings;
  bool first = true;
  auto firstDeadline = Clock::now() + s.readTimeout;
  // Accepted during a graceful shutdown: served if its request comes soon.
  if (srv->stoppingGracefully()) firstDeadline = std::min(firstDeadline, Clock::now() + Server::firstRequestGrace);
  for (;;) {
    if (buf.size() == 0) {
      // A new connection gets the read timeout for its first request; between
      // requests the idle timeout applies until the next one begins.
      if (first)
        stream.expires_at(firstDeadline);
      else
        stream.expires_after(s.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(kReadChunk), kAwait);
      if (ec) {
        stream.close();
        co_return;
      }
      buf.commit(n);
    }
    idle = false;
    awaitingFirst = false;
    stream.expires_at(first ? firstDeadline : Clock::now() + s.readTimeout);
    first = false;

    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(s.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(s.maxBodyBytes);
    {
      const error_code ec = co_await readHead(parser);
      if (ec) {
        co_await readFailed(ec);
        co_return;
      }
    }
    const auto headEnd = Clock::now();
    Request& req = parser.req;
    req.headComplete = headEnd;
    if (!parser.is_done()) {
      // A large head leaves the buffer large; what waits for the body should
      // not hold it.
      if (buf.capacity() > kKeptBuffer) buf.shrink_to_fit();
      const auto expect = req.header("Expect");
      if (req.version == 11 && expect && base::iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kAwait);
        if (ec) {
          stream.close();
          co_return;
        }
      }
      auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, kAwait);
      if (ec) {
        co_await readFailed(ec);
        co_return;
      }
    }
    stream.expires_never();

    const unsigned version = req.version;
    if (version / 10 != 1 || req.method == "PRI") {
      // Only HTTP/1.x is spoken here; an HTTP/2 preface is just a bad request.
      co_await refuse(req.method == "PRI" || version < 10 ? 400 : 505);
      co_return;
    }
    req.version = version == 10 ? 10 : 11;
    if (!splitTarget(req.target, req.method, req.path, req.rawQuery)) {
      co_await refuse(400);
      co_return;
    }
    req.peerIP = peerIP;
    bool keepAlive = parser.keep_alive();

    Context ctx(req, this);
    try {
      co_await srv->engine.serve(ctx);
    } catch (const std::exception& e) {
      base::logLine("http: panic serving " + peerIP + ": " + e.what());
      dropped = true;
    } catch (...) {
      base::logLine("http: panic serving " + peerIP + ": unknown exception");
      dropped = true;
    }
    if (takenOver) co_return;  // the handler owns the socket now
    if (dropped) {
      stream.close();
      co_return;
    }

    if (srv->stopping() || srv->noKeepAlive.load(std::memory_order_relaxed)) keepAlive = false;
    for (const auto& h : ctx.response().headers)
      if (base::iequals(h.name, "Connection") && hasToken(h.value, "close")) keepAlive = false;
    const std::string out = serialize(ctx.response(), req, keepAlive);
    stream.expires_at(headEnd + s.writeTimeout);
    {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kAwait);
      if (ec) {
        stream.close();
        co_return;
      }
    }
    if (!keepAlive) {
      co_await lingerClose();
      co_return;
    }
    if (buf.capacity() > kKeptBuffer) buf.shrink_to_fit();
    {
      std::lock_guard lock(srv->mu);
      if (srv->shuttingDown) {
        stream.close();
        co_return;
      }
      idle = true;
    }
  }
}

asio::awaitable<void> session(std::shared_ptr<Conn> conn) {
  try {
    co_await conn->serve();
  } catch (...) {
    // Socket failures end only this connection.
    error_code ec;
    if (!conn->takenOver) conn->stream.socket().close(ec);
  }
  conn->srv->untrack(conn.get());
}

}  // namespace quillmesh::http
