#include "interfaces/rest/middlewares/client_limits.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "base/strings.hpp"

namespace quillmesh::interfaces::rest::middlewares {

namespace {

using std::chrono::seconds;

// A sign-in may name an account of any length; a table key stays short.
constexpr std::size_t kMaxKey = 160;
constexpr std::size_t kMaxForwardedEntry = 64;

// Long keys become their start plus a digest of the whole, so two long keys
// never share a count by accident.
std::string_view boundedKey(std::string_view key, std::string& scratch) {
  // A short key is returned as is; a long one comes back as a view into scratch, which must
  // outlive it. The long form is 64 + 1 + 64 = 129 characters, still within kMaxKey.
  if (key.size() <= kMaxKey) return key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  scratch.assign(key.substr(0, 64));
  scratch.push_back('#');
  for (unsigned i = 0; i < n; ++i) {
    scratch.push_back(hex[digest[i] >> 4]);
    scratch.push_back(hex[digest[i] & 15]);
  }
  return scratch;
}

// The line break keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
// share one count.
std::string pairKey(std::string_view client, std::string_view account) {
  std::string key;
  key.reserve(client.size() + 1 + account.size());
  key.append(client).push_back('\n');
  key.append(account);
  return key;
}

// The ring position of a slice number.
std::size_t slot(std::int64_t slice) {
  constexpr std::int64_t n = WindowCounter::kSlices + 1;
  // The second modulo keeps the index in range for negative slice numbers. If n were 7, slice -1
  // would give -1, then 6.
  return static_cast<std::size_t>(((slice % n) + n) % n);
}

// An empty value means no refusal. When both limits refuse, the longer wait wins: 30 and 90
// seconds give 90.
std::optional<seconds> later(std::optional<seconds> a, std::optional<seconds> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

// The lower bounds matter: a slice of zero ticks would make sliceAt divide by zero, and a capacity
// of zero would make find evict from an empty list.
WindowCounter::WindowCounter(std::chrono::seconds window, std::size_t capacity, Now now)
    : slice_(std::max<Clock::duration>(Clock::duration(1), std::chrono::duration_cast<Clock::duration>(window) / kSlices)),
      capacity_(std::max<std::size_t>(1, capacity)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

std::int64_t WindowCounter::sliceAt(Clock::time_point t) const {
  return static_cast<std::int64_t>(t.time_since_epoch() / slice_);
}

// Expects mu_ to be held. A hit moves the key to the front of the list; splice keeps the stored
// iterator valid. With create false an unknown key yields null, so merely asking never evicts
// anyone.
WindowCounter::Entry* WindowCounter::find(std::string_view key, std::int64_t now, bool create) {
  Entry* e = nullptr;
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    e = &*it->second;
  } else {
    if (!create) return nullptr;
    if (lru_.size() >= capacity_) {
      // The index entry goes first because its key is read from the list node that pop_back
      // destroys.
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
    lru_.push_front(Entry{std::string(key), now, {}});
    index_.emplace(lru_.front().key, lru_.begin());
    return &lru_.front();
  }
  // Slices that fell out of the window since the last event start again at zero.
  if (now > e->newest) {
    // A gap larger than kSlices covers the whole ring, so every slot is stale. Callers read the
    // clock before locking, so now can also be older than newest; then nothing is cleared and
    // newest does not move back.
    if (now - e->newest > static_cast<std::int64_t>(kSlices)) {
      e->counts.fill(0);
    } else {
      for (std::int64_t s = e->newest + 1; s <= now; ++s) e->counts[slot(s)] = 0;
    }
    e->newest = now;
  }
  return e;
}

// Drops slices from the oldest on until the rest fall below the limit. Suppose kSlices is 3,
// slices last 10 seconds, the limit is 5 and slices 4 to 7 hold 2, 1, 0, 3. The total is 6;
// without slice 4 it is 4, so the key is free at second 80, and a call at second 75 waits 5.
std::optional<std::chrono::seconds> WindowCounter::wait(const Entry& e, std::int64_t now, Clock::time_point at,
                                                        std::uint32_t limit) const {
  const std::uint64_t total = std::accumulate(e.counts.begin(), e.counts.end(), std::uint64_t{0});
  if (limit == 0 || total < limit) return std::nullopt;
  std::uint64_t gone = 0;
  for (std::int64_t s = now - kSlices; s <= now; ++s) {
    gone += e.counts[slot(s)];
    if (total - gone < limit) {
      // Slice s stops counting once the slice kSlices after it has begun.
      const Clock::time_point freed{slice_ * (s + kSlices + 1)};
      // Rounding up keeps a client from being told to return before the slice has expired.
      const auto left = std::chrono::ceil<seconds>(freed - at);
      return std::max(left, seconds(1));
    }
  }
  return seconds(1);  // not reached: every slice is gone by then
}

// Asks without counting, though a known key still becomes the most recently used.
std::optional<std::chrono::seconds> WindowCounter::refused(std::string_view key, std::uint32_t limit) {
  if (limit == 0) return std::nullopt;
  std::string scratch;
  key = boundedKey(key, scratch);
  const auto at = now_();
  const auto now = sliceAt(at);
  std::lock_guard lock(mu_);
  const Entry* e = find(key, now, false);
  return e ? wait(*e, now, at, limit) : std::nullopt;
}

void WindowCounter::add(std::string_view key) {
  std::string scratch;
  key = boundedKey(key, scratch);
  const auto now = sliceAt(now_());
  std::lock_guard lock(mu_);
  Entry* e = find(key, now, true);
  ++e->counts[slot(now)];
}

// Check and count share one lock, so two simultaneous calls cannot both take the last place. A
// refused call is not counted and does not lengthen the wait.
std::optional<std::chrono::seconds> WindowCounter::take(std::string_view key, std::uint32_t limit) {
  std::string scratch;
  key = boundedKey(key, scratch);
  const auto at = now_();
  const auto now = sliceAt(at);
  std::lock_guard lock(mu_);
  Entry* e = find(key, now, true);
  if (auto w = wait(*e, now, at, limit)) return w;
  ++e->counts[slot(now)];
  return std::nullopt;
}

void WindowCounter::reset(std::string_view key) {
  std::string scratch;
  key = boundedKey(key, scratch);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    // Saved first, since erasing the index entry invalidates it.
    const auto entry = it->second;
    index_.erase(it);
    lru_.erase(entry);
  }
}

std::size_t WindowCounter::size() {
  std::lock_guard lock(mu_);
  return lru_.size();
}

// ---------------------------------------------------------------------------

std::string clientAddress(const http::Request& req, const base::AddressSet& trustedProxies) {
  if (!trustedProxies.contains(req.peerIP)) return req.peerIP;
  // Each proxy appends the address it took the request from, so the list
  // reads from us outward, right to left, and only what our own proxies
  // wrote can be believed: everything left of the first address that is not
  // one of them came from the client itself. Several header lines read as
  // one list in order, since some proxies add a line of their own rather
  // than append to the client's.
  std::vector<std::string_view> lines;
  for (const auto& field : req.headers) {
    if (base::iequals(field.name, "X-Forwarded-For")) lines.push_back(field.value);
  }
  std::string client = req.peerIP;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    for (;;) {
      const auto comma = rest.rfind(',');
      const std::string_view entry = base::trimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!entry.empty()) {
        const auto ip = base::parseIP(entry);
        if (!ip) return std::string(entry.substr(0, kMaxForwardedEntry));
        client = base::formatIP(*ip);
        if (!trustedProxies.contains(*ip)) return client;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Only proxies of ours on the way: the request comes from one of them.
  return client;
}

// The tables read settings_, not the moved-from parameter, so settings_ has to be declared before
// them in the class.
ClientLimits::ClientLimits(ClientLimitSettings settings)
    : settings_(std::move(settings)),
      loginPairs_(settings_.loginWindow, settings_.tableSize, settings_.now),
      loginAddresses_(settings_.loginWindow, settings_.tableSize, settings_.now),
      roomCreations_(settings_.roomWindow, settings_.tableSize, settings_.now) {}

std::optional<std::chrono::seconds> ClientLimits::loginRefused(std::string_view client, std::string_view account) {
  if (exempt(client)) return std::nullopt;
  const std::string group = base::clientGroup(client);
  return later(loginPairs_.refused(pairKey(group, account), settings_.loginFailsPerAccount),
               loginAddresses_.refused(group, settings_.loginFailsPerAddress));
}

void ClientLimits::loginFailed(std::string_view client, std::string_view account) {
  if (exempt(client)) return;
  const std::string group = base::clientGroup(client);
  if (settings_.loginFailsPerAccount != 0) loginPairs_.add(pairKey(group, account));
  if (settings_.loginFailsPerAddress != 0) loginAddresses_.add(group);
}

void ClientLimits::loginSucceeded(std::string_view client, std::string_view account) {
  if (exempt(client)) return;
  loginPairs_.reset(pairKey(base::clientGroup(client), account));
}

// Counted per user; client serves only the exemption. The place is taken at the call, whether or
// not a room is created afterwards.
std::optional<std::chrono::seconds> ClientLimits::roomCreation(std::string_view client, std::string_view userID) {
  if (exempt(client) || settings_.roomCreatesPerUser == 0) return std::nullopt;
  return roomCreations_.take(userID, settings_.roomCreatesPerUser);
}

}  // namespace quillmesh::interfaces::rest::middlewares
