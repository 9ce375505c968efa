#include "http/request_parser.hpp"

#include <algorithm>

#include <boost/beast/http/error.hpp>

#include "base/strings.hpp"

namespace quillmesh::http {

namespace bhttp = boost::beast::http;

std::size_t RequestParser::put(boost::asio::const_buffer buffer, error_code& ec) {
  if (is_header_done()) return basic_parser::put(buffer, ec);
  // Whatever of the head is still missing must fit in what the limit leaves.
  const std::size_t left = headLimit_ - std::min<std::size_t>(headTaken_, headLimit_);
  const bool capped = buffer.size() >= left;
  const char* data = static_cast<const char*>(buffer.data());
  const std::size_t used = basic_parser::put(boost::asio::const_buffer(data, capped ? left : buffer.size()), ec);
  if (is_header_done()) {
    if (!capped || !eager() || is_done() || (ec && ec != bhttp::error::need_more)) return used;
    // An eager parser went on into the body and stopped at the cap; the body
    // is not counted against the head limit, so it goes on without one.
    ec = {};
    return used + basic_parser::put(boost::asio::const_buffer(data + used, buffer.size() - used), ec);
  }
  headTaken_ += used;
  // Every byte the limit allows was there and the head did not end in them.
  if (ec == bhttp::error::need_more && capped) ec = bhttp::error::header_limit;
  return used;
}

void RequestParser::noteTransferCodings(std::string_view value) {
  sawTransferEncoding_ = true;
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    coding = base::trimSpace(coding.substr(0, coding.find(';')));
    if (!coding.empty()) {
      lastCodingChunked_ = base::iequals(coding, "chunked");
      if (lastCodingChunked_) ++chunkedCodings_;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code&) {
  req.method.assign(method.data(), method.size());
  req.target.assign(target.data(), target.size());
  req.version = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) {
  const std::string_view v(value.data(), value.size());
  if (f == bhttp::field::transfer_encoding) noteTransferCodings(v);
  req.headers.push_back({std::string_view(name.data(), name.size()), v});
}

void RequestParser::on_header_impl(error_code& ec) {
  // Only a coding list that ends in one "chunked" says where the body
  // ends. Any other list would leave the body to be read as the next
  // request, so the request is refused and the connection closed.
  if (sawTransferEncoding_ && (!lastCodingChunked_ || chunkedCodings_ != 1)) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  req.headers.shrinkToFit();
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The parser has already refused lengths above the body limit.
  if (length) req.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req.body.append(body.data(), body.size());
  return body.size();
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (base::iequals(base::trimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool splitTarget(std::string_view target, std::string_view method, std::string& path, std::string& rawQuery) {
  path.clear();
  rawQuery.clear();
  if (target == "*") {
    // One character appended, not a literal assigned: g++ 12 warns wrongly
    // (-Wrestrict) about the assignment once this function is inlined.
    path.push_back('*');
    return true;
  }
  if (method == "CONNECT" && (target.empty() || target.front() != '/')) return !target.empty();
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    const auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    rest.remove_prefix(scheme + 3);
    const auto start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view{} : rest.substr(start);
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) rawQuery.assign(rest.substr(q + 1));
  return base::pathUnescape(rest.substr(0, q), path);
}

}  // namespace quillmesh::http
