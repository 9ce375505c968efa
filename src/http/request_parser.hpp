#pragma once
// Reading one HTTP/1.x request off the wire: the incremental head and body
// parser the server feeds from its socket, and the checks on what it
// produced. Included by the server and by the tests that drive the parser
// with bytes of their own; it brings in Beast's parser, so keep it out of
// other headers. A parser belongs to one connection and is used by one
// thread at a time.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/context.hpp"

namespace quillmesh::http {

// Parses straight into our Request. Beast's own field container caps a
// header line at 64 KiB and throws beyond that, from inside the read
// operation; here any line up to the head limit is fine, and the fields are
// packed so that a head of many tiny lines costs about its own size. Limits
// are header_limit() and body_limit().
//
// Feed the head through this class's put(), never through Beast's read
// operations: Beast measures its head limit against the bytes it has not yet
// taken, and it takes the start line and each complete field as they come,
// so a head sent in pieces could pass far beyond the limit. put() counts
// every head byte taken and gives Beast no more than what is left of the
// limit, so the limit holds exactly however the bytes are split. Once the
// head is done, Beast's body reading may take over.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;

  Request req;

  // Hides the base's setters and feeder on purpose: callers that know this
  // type get the counted head.
  void header_limit(std::uint32_t v) {
    headLimit_ = v;
    basic_parser::header_limit(v);
  }
  std::size_t put(boost::asio::const_buffer buffer, error_code& ec);

 private:
  using string_view = boost::beast::string_view;

  std::uint32_t headLimit_ = 8 * 1024;  // Beast's default
  std::size_t headTaken_ = 0;           // head bytes the base parser has consumed

  // What the Transfer-Encoding fields said, over all of their lines.
  bool sawTransferEncoding_ = false;
  bool lastCodingChunked_ = false;
  int chunkedCodings_ = 0;

  void noteTransferCodings(std::string_view value);

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}
};

// Whether a comma-separated header value lists token (ASCII case ignored).
bool hasToken(std::string_view value, std::string_view token);

// Splits the request target into the decoded path and the raw query. False
// for a target that is not a path, "*", an absolute URL or (for CONNECT) an
// authority, or whose path has a bad percent escape.
bool splitTarget(std::string_view target, std::string_view method, std::string& path, std::string& rawQuery);

}  // namespace quillmesh::http
