#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.hpp"
#include "base/error.hpp"

namespace quillmesh::app {

inline constexpr std::string_view kDefaultTrustedProxies = "127.0.0.0/8,::1";

struct AppConfig {
  std::string Addr;
  std::string DBPath;
  std::string JWTSecret;  // never logged
  // A secret being rotated out: its tokens still validate, nothing new is
  // signed with it. Empty: none. Never logged.
  std::string JWTSecretPrevious{};
  // Limits per client address; a limit of 0 is no limit.
  base::AddressSet TrustedProxies = *base::AddressSet::parse(kDefaultTrustedProxies);
  std::uint32_t MaxConnsPerIP = 256;
  std::uint32_t LoginFailsPerAccount = 10;  // per account and client address, in 15 minutes
  std::uint32_t LoginFailsPerAddress = 50;  // per client address, in 15 minutes
  std::uint32_t RoomCreateLimit = 30;       // per user per minute
  // Registered members a room holds at most; 0 is no limit.
  std::uint32_t RoomMaxMembers = 16;
  // How long a user removed from a room stays out of it.
  std::chrono::seconds RemoveBan{std::chrono::minutes(10)};
  // ICE servers for the browsers: TURN with credentials derived from the
  // secret it shares with the relay, valid for TurnTTL; STUN as given.
  std::string TurnSecret{};  // never logged
  std::vector<std::string> TurnURIs{};
  std::chrono::seconds TurnTTL{std::chrono::hours(12)};
  std::vector<std::string> StunURIs{};
  // host:port of the metrics listener; empty: no metrics.
  std::string MetricsAddr{};
  // Empty: rooms live in this process. Otherwise the Redis server through
  // which instances share their rooms; it may carry a password, never logged.
  std::string BusURL{};
  std::string InstanceID{};  // this instance's name on the bus
  // Event loops serving connections; 0: one per core, at least two.
  std::uint32_t IOThreads = 0;
  // How long a stopping instance keeps serving after /ready turned 503, so
  // that a balancer probing readiness moves traffic away first.
  std::chrono::milliseconds DrainDelay{0};

  // Behind a balancer (a drain delay, or rooms shared through a bus) a
  // stopping instance drains; alone it stops as it always has.
  bool drains() const { return DrainDelay.count() > 0 || !BusURL.empty(); }
};

// Outcome of reading the command line: either values, or what to print and
// the exit status (0 for -h/-help, 2 for a bad command line, a bad value of
// a limit flag included).
struct FlagValues {
  std::string db = "./quillmesh.db";
  std::string addr;
  std::string jwtSecret;
  std::string trustedProxies{};
  std::string maxConnsPerIP{};
  std::string loginFailLimit{};
  std::string roomCreateLimit{};
  std::string turnSecret{};
  std::string turnURIs{};
  std::string turnTTL{};
  std::string stunURIs{};
  std::string metricsAddr{};
  std::string bus{};
  std::string instance{};
  std::string ioThreads{};
  std::string jwtSecretPrevious{};
  std::string drainDelay{};
  std::string roomMaxMembers{};
  std::string removeBan{};
};
struct FlagResult {
  bool ok = true;
  int exitStatus = 0;
  std::string output;  // for standard error
  FlagValues values;
};

// args excludes the program name.
FlagResult parseFlags(const std::string& program, const std::vector<std::string>& args);
std::string usage(const std::string& program);

// Flags first, then the environment, then the built-in defaults. Fails on a
// bad value of a limit or ICE setting taken from the environment, naming the
// variable, and on TURN servers without a secret or a secret without them.
base::Result<AppConfig> resolveConfig(const FlagValues& flags);

// Parses the process arguments (exiting on -h or a bad command line) and
// resolves the configuration (a bad value from the environment is a fatal
// process-log line, exit status 1).
AppConfig loadConfig(int argc, char** argv);

}  // namespace quillmesh::app
