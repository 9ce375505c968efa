/*
 * Parses IP addresses and lists of CIDR ranges, and tests addresses against them. An address is
 * held as 16 bytes, IPv4 in its IPv6-mapped form, so one bitwise prefix comparison serves both
 * families. AddressSet::parse turns each entry into a base and a prefix length over those 16
 * bytes, and contains scans the ranges.
 */
#include "base/cidr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/strings.hpp"

namespace quillmesh::base {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// bits may run from 0, which matches everything, to 128, where the early return keeps bytes[16]
// from being read.
bool prefixMatches(const IPAddress& a, const IPAddress& b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin())) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  // For 20 bits, whole is 2 and rest is 4, so the mask 0xf0 compares the upper half of the third
  // byte.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

void clearHostBits(IPAddress& a, unsigned bits) {
  for (unsigned i = 0; i < 16; ++i) {
    // With 100 bits, bytes 0 to 11 keep all 8, byte 12 keeps its upper 4, and the last three are
    // cleared.
    const unsigned keep = bits > i * 8 ? std::min(8u, bits - i * 8) : 0;
    a.bytes[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
}

}  // namespace

bool IPAddress::isV4() const { return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin()); }

std::optional<IPAddress> parseIP(std::string_view text) {
  // inet_pton wants a terminated string; no address text is longer than this.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = '\0';
  IPAddress ip;
  // No colon means IPv4, written behind the mapped prefix. The mapped form spelled out with colons
  // gives the same bytes through the other branch.
  if (text.find(':') == std::string_view::npos) {
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin());
    if (::inet_pton(AF_INET, buf, ip.bytes.data() + 12) != 1) return std::nullopt;
    return ip;
  }
  if (::inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::string formatIP(const IPAddress& ip) {
  char buf[INET6_ADDRSTRLEN];
  const bool v4 = ip.isV4();
  if (!::inet_ntop(v4 ? AF_INET : AF_INET6, ip.bytes.data() + (v4 ? 12 : 0), buf, sizeof buf)) return {};
  return buf;
}

// IPv6 addresses within one /64 share a result, while IPv4 addresses stay separate. Text that is
// no address comes back unchanged.
std::string clientGroup(std::string_view address) {
  auto ip = parseIP(address);
  if (!ip) return std::string(address);
  if (ip->isV4()) return formatIP(*ip);
  clearHostBits(*ip, 64);
  return formatIP(*ip) + "/64";
}

Result<AddressSet> AddressSet::parse(std::string_view list) {
  AddressSet set;
  if (trimSpace(list) == "none") return set;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    const std::string_view entry = trimSpace(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    const auto bad = [&](std::string_view why) { return fail(quote(entry) + ": " + std::string(why)); };
    if (entry.empty()) return fail("empty entry in address list");
    if (entry == "none") return fail("\"none\" cannot be combined with addresses");
    const auto slash = entry.find('/');
    const auto ip = parseIP(entry.substr(0, slash));
    if (!ip) return bad("not an IP address or CIDR range");
    // A bare address is a range of one, with all 128 bits compared.
    Range r{*ip, 128};
    if (slash != std::string_view::npos) {
      const std::string_view bitsText = entry.substr(slash + 1);
      unsigned bits = 0;
      const auto [ptr, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
      const unsigned maxBits = ip->isV4() && entry.find(':') == std::string_view::npos ? 32 : 128;
      if (bitsText.empty() || ec != std::errc() || ptr != bitsText.data() + bitsText.size() || bits > maxBits)
        return bad("bad prefix length");
      // A v4 range covers the low 32 bits of the mapped form.
      r.prefix = maxBits == 32 ? bits + 96 : bits;
      clearHostBits(r.base, r.prefix);
    }
    set.ranges_.push_back(r);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

bool AddressSet::contains(const IPAddress& ip) const {
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) { return prefixMatches(ip, r.base, r.prefix); });
}

// Text that does not parse is in no set, not even one whose range covers everything.
bool AddressSet::contains(std::string_view ip) const {
  const auto parsed = parseIP(ip);
  return parsed && contains(*parsed);
}

}  // namespace quillmesh::base
