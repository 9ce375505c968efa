#pragma once
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/context.hpp"

namespace quillmesh::http {

// A connection taken over from the HTTP server. The socket's executor is the
// one that serialises the connection's work (a strand, or a loop run by a
// single thread); run every operation on the socket through it.
struct Hijacked {
  boost::asio::ip::tcp::socket socket;
};

}  // namespace quillmesh::http
