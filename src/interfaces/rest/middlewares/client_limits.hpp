#pragma once
// What one client may try within a while: failed sign-ins per account and
// address and per address, room creations per user. An IPv6 client address
// counts with the rest of its /64 (base::clientGroup). Counts live in
// fixed-size tables that forget the least recently used key first, so a
// spray of addresses or names costs a bounded amount of memory (and at worst
// lets the sprayer's own older counts be forgotten). Every method may be
// called from any thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/cidr.hpp"
#include "http/context.hpp"

namespace quillmesh::interfaces::rest::middlewares {

// Counts events per key over a sliding window. The window is cut into
// fifteen slices and an event counts from its slice until the window has
// passed since that slice's end, so it counts for at least the window and
// for at most a fifteenth longer.
class WindowCounter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr unsigned kSlices = 15;

  // capacity >= 1 keys; now defaults to the steady clock.
  WindowCounter(std::chrono::seconds window, std::size_t capacity, Now now = {});
  WindowCounter(const WindowCounter&) = delete;
  WindowCounter& operator=(const WindowCounter&) = delete;

  // How long until key has fewer than limit events in the window (whole
  // seconds, at least one); nothing when it already has. A limit of 0 never
  // refuses.
  std::optional<std::chrono::seconds> refused(std::string_view key, std::uint32_t limit);
  void add(std::string_view key);
  // refused(), and when it is nothing, add() in the same step.
  std::optional<std::chrono::seconds> take(std::string_view key, std::uint32_t limit);
  void reset(std::string_view key);
  std::size_t size();

 private:
  struct Entry {
    std::string key;
    std::int64_t newest = 0;  // slice number of counts[newest % (kSlices + 1)]
    std::array<std::uint32_t, kSlices + 1> counts{};
  };
  using List = std::list<Entry>;

  std::int64_t sliceAt(Clock::time_point t) const;
  // The key's entry, brought up to the current slice and made the most
  // recently used; created (evicting the least recently used) when create.
  Entry* find(std::string_view key, std::int64_t now, bool create);
  std::optional<std::chrono::seconds> wait(const Entry& e, std::int64_t now, Clock::time_point at,
                                           std::uint32_t limit) const;

  const Clock::duration slice_;
  const std::size_t capacity_;
  const Now now_;
  std::mutex mu_;
  List lru_;  // most recently used first
  std::unordered_map<std::string_view, List::iterator> index_;  // views into the entries' keys
};

struct ClientLimitSettings {
  // Peers whose X-Forwarded-For names the client; clients that are
  // themselves in the set are never limited.
  base::AddressSet trustedProxies;
  std::uint32_t loginFailsPerAccount = 10;  // per account and client address; 0: no limit
  std::uint32_t loginFailsPerAddress = 50;  // per client address, all accounts; 0: no limit
  std::chrono::seconds loginWindow{15 * 60};
  std::uint32_t roomCreatesPerUser = 30;  // 0: no limit
  std::chrono::seconds roomWindow{60};
  std::size_t tableSize = 4096;  // keys per table (a few hundred bytes each)
  WindowCounter::Now now;        // defaults to the steady clock
};

// The address the limits count a request against. From an untrusted peer,
// the peer. From a trusted proxy, X-Forwarded-For (all its lines, as one
// list) is walked from the right past the trusted proxies; the first entry
// that is not one is the client, and when every entry is one, the left-most
// of them. Empty entries are passed over. An entry that reads as an IP
// address comes back in its plain form (IPv4-mapped as dotted IPv4);
// anything else is kept as sent, cut short.
std::string clientAddress(const http::Request& req, const base::AddressSet& trustedProxies);

class ClientLimits {
 public:
  explicit ClientLimits(ClientLimitSettings settings);

  std::string clientOf(const http::Request& req) const { return clientAddress(req, settings_.trustedProxies); }
  // A trusted proxy (or a local tool on one) is never limited.
  bool exempt(std::string_view client) const { return settings_.trustedProxies.contains(client); }

  // When a sign-in for account from client must wait instead: the time until
  // both its counts are below their limits.
  std::optional<std::chrono::seconds> loginRefused(std::string_view client, std::string_view account);
  void loginFailed(std::string_view client, std::string_view account);
  // Forgets the account-and-address count; the address count stays.
  void loginSucceeded(std::string_view client, std::string_view account);

  // Counts one room creation by userID unless it must wait instead.
  std::optional<std::chrono::seconds> roomCreation(std::string_view client, std::string_view userID);

 private:
  ClientLimitSettings settings_;
  WindowCounter loginPairs_;
  WindowCounter loginAddresses_;
  WindowCounter roomCreations_;
};

}  // namespace quillmesh::interfaces::rest::middlewares
