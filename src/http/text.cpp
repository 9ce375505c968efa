/*
 * Turns paths, queries and log fields into the forms that routing, URLs, HTML pages and log lines
 * need. Apart from the status table, the string helpers build a new string and leave their input
 * untouched, and no mutable state is kept here, so calls may come in any order. Joining relies on
 * the path cleaner; masking a target cuts off the query and hands it to the query masker, which
 * tests one key at a time. Both percent-escapers share one byte encoder, and both padders measure
 * with the same character count.
 */
#include "http/text.hpp"

#include <arpa/inet.h>

#include <vector>

#include "base/strings.hpp"

namespace quillmesh::http {

// The views point at string literals and so never dangle. An unlisted code gives a view whose
// data() is null, so test empty() before treating it as a C string.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Segments are kept on a stack that ".." pops: "/a/./b//../c" pushes a and b, drops b, pushes c
// and gives "/a/c". A final slash is lost, which joinPaths makes up for.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // i may equal p.size() after a final slash; substr then yields an empty segment and the break
  // below ends the loop.
  while (i <= p.size()) {
    const auto slash = p.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    const std::string_view seg = p.substr(i, end - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      // A ".." already on the stack must not be popped, or "../../a" would shrink to "a". At the
      // root there is nothing above, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached by relative paths that cancel out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

// An empty relative part returns the prefix as it stands, uncleaned. Otherwise doubled slashes at
// the seam are harmless: "/v1/" and "/users/" clean to "/v1/users", then regain the final slash.
std::string joinPaths(std::string_view absolute, std::string_view relative) {
  if (relative.empty()) return std::string(absolute);
  std::string joined;
  if (absolute.empty())
    joined = cleanPath(relative);
  else
    joined = cleanPath(std::string(absolute) + "/" + std::string(relative));
  // back() is valid because cleanPath never returns an empty string. The second test keeps a bare
  // "/" from becoming "//".
  if (relative.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The unsigned parameter keeps both table indexes within 0 to 15; a negative char would index
// before the table.
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

// "%" is not kept, so text that is already escaped gets escaped again: "%20" becomes "%2520". Pass
// decoded paths only.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Compares the unescaped key, so an escaped spelling is masked too; if unescaping fails, the raw
// text is compared instead. The match is case-sensitive.
bool isTokenKey(std::string_view rawKey) {
  std::string key;
  if (!base::queryUnescape(rawKey, key)) key.assign(rawKey);
  return key == "access_token" || key == "token";
}

}  // namespace

std::string escapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (const char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c))
      out.push_back(ch);
    else
      appendEscaped(out, c);
  }
  return out;
}

// Unlike escapePath, this leaves "%" and all other ASCII alone, so existing escapes survive.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80)
      appendEscaped(out, c);
    else
      out.push_back(ch);
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Walks the pairs between "&" signs, copying empty ones too: "a=1&&token=x" gives "a=1&&token=*".
// The key is written back in its received spelling, not the unescaped one.
std::string maskTokenQuery(std::string_view rawQuery) {
  std::string out;
  out.reserve(rawQuery.size());
  std::size_t i = 0;
  while (true) {
    const auto amp = rawQuery.find('&', i);
    const std::string_view pair = rawQuery.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    // Only the first "=" splits, so a value containing "=" is masked whole. Without one, npos
    // makes the whole pair the key.
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (!pair.empty() && isTokenKey(key)) {
      out.append(key);
      out += "=*";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    i = amp + 1;
  }
  return out;
}

std::string maskTokenTarget(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  out += maskTokenQuery(target.substr(q + 1));
  return out;
}

// Skips UTF-8 continuation bytes (10xxxxxx): "µs" is three bytes but counts as 2. Malformed input
// is not detected.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Longer text is never cut. The n < width test also stops the unsigned subtraction from wrapping
// round.
std::string padLeft(std::string_view s, std::size_t width) {
  const std::size_t n = runeCount(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(s);
  return out;
}

std::string padRight(std::string_view s, std::size_t width) {
  const std::size_t n = runeCount(s);
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// inet_pton needs a terminated string, which a view does not promise, hence the copy. The limit of
// 63 leaves room for the terminator and exceeds the longest IPv6 text form.
bool isIPAddress(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  char buf[64];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  unsigned char addr[16];
  return ::inet_pton(AF_INET, buf, addr) == 1 || ::inet_pton(AF_INET6, buf, addr) == 1;
}

}  // namespace quillmesh::http
