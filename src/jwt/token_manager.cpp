/*
 * Issues tokens, validates them through a result cache, and keeps the revocations that can
 * overrule a good signature. ValidateToken gets its result from the cache or from the blacklist,
 * format and jws::verify checks, then tests a success against revoked token ids and per-user
 * cut-off seconds, so revoking also reaches cached tokens. The cache, each blacklist segment and
 * the cut-offs have separate locks. If a cleanup interval is set, the constructor starts a thread
 * that periodically drops outdated entries; Shutdown, also called by the destructor, stops and
 * joins it.
 */
#include "jwt/token_manager.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "jwt/jws.hpp"

namespace quillmesh::jwt {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Integer division truncates towards zero; this steps one down when a remainder is left and the
// signs differ. For -1 and 1000000000 the quotient 0 becomes -1, the second just before 1970.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

base::Time wholeSeconds(int64_t unixNanos) {
  base::Time t;
  t.unix = floorDiv(unixNanos, kNanosPerSecond);
  t.nanos = 0;
  return t;
}

// Log prefix of a token: its first ten bytes.
std::string_view head(std::string_view token) { return token.substr(0, std::min<std::size_t>(token.size(), 10)); }

// "2025-10-16 09:44:57 +0000 UTC"
std::string instantText(const base::Time& t) {
  const auto c = base::toCivil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string out = buf;
  out += base::fractionText(t.nanos);
  if (t.offset == 0) {
    out += " +0000 UTC";
  } else {
    out += ' ';
    out += base::offsetText(t.offset);
  }
  return out;
}

}  // namespace

JWTOptions DefaultJWTOptions() { return JWTOptions{}; }

TokenOptions DefaultTokenOptions() { return TokenOptions{}; }

