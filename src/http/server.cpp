#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "http/context.hpp"
#include "http/engine.hpp"
#include "http/hijack.hpp"
#include "http/request_parser.hpp"
#include "http/text.hpp"

namespace quillmesh::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// How long a closing connection keeps reading what the client still sends,
// so that the kernel does not answer it with a reset before the client has
// read our last answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kReadChunk = 4096;
// A connection's read buffer grows to hold the largest head it was sent;
// beyond this it is given back once the head has been parsed.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// How often the server looks for connections past their deadline. Timeouts
// are whole seconds, so ending a connection up to this much late is
// harmless, and no request pays for arming and cancelling timers.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);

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

// "Mon, 02 Jan 2006 15:04:05 GMT", recomputed at most once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedAt = now;
  }
  return cached;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The plain-text answer to a request refused before routing; the connection
// is closed after it.
std::string plainError(int code) {
  const std::string text = std::to_string(code) + " " + std::string(statusText(code));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

std::string serialize(const Response& r, const Request& req, bool keepAlive) {
  std::string out;
  out.reserve(256 + r.body.size());
  out += req.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  const int status = r.status;
  const std::string code = std::to_string(status);
  out.append(3 > code.size() ? 3 - code.size() : 0, '0');
  out += code;
  out.push_back(' ');
  const std::string_view text = statusText(status);
  if (text.empty())
    out += "status code " + code;
  else
    out += text;
  out += "\r\n";

  std::vector<const Header*> headers;
  headers.reserve(r.headers.size());
  for (const auto& h : r.headers) headers.push_back(&h);
  std::stable_sort(headers.begin(), headers.end(), [](const Header* a, const Header* b) { return a->name < b->name; });
  bool hasDate = false, hasLength = false, hasType = false, hasConnection = false;
  for (const Header* h : headers) {
    hasDate = hasDate || base::iequals(h->name, "Date");
    hasLength = hasLength || base::iequals(h->name, "Content-Length");
    hasType = hasType || base::iequals(h->name, "Content-Type");
    hasConnection = hasConnection || base::iequals(h->name, "Connection");
    // A line break inside a value would start a header of the client's choosing.
    const std::size_t at = out.size();
    out += h->name;
    out += ": ";
    out += h->value;
    for (std::size_t i = at; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    out += "\r\n";
  }
  const bool allowed = bodyAllowed(status);
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (allowed && !hasLength) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  if (allowed && !hasType && !r.body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (!hasConnection) {
    if (!keepAlive && req.version >= 11) out += "Connection: close\r\n";
    if (keepAlive && req.version == 10) out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (allowed && req.method != "HEAD") out += r.body;
  return out;
}

void setKeepAliveOptions(tcp::socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int secs = 15;
  const int fd = s.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

std::string peerAddress(const tcp::socket& s) {
  error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

struct Conn;

// Open connections per peer address. Entries exist only while their peer has
// a connection open, so the table is as large as the connection count at
// most.
class PeerCounts : public std::enable_shared_from_this<PeerCounts> {
 public:
  PeerCounts(std::size_t limit, std::function<bool(std::string_view)> unlimited)
      : limit_(limit), unlimited_(std::move(unlimited)) {}

  // Counts one more connection from peer; the result uncounts it when the
  // last copy goes. Null when the peer is at its limit.
  std::shared_ptr<void> admit(const std::string& peer) {
    if (limit_ == 0 || (unlimited_ && unlimited_(peer))) return std::make_shared<int>(0);
    {
      std::lock_guard lock(mu_);
      std::size_t& n = open_[peer];
      if (n >= limit_) return nullptr;
      ++n;
    }
    return std::make_shared<Slot>(shared_from_this(), peer);
  }

 private:
  struct Slot {
    Slot(std::shared_ptr<PeerCounts> counts, std::string peer) : counts(std::move(counts)), peer(std::move(peer)) {}
    ~Slot() { counts->release(peer); }
    std::shared_ptr<PeerCounts> counts;
    std::string peer;
  };

  void release(const std::string& peer) {
    std::lock_guard lock(mu_);
    const auto it = open_.find(peer);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

  const std::size_t limit_;
  const std::function<bool(std::string_view)> unlimited_;
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, const Engine& engine, ServerSettings s, std::vector<asio::io_context*> spread)
      : io(io),
        engine(engine),
        settings(std::move(s)),
        acceptor(asio::make_strand(io)),
        spread(std::move(spread)),
        peers(std::make_shared<PeerCounts>(settings.maxConnsPerIP, settings.unlimitedPeer)) {}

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

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> sweepLoop();
};

namespace {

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
  bool takenOver = false; // hijacked: the socket now belongs to the handler
  bool dropped = false;   // closed while the handler ran

  std::unique_ptr<Hijacked> hijack() override {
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
  bool clientGone() override {
    if (takenOver || dropped) return true;
    char byte;
    const ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n == 0;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  // Runs on the connection's executor once the sweep saw its deadline pass;
  // the deadline may have moved since.
  void closeIfExpired() {
    if (takenOver || !stream.expired(Clock::now())) return;
    stream.close();
  }

  // Runs on the connection's executor after a shutdown began.
  void closeIfIdle() {
    if (!idle || takenOver || dropped) return;
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  asio::awaitable<void> lingerClose() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kLingerTime);
    char scratch[kReadChunk];
    for (;;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kAwait);
      if (rec) break;
    }
    stream.close();
  }

  asio::awaitable<void> refuse(int code) {
    const std::string answer = plainError(code);
    stream.expires_after(srv->settings.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kAwait);
    if (ec) {
      stream.close();
      co_return;
    }
    co_await lingerClose();
  }

  // After a failed read: answer what deserves an answer, then end.
  asio::awaitable<void> readFailed(const error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      co_await refuse(431);
    } else if (ec == bhttp::error::body_limit) {
      co_await refuse(413);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await refuse(400);
    } else {
      stream.close();  // timeout, end of stream, reset: nobody to answer
    }
  }

  // Reads until the parser has the whole head. The parser's own put() keeps
  // the head limit, which Beast's read operations would measure only against
  // the bytes not yet parsed.
  asio::awaitable<error_code> readHead(RequestParser& parser) {
    for (;;) {
      if (buf.size() > 0) {
        error_code ec;
        const std::size_t used = parser.put(buf.data(), ec);
        buf.consume(used);
        if (ec && ec != bhttp::error::need_more) co_return ec;
        if (parser.is_header_done()) co_return error_code{};
        if (!ec && used > 0) continue;
      }
      // Sized as Beast's own reads are: the free capacity, at least 512
      // bytes. What is left unparsed is less than the head limit, so the
      // buffer, allowed the limit and two chunks, always has room.
      const std::size_t room = beast::read_size(buf, 65536);
      if (room == 0) co_return error_code(bhttp::error::header_limit);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(room), kAwait);
      buf.commit(n);
      if (ec == asio::error::eof)
        co_return error_code(parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream);
      if (ec) co_return ec;
    }
  }

  asio::awaitable<void> serve();
};

asio::awaitable<void> Conn::serve() {
  const ServerSettings& s = srv->settings;
  bool first = true;
  const auto firstDeadline = Clock::now() + s.readTimeout;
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

    if (srv->stopping()) keepAlive = false;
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

}  // namespace

bool Server::Impl::track(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  if (shuttingDown) return false;
  tracked.emplace(c.get(), c);
  return true;
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(connectionExecutor(), kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open() || stopping()) co_return;
      // Out of descriptors or similar: wait a little instead of spinning.
      base::logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(delay.count()) + "ms");
      asio::steady_timer timer(acceptor.get_executor(), delay);
      co_await timer.async_wait(kAwait);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    setKeepAliveOptions(socket);
    std::string peer = peerAddress(socket);
    auto slot = peers->admit(peer);
    if (!slot) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto conn = std::make_shared<Conn>(self, std::move(socket), std::move(peer), std::move(slot));
    if (!track(conn)) {
      conn->stream.close();
      continue;
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, session(std::move(conn)), [](std::exception_ptr) {});
  }
}

// Every kSweepInterval: closes the connections whose deadline has passed, on
// their own executors. Runs while the server accepts or has connections
// left, so requests still answered during a shutdown keep their timeouts.
asio::awaitable<void> Server::Impl::sweepLoop() {
  auto self = shared_from_this();
  asio::steady_timer timer(acceptor.get_executor());
  std::vector<std::shared_ptr<Conn>> late;
  for (;;) {
    timer.expires_after(kSweepInterval);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu);
      if (!acceptor.is_open() && tracked.empty()) co_return;
      for (auto& [ptr, weak] : tracked)
        if (auto c = weak.lock(); c && c->stream.expired(now)) late.push_back(std::move(c));
    }
    for (auto& c : late) asio::post(c->stream.get_executor(), [c] { c->closeIfExpired(); });
    late.clear();
  }
}

