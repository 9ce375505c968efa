/*
 * Decides whether an HTTP request may become a WebSocket connection and writes either answer.
 * checkHandshake() yields 0 or a status that suits refuseHandshake(). switchingProtocols() takes
 * the key as it comes, so checkHandshake() has to pass first.
 */
#include "websocket/handshake.hpp"

#include <openssl/evp.h>

#include "base/strings.hpp"

namespace quillmesh::websocket {

namespace {

// Fixed by the WebSocket protocol: clients compute the accept value with the same text and fail
// the connection on a mismatch.
constexpr std::string_view keyGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isTokenOctet(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

std::string_view skipSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string_view statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

}  // namespace

bool headerHasToken(const http::Request& req, std::string_view name, std::string_view value) {
  for (const auto& h : req.headers) {
    if (!base::iequals(h.name, name)) continue;
    std::string_view s = h.value;
    for (;;) {
      s = skipSpace(s);
      std::size_t n = 0;
      while (n < s.size() && isTokenOctet(static_cast<unsigned char>(s[n]))) ++n;
      const std::string_view token = s.substr(0, n);
      if (token.empty()) break;
      s = skipSpace(s.substr(n));
      // A token counts only when a comma or the end follows, so "upgrade foo" does not match
      // upgrade, while "keep-alive, Upgrade" matches on its second round. The break leaves this
      // line only; later headers of the same name are still tried.
      if (!s.empty() && s[0] != ',') break;
      if (base::iequals(token, value)) return true;
      if (s.empty()) break;
      s.remove_prefix(1);
    }
  }
  return false;
}

bool isValidChallengeKey(std::string_view key) {
  // 16 bytes are 22 significant characters and two padding characters.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (std::size_t i = 0; i < 22; ++i)
    if (!isBase64Char(key[i])) return false;
  return true;
}

// The key is hashed as text, not decoded. SHA-1 gives 20 bytes, which become 28 base64 characters
// plus a terminating NUL, so encoded has room to spare; n leaves the NUL out.
std::string acceptKey(std::string_view key) {
  std::string input;
  input.reserve(key.size() + keyGUID.size());
  input.append(key);
  input.append(keyGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLen));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// The order picks the status: a POST without upgrade headers gets 400, and 405 is given only once
// both headers ask for WebSocket.
int checkHandshake(const http::Request& req) {
  if (!headerHasToken(req, "Connection", "upgrade")) return 400;
  if (!headerHasToken(req, "Upgrade", "websocket")) return 400;
  if (req.method != "GET") return 405;
  if (!headerHasToken(req, "Sec-Websocket-Version", "13")) return 400;
  const auto key = req.header("Sec-Websocket-Key");
  if (!key || !isValidChallengeKey(*key)) return 400;
  return 0;
}

void refuseHandshake(http::Context& c, int status) {
  // Tells a client that asked for another version which one is spoken here.
  c.setHeader("Sec-Websocket-Version", "13");
  c.setHeader("X-Content-Type-Options", "nosniff");
  std::string body(statusText(status));
  body.push_back('\n');
  c.write(status, "text/plain; charset=utf-8", std::move(body));
}

std::string switchingProtocols(std::string_view key) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out += acceptKey(key);
  out += "\r\n\r\n";
  return out;
}

}  // namespace quillmesh::websocket
