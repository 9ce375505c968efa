#pragma once
// Where the room bus's Redis server is: redis://[[user]:password@]host[:port][/db],
// unix:///path/to/redis.sock[?db=N], or the master that Redis Sentinel names:
// redis-sentinel://[[user:]password@]host1[:port],host2[:port]/<master name>[?db=N]
// (the sentinels' port is 26379 unless given; the password is the master's).
// The password is kept for AUTH and never appears in DescribeBusLocation's
// text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmesh::infrastructure::bus::redis {

struct BusLocation {
  bool unixSocket = false;
  std::string host;  // TCP only
  std::uint16_t port = 6379;
  std::string path;  // Unix socket only
  int db = 0;
  std::string user;
  std::string password;  // never logged
  // When set, host and port are not given but asked of these sentinels,
  // which know the master of that name.
  struct Sentinel {
    std::string host;
    std::uint16_t port = 26379;
  };
  std::vector<Sentinel> sentinels;
  std::string masterName;
};

// A clear error for anything else, rediss:// included: the client library
// this build uses speaks no TLS.
base::Result<BusLocation> ParseBusLocation(std::string_view url);

// The location for the process log: scheme, host and port or path, and the
// database number; never the password.
std::string DescribeBusLocation(const BusLocation& location);

}  // namespace quillmesh::infrastructure::bus::redis
