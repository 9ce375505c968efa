// Reading a request's head off a connection, and what a read that failed
// is answered with. The body is read by Beast (server_connection.cpp).
#include <cstddef>

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "http/request_parser.hpp"
#include "http/server_internal.hpp"

namespace quillmesh::http {

namespace bhttp = boost::beast::http;

// Reads until the parser has the whole head. The parser's own put() keeps
// the head limit, which Beast's read operations would measure only against
// the bytes not yet parsed.
asio::awaitable<error_code> Conn::readHead(RequestParser& parser) {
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

// After a failed read: answer what deserves an answer, then end.
asio::awaitable<void> Conn::readFailed(const error_code& ec) {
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

}  // namespace quillmesh::http
