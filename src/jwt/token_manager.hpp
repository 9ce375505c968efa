#pragma once
// Issues and validates the bearer tokens (HS256 compact JWS). Validation
// results are cached per token text. Revoked token ids, and per user the
// instant before which that user's tokens no longer count, are held in
// memory and consulted on every validation, cached or not, so a revocation
// takes effect at once; whoever revokes fills them (the application, from
// its own requests and from the shared database). A background task prunes
// the cache and the lapsed revocations.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.hpp"
#include "base/time.hpp"
#include "jwt/claims.hpp"
#include "jwt/options.hpp"

namespace quillmesh::jwt {

namespace jws {
class HmacKey;
}

class TokenManager;

// Fails when the secret is shorter than 32 bytes or uses fewer than three of
// the classes upper case, lower case, digit, other; so does a previous
// secret in opts, its message then starting "previous secret: ". opts null:
// defaults.
base::Result<std::unique_ptr<TokenManager>> NewTokenManager(std::string secret, const JWTOptions* opts = nullptr);

class TokenManager {
 public:
  ~TokenManager();
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  // opts null: DefaultTokenOptions().
  base::Result<std::string> GenerateToken(std::string_view subject, const TokenOptions* opts = nullptr);
  base::Result<std::string> GenerateToken(std::string_view subject, const TokenOptions& opts) {
    return GenerateToken(subject, &opts);
  }

  // Every caller served from one cache entry shares the same claims record.
  // A token longer than jws::maxTokenBytes is refused without being looked
  // up or stored.
  base::Result<std::shared_ptr<const StandardClaims>> ValidateToken(std::string_view tokenStr);

  bool IsBlacklisted(std::string_view tokenStr);
  // Any thread. The token with id tokenID is refused until `lapses` (its own
  // expiry: after it, the token is refused anyway).
  void RevokeTokenID(std::string_view tokenID, const base::Time& lapses);
  // Any thread. userID's tokens issued before `since` (whole seconds, as
  // "iat" is) are refused from now on; an earlier instant than the one held
  // changes nothing.
  void RevokeIssuedBefore(std::string_view userID, const base::Time& since);
  void CleanBlacklist();
  // Ends the cleanup task; later calls do nothing.
  void Shutdown();

  // Current number of cached validation results.
  std::size_t cacheEntries() const;

 private:
  friend base::Result<std::unique_ptr<TokenManager>> NewTokenManager(std::string, const JWTOptions*);
  TokenManager(std::string secret, const JWTOptions& opts);

  using Result = base::Result<std::shared_ptr<const StandardClaims>>;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  struct cacheItem {
    std::shared_ptr<const StandardClaims> claims;  // null for a failed validation
    std::optional<base::Error> err;
    int64_t timestamp = 0;  // Unix nanoseconds when stored
  };

  static constexpr std::size_t blacklistSegments = 16;

  base::Time now() const;
  std::optional<Result> checkCache(std::string_view token, const base::Time& now);
  void cacheResult(std::string_view token, const Result& result);
  void evictOldestCache(int64_t count);
  void cleanCache();
  static bool isTokenFormatValid(std::string_view token);
  bool revoked(const StandardClaims& claims);
  Result validate(std::string_view tokenStr, const base::Time& at);
  static std::size_t getLockIndex(std::string_view token);
  void startCleanupRoutine(std::stop_token stop);
  void logf(const std::string& line) const;

  std::string secretKey;
  std::unique_ptr<jws::HmacKey> hmacKey;
  // The secret being rotated out, for validation only; null when none.
  std::unique_ptr<jws::HmacKey> previousKey;
  std::array<TextMap<base::Time>, blacklistSegments> blacklist;
  mutable std::array<std::shared_mutex, blacklistSegments> blacklistLock;
  TextMap<int64_t> validFrom;  // user id -> Unix seconds
  mutable std::shared_mutex validFromLock;
  TextMap<cacheItem> cache;
  mutable std::shared_mutex cacheLock;
  int64_t cacheSize;
  std::chrono::nanoseconds cacheTTL;
  std::chrono::nanoseconds cleanInterval;
  std::chrono::nanoseconds accessTokenExpiry;
  std::chrono::nanoseconds refreshTokenExpiry;
  std::chrono::nanoseconds notBeforeLeeway;
  bool enableLog;
  bool enableCache;
  std::function<base::Time()> clock;

  // The cleanup task; declared last so it stops before anything it uses goes.
  std::mutex stopMutex;
  std::condition_variable_any stopCleanup;
  std::optional<std::jthread> cleanupTicker;
};

}  // namespace quillmesh::jwt
