#include "interfaces/rest/middlewares/trust_info.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "jwt/token_manager.hpp"

namespace quillmesh::interfaces::rest::middlewares {

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims white space in the Unicode sense at both ends, so a token pasted
// with a no-break space around it is still found.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto r = base::decodeRune(s, 0);
    if (r.value == 0xFFFD && r.width == 1) break;
    if (!isUnicodeSpace(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Walk back to the start of the last character (at most 3 continuation bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto r = base::decodeRune(s, start);
    if (start + r.width != s.size() || !isUnicodeSpace(r.value)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string findToken(const http::Request& req) {
  if (const auto auth = req.header("Authorization")) {
    constexpr std::string_view scheme = "Bearer ";
    if (auth->size() > scheme.size() && std::string_view(*auth).starts_with(scheme)) {
      const auto candidate = trimSpace(std::string_view(*auth).substr(scheme.size()));
      if (!candidate.empty()) return std::string(candidate);
    }
  }
  // A present but blank "access_token" ends the search: "token" is only
  // consulted when "access_token" is missing or empty.
  if (auto v = req.query("access_token"); v && !v->empty()) return std::string(trimSpace(*v));
  if (auto v = req.query("token"); v && !v->empty()) return std::string(trimSpace(*v));
  return {};
}

boost::asio::awaitable<void> trustInfo(jwt::TokenManager& tokens, http::Context& c) {
  const std::string token = findToken(c.request());
  if (!token.empty()) {
    if (auto claims = tokens.ValidateToken(token); claims && !(*claims)->Subject.empty()) {
      c.set("user_id", std::string((*claims)->Subject));
      // For the handlers that act on the token itself (sign-out) or remember
      // it (a signalling session, ended when the token is revoked).
      c.set("token_claims", *claims);
    }
  }
  co_await c.next();
}

}  // namespace

http::Handler GetTrustInfo(jwt::TokenManager& tokenManager) {
  return [&tokenManager](http::Context& c) { return trustInfo(tokenManager, c); };
}

}  // namespace quillmesh::interfaces::rest::middlewares
