#pragma once
// IP addresses and sets of them written as addresses and CIDR ranges, as in
// "127.0.0.0/8,::1". An IPv4 address is held in its IPv4-mapped IPv6 form,
// so "10.1.2.3" and "::ffff:10.1.2.3" are the same address and a v4 range
// matches both spellings. Plain values: safe to share between threads once
// built.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmesh::base {

struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool isV4() const;  // an IPv4-mapped address
  bool operator==(const IPAddress&) const = default;
};

// Dotted IPv4 or textual IPv6 without a zone; nothing else (no blanks, no
// brackets, no port).
std::optional<IPAddress> parseIP(std::string_view text);
// Dotted form for IPv4 (mapped or not), the shortest IPv6 form otherwise.
std::string formatIP(const IPAddress& ip);

// What the limits count a client address under: an IPv6 address stands for
// its /64 ("2001:db8:1:2::/64"), the block one subscriber or host is given
// and may pick new addresses from at will, so that one of them cannot step
// round a limit, nor flush everyone else's counts out of a table, by changing
// address. IPv4 addresses (IPv4-mapped ones included) stand for themselves,
// in their plain form; text that is not an IP address comes back unchanged.
std::string clientGroup(std::string_view address);

class AddressSet {
 public:
  // Comma-separated addresses and ranges ("10.0.0.0/8", "fd00::/8",
  // "192.0.2.1"); blanks around an entry are ignored and host bits of a range
  // are cleared. "none" alone is the empty set. Errors name the bad entry.
  static Result<AddressSet> parse(std::string_view list);

  bool contains(const IPAddress& ip) const;
  // False for text that is not an IP address.
  bool contains(std::string_view ip) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    IPAddress base;
    unsigned prefix = 0;  // in bits of the 128-bit form
  };
  std::vector<Range> ranges_;
};

}  // namespace quillmesh::base