// ---------------------------------------------------------------------------

Server::Server(asio::io_context& io, const Engine& engine, ServerSettings settings,
               std::vector<asio::io_context*> connectionContexts)
    : impl_(std::make_shared<Impl>(io, engine, std::move(settings), std::move(connectionContexts))) {}

Server::~Server() {
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ec;
    impl->acceptor.close(ec);
  });
}

unsigned short Server::port() const { return impl_->boundPort; }

base::Status Server::listen() {
  const std::string& addr = impl_->settings.addr;
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::fail("listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return base::fail("listen tcp: address " + addr + ": too many colons in address");

  unsigned long port = 0;
  if (!portText.empty()) {
    if (std::all_of(portText.begin(), portText.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      port = portText.size() > 5 ? 65536 : std::stoul(portText);
      if (port > 65535) return base::fail("listen tcp: address " + portText + ": invalid port");
    } else {
      servent entry{};
      servent* found = nullptr;
      char scratch[1024];
      if (::getservbyname_r(portText.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || !found)
        return base::fail("listen tcp: lookup tcp/" + portText + ": unknown port");
      port = ntohs(static_cast<uint16_t>(found->s_port));
    }
  }

  std::vector<tcp::endpoint> candidates;
  std::string shown = addr;
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(impl_->io);
      const auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) {
        const std::string why = ec == asio::error::host_not_found ? "no such host" : lowerFirst(ec.message());
        return base::fail("listen tcp: lookup " + host + ": " + why);
      }
      // One address only, IPv4 preferred.
      tcp::endpoint chosen = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          chosen = r.endpoint();
          break;
        }
      }
      candidates.push_back(chosen);
    }
    const auto& ep = candidates.front();
    shown = (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) + ":" +
            std::to_string(port);
  }

  tcp::acceptor& acc = impl_->acceptor;
  error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    const bool lastChance = i + 1 == candidates.size();
    acc.open(ep.protocol(), ec);
    if (ec) {
      if (!lastChance) continue;  // no IPv6 here: fall back to IPv4
      return base::fail("listen tcp " + shown + ": socket: " + lowerFirst(ec.message()));
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      error_code ignored;
      acc.close(ignored);
      // An address in use or forbidden stays so on IPv4; only a missing IPv6
      // stack is worth the second try.
      if (!lastChance && (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL))
        continue;
      return base::fail("listen tcp " + shown + ": bind: " + lowerFirst(ec.message()));
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acc.close(ignored);
      return base::fail("listen tcp " + shown + ": listen: " + lowerFirst(ec.message()));
    }
    impl_->boundPort = acc.local_endpoint(ec).port();
    return {};
  }
  return base::fail("listen tcp " + shown + ": no usable address");
}