namespace {

// The length is counted in bytes, and three of the four kinds must occur: 32 lowercase letters and
// digits are refused, but with one of them replaced by "-" they pass.
base::Status checkStrength(std::string_view secret) {
  if (secret.size() < 32) {
    return base::fail("JWT secret key must be at least 32 characters long for security");
  }
  // Every byte outside ASCII belongs to a non-ASCII character (or to no valid
  // sequence at all); either way it counts as special, so bytes suffice.
  bool upper = false, lower = false, digit = false, special = false;
  for (const char ch : secret) {
    if (ch >= 'A' && ch <= 'Z') {
      upper = true;
    } else if (ch >= 'a' && ch <= 'z') {
      lower = true;
    } else if (ch >= '0' && ch <= '9') {
      digit = true;
    } else {
      special = true;
    }
  }
  if (int{upper} + int{lower} + int{digit} + int{special} < 3) {
    return base::fail(
        "JWT secret key should contain at least 3 different character types (uppercase, lowercase, numbers, special "
        "characters)");
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<TokenManager>> NewTokenManager(std::string secret, const JWTOptions* opts) {
  if (auto st = checkStrength(secret); !st) return std::unexpected(st.error());
  const JWTOptions defaults = DefaultJWTOptions();
  const JWTOptions& o = opts ? *opts : defaults;
  if (!o.PreviousSecret.empty()) {
    if (auto st = checkStrength(o.PreviousSecret); !st) return base::fail("previous secret: " + st.error().message);
  }
  return std::unique_ptr<TokenManager>(new TokenManager(std::move(secret), o));
}

// hmacKey reads the member secretKey because the parameter has been moved from by then. Members
// are initialised in declaration order, so secretKey must be declared ahead of hmacKey.
// previousKey stays null without an outgoing secret, and verify then makes no second attempt.
TokenManager::TokenManager(std::string secret, const JWTOptions& opts)
    : secretKey(std::move(secret)),
      hmacKey(std::make_unique<jws::HmacKey>(secretKey)),
      previousKey(opts.PreviousSecret.empty() ? nullptr : std::make_unique<jws::HmacKey>(opts.PreviousSecret)),
      cacheSize(opts.CacheSize),
      cacheTTL(opts.CacheTTL),
      cleanInterval(opts.BlacklistCleanInterval),
      accessTokenExpiry(opts.AccessTokenExpiry),
      refreshTokenExpiry(opts.RefreshTokenExpiry),
      notBeforeLeeway(opts.NotBeforeLeeway),
      enableLog(opts.EnableLog),
      enableCache(opts.EnableCache),
      clock(opts.Clock) {
  // Started in the body, when the members are set up, because the thread uses them through this.
  if (cleanInterval > std::chrono::nanoseconds::zero()) {
    cleanupTicker.emplace([this](std::stop_token stop) { startCleanupRoutine(std::move(stop)); });
  }
}

TokenManager::~TokenManager() { Shutdown(); }

base::Time TokenManager::now() const { return clock ? clock() : base::Time::nowUTC(); }

void TokenManager::logf(const std::string& line) const {
  if (enableLog) base::logLine(line);
}

base::Result<std::string> TokenManager::GenerateToken(std::string_view subject, const TokenOptions* opts) {
  if (subject.empty()) return base::fail("subject cannot be empty");
  const TokenOptions defaults = DefaultTokenOptions();
  const TokenOptions& o = opts ? *opts : defaults;

  const TokenType type = o.TokenType.empty() ? TokenType(AccessToken) : o.TokenType;
  std::chrono::nanoseconds lifetime = o.ExpiresIn;
  if (lifetime <= std::chrono::nanoseconds::zero()) {
    // Whatever type is not "access" gets the refresh lifetime, custom names included.
    lifetime = type == AccessToken ? accessTokenExpiry : refreshTokenExpiry;
  }
  std::string tokenID = o.TokenID.empty() ? std::to_string(now().unixNanos()) : o.TokenID;

  int64_t issued = o.IssuedAt ? o.IssuedAt->unixNanos() : now().unixNanos();
  if (!o.IssuedAt) {
    // "iat" holds whole seconds, and a password change refuses the user's
    // tokens from the next whole second back: one issued after the change
    // but within that second carries the change's own second, or it would
    // be refused the moment it was issued.
    std::shared_lock lock(validFromLock);
    if (!validFrom.empty()) {
      const auto it = validFrom.find(std::string(subject));
      // With a cut-off of 1001 and a clock at 1000.4, issued becomes 1001, and revoked later finds
      // 1001 < 1001 false. "nbf" moves along and then lies ahead of the clock, so using the token
      // at once relies on notBeforeLeeway. An IssuedAt given by the caller is not adjusted.
      if (it != validFrom.end() && issued < it->second * 1'000'000'000) issued = it->second * 1'000'000'000;
    }
  }
  StandardClaims claims;
  // The sum is floored, not the lifetime: issued at 1000.7 for 900 seconds gives "iat" 1000 and
  // "exp" 1900, so the token can lapse up to a second early.
  claims.ExpiresAt = wholeSeconds(issued + lifetime.count());
  claims.NotBefore = wholeSeconds(issued);
  claims.IssuedAt = wholeSeconds(issued);
  claims.ID = tokenID;
  claims.Subject = std::string(subject);
  claims.TokenType = type;
  claims.SessionID = o.SessionID;
  claims.TokenID = std::move(tokenID);

  auto token = jws::signHS256(*hmacKey, claims);
  if (!token) {
    logf("令牌签名失败: " + token.error().message);
    return token;
  }
  logf("已生成" + type + "令牌，主题: " + std::string(subject) + ", 过期时间: " + base::formatDuration(lifetime));
  return token;
}

TokenManager::Result TokenManager::ValidateToken(std::string_view tokenStr) {
  // Refused before any lookup and never stored, so that no cache entry holds
  // more than a few KiB of a client's text.
  if (tokenStr.size() > jws::maxTokenBytes) return base::fail("token is too long");
  const base::Time at = now();
  Result result = validate(tokenStr, at);
  // Asked after cache hits too, because RevokeTokenID and RevokeIssuedBefore leave the cache
  // untouched.
  if (result && revoked(**result)) return base::fail("token has been revoked");
  return result;
}

// Answers from the cache or works the result out and stores it, refusals included, so a bad token
// shown again costs a lookup instead of a MAC. The caller's single clock reading serves both the
// cache and the claim checks.
TokenManager::Result TokenManager::validate(std::string_view tokenStr, const base::Time& at) {
  if (enableCache) {
    if (auto hit = checkCache(tokenStr, at)) return std::move(*hit);
  }
  Result result = [&]() -> Result {
    if (IsBlacklisted(tokenStr)) return base::fail("token has been revoked");
    if (!isTokenFormatValid(tokenStr)) return base::fail("invalid token format");
    auto claims = jws::verify(*hmacKey, tokenStr, at, notBeforeLeeway, previousKey.get());
    if (!claims) return std::unexpected(std::move(claims.error()));
    return std::shared_ptr<const StandardClaims>(std::move(*claims));
  }();
  // A token that is not valid yet will be soon: a cached refusal would turn
  // it away for the cache's whole lifetime.
  if (enableCache && (result || result.error().message != jws::notValidYet)) cacheResult(tokenStr, result);
  return result;
}

std::optional<TokenManager::Result> TokenManager::checkCache(std::string_view token, const base::Time& at) {
  {
    std::shared_lock lock(cacheLock);
    const auto it = cache.find(token);
    if (it == cache.end()) return std::nullopt;
    const cacheItem& item = it->second;
    // An entry is served up to and including its full TTL: stored at second 100 with a TTL of 300,
    // it still counts at 400. cleanCache keeps the same boundary by erasing strictly older
    // entries.
    if (at.unixNanos() - item.timestamp <= cacheTTL.count()) {
      // The result is copied out under the lock, since item refers into the map and may be erased
      // once the lock is gone.
      std::optional<Result> hit;
      if (item.claims) {
        // A success is never served once the token itself has expired: the
        // token is validated afresh and refused.
        if (item.claims->ExpiresAt && !(at < *item.claims->ExpiresAt)) return std::nullopt;
        hit.emplace(item.claims);
      } else {
        hit.emplace(std::unexpected(item.err.value_or(base::Error("invalid token"))));
      }
      lock.unlock();
      if (enableLog) logf("使用缓存结果验证令牌: " + std::string(head(token)) + "...");
      return hit;
    }
  }
  // The shared lock was released at the end of the block above, so the entry is looked up again:
  // another thread may have erased it meanwhile.
  std::unique_lock lock(cacheLock);
  if (const auto it = cache.find(token); it != cache.end()) cache.erase(it);
  return std::nullopt;
}

void TokenManager::cacheResult(std::string_view token, const Result& result) {
  cacheItem item;
  if (result) {
    item.claims = *result;
  } else {
    item.err = result.error();
  }
  item.timestamp = now().unixNanos();
  std::unique_lock lock(cacheLock);
  // Eviction precedes the lookup because it may remove this token's own entry and invalidate an
  // iterator found earlier. With a size of 1000, a cache of 1000 entries drops 200 and holds 801
  // after a new token is added.
  if (static_cast<int64_t>(cache.size()) >= cacheSize) evictOldestCache(cacheSize / 5);
  if (const auto it = cache.find(token); it != cache.end()) {
    it->second = std::move(item);
  } else {
    cache.emplace(std::string(token), std::move(item));
  }
}

// Takes no lock itself: the caller must hold cacheLock exclusively, as cacheResult does.
void TokenManager::evictOldestCache(int64_t count) {
  if (count <= 0 || cache.empty()) return;
  // The count earliest-stored entries go; of equal instants the one met
  // first in the walk. A partial selection over (time, walk position) keys
  // gives that set in linear time instead of count full scans.
  struct Age {
    int64_t time;
    std::size_t walk;
    bool operator<(const Age& o) const { return time != o.time ? time < o.time : walk < o.walk; }
  };
  std::vector<Age> ages;
  std::vector<decltype(cache)::iterator> entries;
  ages.reserve(cache.size());
  entries.reserve(cache.size());
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    ages.push_back({it->second.timestamp, entries.size()});
    entries.push_back(it);
  }
  const std::size_t n = std::min<std::size_t>(static_cast<uint64_t>(count), ages.size());
  // Puts the n oldest in front in no particular order, which is enough because they all go. When n
  // covers the whole cache there is nothing to select.
  if (n < ages.size()) std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(n), ages.end());
  for (std::size_t i = 0; i < n; ++i) cache.erase(entries[ages[i].walk]);
}

void TokenManager::cleanCache() {
  const int64_t cutoff = now().unixNanos() - cacheTTL.count();
  std::size_t remaining = 0;
  {
    std::unique_lock lock(cacheLock);
    std::erase_if(cache, [cutoff](const auto& kv) { return kv.second.timestamp < cutoff; });
    remaining = cache.size();
  }
  logf("已清理过期缓存，当前缓存大小: " + std::to_string(remaining));
}

std::size_t TokenManager::cacheEntries() const {
  std::shared_lock lock(cacheLock);
  return cache.size();
}

// A filter ahead of verify that counts dots without looking at the segments: "aaaa.bbb.c", ten
// bytes with two dots, passes and is left to verify.
bool TokenManager::isTokenFormatValid(std::string_view token) {
  return token.size() >= 10 && std::count(token.begin(), token.end(), '.') == 2;
}

// Adds up the first ten bytes, or fewer in a shorter text: "abc" gives 97 + 98 + 99 = 294, taken
// modulo the segment count. Storing and searching must both use this index, or an entry would sit
// in a segment that lookups miss.
std::size_t TokenManager::getLockIndex(std::string_view token) {
  unsigned sum = 0;
  for (const char ch : head(token)) sum += static_cast<unsigned char>(ch);
  return sum % blacklistSegments;
}

bool TokenManager::IsBlacklisted(std::string_view tokenStr) {
  const std::size_t i = getLockIndex(tokenStr);
  base::Time lapses;
  {
    std::shared_lock lock(blacklistLock[i]);
    const auto it = blacklist[i].find(tokenStr);
    if (it == blacklist[i].end()) return false;
    lapses = it->second;
  }
  const base::Time at = now();
  // The entry still blocks at the exact instant it lapses; CleanBlacklist applies the same strict
  // comparison.
  if (!(at > lapses)) {
    if (tokenStr.size() > 10) {
      logf("令牌在黑名单中: " + std::string(head(tokenStr)) + "..., 将在 " + instantText(lapses) + " 过期");
    }
    return true;
  }
  if (tokenStr.size() > 10) logf("令牌在黑名单中但已过期，移除: " + std::string(head(tokenStr)) + "...");
  std::unique_lock lock(blacklistLock[i]);
  if (const auto it = blacklist[i].find(tokenStr); it != blacklist[i].end()) blacklist[i].erase(it);
  return false;
}

void TokenManager::RevokeTokenID(std::string_view tokenID, const base::Time& lapses) {
  if (tokenID.empty()) return;
  const std::size_t i = getLockIndex(tokenID);
  std::unique_lock lock(blacklistLock[i]);
  // Revoking an id again replaces its lapse instant, even with an earlier one.
  blacklist[i].insert_or_assign(std::string(tokenID), lapses);
}

void TokenManager::RevokeIssuedBefore(std::string_view userID, const base::Time& since) {
  if (userID.empty()) return;
  std::unique_lock lock(validFromLock);
  auto [it, added] = validFrom.try_emplace(std::string(userID), since.unix);
  // The cut-off only moves forward, so calls arriving out of order do not readmit older tokens:
  // 1001 followed by 990 stays 1001.
  if (!added && it->second < since.unix) it->second = since.unix;
}

// The revocation list is keyed by token id here: a token text holds two dots
// and never equals an id, so the texts IsBlacklisted looks up stay apart.
bool TokenManager::revoked(const StandardClaims& claims) {
  if (!claims.TokenID.empty() && IsBlacklisted(claims.TokenID)) return true;
  std::shared_lock lock(validFromLock);
  if (validFrom.empty()) return false;
  const auto it = validFrom.find(claims.Subject);
  if (it == validFrom.end()) return false;
  // Earlier seconds are refused and the cut-off's own second passes. A token without "iat" cannot
  // show when it was issued, so it is refused once its user has a cut-off.
  return !claims.IssuedAt || claims.IssuedAt->unix < it->second;
}

void TokenManager::CleanBlacklist() {
  const base::Time at = now();
  std::size_t removed = 0;
  for (std::size_t i = 0; i < blacklistSegments; ++i) {
    // Locking one segment at a time lets lookups in the others go on during the sweep.
    std::unique_lock lock(blacklistLock[i]);
    removed += std::erase_if(blacklist[i], [&at](const auto& kv) { return at > kv.second; });
  }
  if (removed > 0) logf("已清理 " + std::to_string(removed) + " 条过期的黑名单记录");
}

void TokenManager::startCleanupRoutine(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(cleanInterval);
  auto next = Clock::now() + period;
  std::unique_lock lock(stopMutex);
  for (;;) {
    // The predicate is constantly false, so spurious wakeups are absorbed and the wait ends at the
    // deadline or on a stop request.
    stopCleanup.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    // t is read before cleaning. With a period of 10 and a sweep lasting from 10 to 35, next
    // becomes 20, one late tick runs at 35, and next then jumps to 40.
    const auto t = Clock::now();
    if (t < next) continue;
    lock.unlock();
    CleanBlacklist();
    cleanCache();
    lock.lock();
    // Like a ticker: ticks missed while cleaning are dropped, not queued.
    while (next <= t) next += period;
  }
}

// request_stop wakes the waiting thread; a sweep in progress finishes first, and join waits for
// it. The reset lets a second call, such as the destructor's after an explicit Shutdown, return at
// once.
void TokenManager::Shutdown() {
  if (!cleanupTicker) return;
  cleanupTicker->request_stop();
  if (cleanupTicker->joinable()) cleanupTicker->join();
  cleanupTicker.reset();
}

}  // namespace quillmesh::jwt
