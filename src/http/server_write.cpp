// Writing an answer: a handler's response as it goes on the wire, the
// plain-text refusal of a request that is not routed, and the linger that
// lets the client read our last answer before the connection closes.
#include <algorithm>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/write.hpp>

#include "base/strings.hpp"
#include "http/server_internal.hpp"
#include "http/text.hpp"

namespace quillmesh::http {

namespace {

// How long a closing connection keeps reading what the client still sends,
// so that the kernel does not answer it with a reset before the client has
// read our last answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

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

// The plain-text answer to a request refused before routing; the connection
// is closed after it.
std::string plainError(int code) {
  const std::string text = std::to_string(code) + " " + std::string(statusText(code));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

}  // namespace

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

asio::awaitable<void> Conn::lingerClose() {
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

asio::awaitable<void> Conn::refuse(int code) {
  const std::string answer = plainError(code);
  stream.expires_after(srv->settings.writeTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kAwait);
  if (ec) {
    stream.close();
    co_return;
  }
  co_await lingerClose();
}

}  // namespace quillmesh::http
