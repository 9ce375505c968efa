#pragma once
// The HTTP server's own parts, shared by its files and by nothing else:
// the listener's state (Server::Impl), one accepted connection (Conn) and
// the socket whose deadline the sweep enforces. It brings in Asio and
// Beast; include it only from src/http/server*.cpp.
//   server.cpp             accepting, connection limits, the sweep, shutdown
//   server_connection.cpp  one connection's life: its requests, takeover, closes
//   server_read.cpp        reading a request's head; answering a failed read
//   server_write.cpp       writing an answer; refusals; the closing linger
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/context.hpp"
#include "http/server.hpp"

namespace quillmesh::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;

// A connection's socket and the moment by which its current phase (reading
// a request, writing an answer, waiting idle) must end. Setting a deadline is
// a store; the server's sweep closes the socket once the deadline has passed,
// which fails whatever operation is pending on it. The owning connection
// uses it on its executor; the sweep reads the deadline from another thread
// and closes only through that executor.
class DeadlineSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit DeadlineSocket(tcp::socket s) : socket_(std::move(s)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  void expires_at(Clock::time_point t) { deadline_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  // Brings the deadline forward to t, never back.
  void expires_by(Clock::time_point t) {
    if (t.time_since_epoch().count() < deadline_.load(std::memory_order_relaxed)) expires_at(t);
  }
  void expires_never() { deadline_.store(kNever, std::memory_order_relaxed); }
  bool expired(Clock::time_point now) const {
    return deadline_.load(std::memory_order_relaxed) <= now.time_since_epoch().count();
  }

  void close() {
    error_code ec;
    socket_.close(ec);
  }
  tcp::socket release_socket() { return std::move(socket_); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();
  tcp::socket socket_;
  std::atomic<Clock::rep> deadline_{kNever};
};

class PeerCounts;
class RequestParser;
struct Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, const Engine& engine, ServerSettings s, std::vector<asio::io_context*> spread);

  // Where the next accepted connection runs: a strand of io, or one of the
  // spread contexts in turn. Each of those is run by a single thread, so its
  // own executor already serialises a connection's work and a strand would
  // only add cost.
  asio::any_io_executor connectionExecutor() {
    if (spread.empty()) return asio::make_strand(io);
    return spread[nextSpread++ % spread.size()]->get_executor();
  }

  asio::io_context& io;
  const Engine& engine;
  const ServerSettings settings;
  tcp::acceptor acceptor;
  unsigned short boundPort = 0;
  const std::vector<asio::io_context*> spread;
  std::size_t nextSpread = 0;  // acceptor strand only
  const std::shared_ptr<PeerCounts> peers;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  bool graceful = false;  // of the shutdown under way
  std::atomic<bool> noKeepAlive{false};
  // Connections a shutdown waits for: every open one not taken over.
  std::unordered_map<Conn*, std::weak_ptr<Conn>> tracked;

  bool track(const std::shared_ptr<Conn>& c);
  void untrack(Conn* c) {
    std::lock_guard lock(mu);
    tracked.erase(c);
    cv.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mu);
    return shuttingDown;
  }
  bool stoppingGracefully() {
    std::lock_guard lock(mu);
    return shuttingDown && graceful;
  }

  asio::awaitable<void> acceptLoop();
  // Acceptor strand only: serves an accepted socket, or closes it at once
  // when its peer is at its limit or the shutdown turns new ones away.
  void admit(tcp::socket socket);
  // Acceptor strand only, before the listener closes in a graceful shutdown.
  void acceptWaiting();
  asio::awaitable<void> sweepLoop();
};

struct Conn final : Transport {
  Conn(std::shared_ptr<Server::Impl> server, tcp::socket socket, std::string peer, std::shared_ptr<void> counted)
      : srv(std::move(server)),
        stream(std::move(socket)),
        // Room for the largest head and a little more, so that doubling as
        // a head arrives never takes the buffer far past the head limit.
        buf(srv->settings.maxHeaderBytes + 2 * kReadChunk),
        peerIP(std::move(peer)),
        slot(std::move(counted)) {}

  std::shared_ptr<Server::Impl> srv;
  DeadlineSocket stream;
  beast::flat_buffer buf;
  std::string peerIP;
  std::shared_ptr<void> slot;  // this connection's place in its peer's count; goes with the socket
  // The following are touched only on the connection's executor.
  bool idle = true;       // waiting for the first byte of a request
  bool awaitingFirst = true;  // no byte of any request has come yet
  bool takenOver = false; // hijacked: the socket now belongs to the handler
  bool dropped = false;   // closed while the handler ran

  // server_connection.cpp
  std::unique_ptr<Hijacked> hijack() override;
  bool clientGone() override;
  void closeIfExpired();
  void closeIfIdle();
  asio::awaitable<void> serve();
  // server_read.cpp
  asio::awaitable<error_code> readHead(RequestParser& parser);
  asio::awaitable<void> readFailed(const error_code& ec);
  // server_write.cpp
  asio::awaitable<void> lingerClose();
  asio::awaitable<void> refuse(int code);
};

// server_connection.cpp: serves conn until it ends or is taken over.
asio::awaitable<void> session(std::shared_ptr<Conn> conn);

// server_write.cpp: the answer r to req as it goes on the wire.
std::string serialize(const Response& r, const Request& req, bool keepAlive);

}  // namespace quillmesh::http
