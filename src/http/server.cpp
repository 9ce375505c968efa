// The listener: binding the address, accepting with back-off when out of
// descriptors, the per-peer connection limit, the sweep that ends
// connections past their deadline, and shutdown. A connection's own life
// is in server_connection.cpp.
#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "http/peer_counts.hpp"
#include "http/server_internal.hpp"

namespace quillmesh::http {

namespace {

// How often the server looks for connections past their deadline. Timeouts
// are whole seconds, so ending a connection up to this much late is
// harmless, and no request pays for arming and cancelling timers.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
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

}  // namespace

Server::Impl::Impl(asio::io_context& io, const Engine& engine, ServerSettings s, std::vector<asio::io_context*> spread)
    : io(io),
      engine(engine),
      settings(std::move(s)),
      acceptor(asio::make_strand(io)),
      spread(std::move(spread)),
      peers(std::make_shared<PeerCounts>(settings.maxConnsPerIP, settings.unlimitedPeer)) {}

bool Server::Impl::track(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  // A graceful shutdown serves what was accepted before the listener closed.
  if (shuttingDown && !graceful) return false;
  tracked.emplace(c.get(), c);
  return true;
}

void Server::Impl::admit(tcp::socket socket) {
  setKeepAliveOptions(socket);
  std::string peer = peerAddress(socket);
  auto slot = peers->admit(peer);
  if (!slot) {
    if (settings.refusedConnections) settings.refusedConnections->inc();
    error_code ignored;
    socket.close(ignored);
    return;
  }
  auto conn = std::make_shared<Conn>(shared_from_this(), std::move(socket), std::move(peer), std::move(slot));
  if (!track(conn)) {
    conn->stream.close();
    return;
  }
  auto ex = conn->stream.get_executor();
  asio::co_spawn(ex, session(std::move(conn)), [](std::exception_ptr) {});
}

// A connection the kernel has completed is one a client (a balancer) may
// already have sent its request on; closing the listener would reset it
// unanswered, where a refused connection would have gone elsewhere.
void Server::Impl::acceptWaiting() {
  error_code ec;
  acceptor.non_blocking(true, ec);
  for (;;) {
    tcp::socket socket(connectionExecutor());
    acceptor.accept(socket, ec);
    if (ec) return;
    admit(std::move(socket));
  }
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
    admit(std::move(socket));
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

void Server::stopKeepAlive() { impl_->noKeepAlive.store(true, std::memory_order_relaxed); }

base::Status Server::shutdown(std::chrono::steady_clock::duration deadline, bool graceful) {
  const auto until = Clock::now() + deadline;
  auto impl = impl_;
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(impl->mu);
    impl->shuttingDown = true;
    impl->graceful = graceful;
    for (auto& [ptr, weak] : impl->tracked)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  // Stop accepting first, so nothing new arrives while we wait.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(impl->acceptor.get_executor(), [impl, closed, graceful] {
    if (graceful && impl->acceptor.is_open()) impl->acceptWaiting();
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
