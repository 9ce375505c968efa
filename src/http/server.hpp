#pragma once
// The HTTP/1.x server: one accept loop and one coroutine per connection, each
// on its own strand of the caller's io_context. Socket and parser types stay
// in server_internal.hpp, which only the server's own files include.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace boost::asio {
class io_context;
}

namespace quillmesh::base::metrics {
class Counter;
}

namespace quillmesh::http {

class Engine;

struct ServerSettings {
  std::string addr = ":8080";               // host:port; an empty host means every interface
  std::chrono::seconds readTimeout{5};      // one request, head and body, from its first byte
  std::chrono::seconds writeTimeout{10};    // the answer, counted from the end of the head
  std::chrono::seconds idleTimeout{60};     // between requests on a keep-alive connection
  std::size_t maxHeaderBytes = (1u << 20) + 4096;
  std::size_t maxBodyBytes = 1u << 20;
  // Open connections per peer address, taken-over ones included until their
  // socket closes; past it a new connection is closed at once. 0: no limit.
  std::size_t maxConnsPerIP = 0;
  // Peers the connection limit does not apply to (given the peer's IP text).
  std::function<bool(std::string_view)> unlimitedPeer;
  // Counts the connections closed at once because their peer was at its
  // limit; nothing is counted when null.
  base::metrics::Counter* refusedConnections = nullptr;
};

class Server {
 public:
  // Accepts on io. Accepted connections are dealt round-robin to
  // connectionContexts, each of which must be run by exactly one thread (a
  // connection's work then never crosses threads and needs no strand), or
  // served on strands of io when empty.
  Server(boost::asio::io_context& io, const Engine& engine, ServerSettings settings,
         std::vector<boost::asio::io_context*> connectionContexts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves, binds and listens. Errors read like
  // "listen tcp :8080: bind: address already in use".
  base::Status listen();
  // Starts the accept loop on the io_context (after a successful listen()).
  void start();
  // Any thread: from now on every answer closes its connection, so that a
  // balancer moving traffic away keeps no connection of ours to reuse.
  void stopKeepAlive();
  // Stops accepting, closes idle connections and waits until the requests in
  // progress are answered, at most `deadline`. Connections taken over by a
  // handler are not waited for. Blocks the calling thread, which must not be
  // one of the io_context's threads. Error "context deadline exceeded" when
  // the deadline passes first.
  //
  // A graceful shutdown (behind a balancer) also serves what a balancer may
  // already have sent: connections the kernel completed before the listener
  // closed are accepted and answered instead of being reset, and a
  // connection that has not sent its first request yet gets up to
  // firstRequestGrace to send it instead of being closed as idle.
  base::Status shutdown(std::chrono::steady_clock::duration deadline, bool graceful = false);
  static constexpr std::chrono::seconds firstRequestGrace{1};
  // The bound port (useful after listening on port 0).
  unsigned short port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmesh::http