void Server::start() {
  auto impl = impl_;
  asio::co_spawn(impl->acceptor.get_executor(), impl->sweepLoop(), [](std::exception_ptr failure) {
    if (failure) base::logLine("http: timeout sweep stopped");
  });
  asio::co_spawn(impl->acceptor.get_executor(), impl->acceptLoop(), [](std::exception_ptr failure) {
    // Only an allocation failure could get here; the io threads must not see it.
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      base::logLine(std::string("http: accept loop stopped: ") + e.what());
    } catch (...) {
      base::logLine("http: accept loop stopped");
    }
  });
}

base::Status Server::shutdown(std::chrono::steady_clock::duration deadline) {
  const auto until = Clock::now() + deadline;
  auto impl = impl_;
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(impl->mu);
    impl->shuttingDown = true;
    for (auto& [ptr, weak] : impl->tracked)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  // Stop accepting first, so nothing new arrives while we wait.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(impl->acceptor.get_executor(), [impl, closed] {
    error_code ec;
    impl->acceptor.close(ec);
    closed->set_value();
  });
  done.wait_until(until);
  for (auto& c : open) {
    auto ex = c->stream.get_executor();
    asio::post(ex, [c] { c->closeIfIdle(); });
  }
  open.clear();

  std::unique_lock lock(impl->mu);
  if (!impl->cv.wait_until(lock, until, [&] { return impl->tracked.empty(); }))
    return base::fail("context deadline exceeded");
  return {};
}

}  // namespace quillmesh::http
