#pragma once
// The ICE servers a signed-in browser may use for its peer connections. TURN
// relays check short-lived credentials derived from a secret they share with
// us (the shared-secret scheme of coturn's use-auth-secret): the username is
// "<expiry in Unix seconds>:<user id>" and the credential is the base64 of
// HMAC-SHA1(secret, username), so the relay needs no user database and a
// leaked credential dies with its expiry. Immutable after construction; any
// thread may call every method.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmesh::usecase::ice {

struct Settings {
  std::string turnSecret;  // never logged
  std::vector<std::string> turnURIs;
  std::vector<std::string> stunURIs;
  std::chrono::seconds ttl{std::chrono::hours(12)};
};

struct IceServer {
  std::vector<std::string> urls;
  // Both empty for a server that needs no credential (STUN).
  std::string username;
  std::string credential;
};

struct IceServers {
  // TURN first (when configured), then STUN (when configured).
  std::vector<IceServer> servers;
  int64_t ttlSeconds = 0;
};

// base64 (standard alphabet, padded) of HMAC-SHA1(secret, username): the
// relay compares the texts, so the padding must be there.
base::Result<std::string> turnCredential(std::string_view secret, std::string_view username);

class Service {
 public:
  explicit Service(Settings settings) : settings_(std::move(settings)) {}

  // The list for one user, with TURN credentials valid until nowUnix + ttl.
  base::Result<IceServers> ForUser(std::string_view userID, int64_t nowUnix) const;

 private:
  Settings settings_;
};

}  // namespace quillmesh::usecase::ice
