#pragma once
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/context.hpp"

namespace quillmesh::http {

// A connection taken over from the HTTP server. The socket's executor is the
// one that serialises the connection's work (a strand, or a loop run by a
// single thread); run every operation on the socket through it.
struct Hijacked {
  boost::asio::ip::tcp::socket socket;
  // Keeps the connection counted against its peer's connection limit: hold
  // it for as long as the socket stays open.
  std::shared_ptr<void> hold{};
};

}  // namespace quillmesh::http
