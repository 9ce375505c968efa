#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/time.hpp"

namespace quillmesh::jwt {

// The kind of a token, written as its "type" claim.
using TokenType = std::string;
inline constexpr const char* AccessToken = "access";

struct JWTOptions {
  bool EnableLog = false;
  // Period of the cleanup task; zero or negative starts no task.
  std::chrono::nanoseconds BlacklistCleanInterval = std::chrono::minutes(10);
  bool EnableCache = true;
  // Entry count at which storing a result first evicts the oldest fifth.
  int64_t CacheSize = 1000;
  std::chrono::nanoseconds CacheTTL = std::chrono::minutes(5);
  std::chrono::nanoseconds AccessTokenExpiry = std::chrono::minutes(15);
  std::chrono::nanoseconds RefreshTokenExpiry = std::chrono::hours(24);
  // How far a token's "nbf" may lie ahead of this clock and the token still
  // be accepted: instances whose clocks differ by a little accept each
  // other's fresh tokens at once. "exp" has no leeway.
  std::chrono::nanoseconds NotBeforeLeeway = std::chrono::seconds(30);
  // Source of the current time for issuing, validating and cache ages; the
  // system clock when empty. Lets tests move time without sleeping.
  std::function<base::Time()> Clock;
  // A secret being rotated out: tokens it signed still validate, but no new
  // token is signed with it. Empty: none. Held to the same strength rules
  // as the secret itself; never logged.
  std::string PreviousSecret;
};

JWTOptions DefaultJWTOptions();

struct TokenOptions {
  // Lifetime of the token; zero or negative picks the lifetime of its type.
  std::chrono::nanoseconds ExpiresIn{0};
  ::quillmesh::jwt::TokenType TokenType = AccessToken;  // empty means "access"
  std::string SessionID;                                // "sid" when not empty
  std::string TokenID;  // "jti"; empty means the issue instant in Unix nanoseconds
  // The issue instant ("iat", "nbf", and the start of the lifetime); the
  // current time when empty. A token issued right after its user's tokens
  // were revoked names the revocation's own second, so that it is not
  // taken for one issued before.
  std::optional<base::Time> IssuedAt;
};

TokenOptions DefaultTokenOptions();

}  // namespace quillmesh::jwt
