/*
 * Checks address parsing, address-list membership and client grouping through tables of literal
 * cases, each test looping over its own rows. Text goes in and text or a yes/no answer comes out,
 * so the binary form of an address is never examined. The tests share no state and can run in any
 * order. Rows mostly sit in pairs on either side of a boundary, and a failure prints the input of
 * its row.
 */
#include <gtest/gtest.h>

#include "base/cidr.hpp"

using namespace quillmesh::base;

TEST(IPAddress, ParseAndFormat) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},  // v4-mapped is the v4 address
      {"0.0.0.0", "0.0.0.0"},
      {"", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {"01.2.3.4", nullptr},
      {" 1.2.3.4", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1.2.3.4:80", nullptr},
      {"localhost", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
  };
  for (const auto& c : cases) {
    const auto ip = parseIP(c.in);
    // A refused row ends here, since there is no address to format; without the continue, the null
    // out would reach the comparison below.
    if (!c.out) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    // ASSERT rather than EXPECT: the next line dereferences the result, so a failed parse must
    // leave the test first.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(formatIP(*ip), c.out) << c.in;
  }
}

// Prefixes that end inside a byte or group are the delicate rows. With 2001:db8::/33 the 33rd bit
// is the top bit of the third group: 7fff has it clear and is inside, 8000 has it set and is
// outside.
TEST(AddressSet, Membership) {
  const struct {
    const char* list;
    const char* ip;
    bool in;
  } cases[] = {
      {"127.0.0.0/8,::1", "127.0.0.1", true},
      {"127.0.0.0/8,::1", "127.255.255.254", true},
      {"127.0.0.0/8,::1", "128.0.0.1", false},
      {"127.0.0.0/8,::1", "::1", true},
      {"127.0.0.0/8,::1", "::2", false},
      {"127.0.0.0/8,::1", "::ffff:127.0.0.1", true},  // mapped spelling of a v4 member
      {"127.0.0.0/8,::1", "::127.0.0.1", false},       // v4-compatible is another address
      {"127.0.0.0/8,::1", "not-an-ip", false},
      {"127.0.0.0/8,::1", "", false},
      {"10.1.2.3", "10.1.2.3", true},  // a bare address is a /32
      {"10.1.2.3", "10.1.2.4", false},
      {" 10.0.0.0/8 , 192.168.0.0/16 ", "192.168.44.1", true},
      {"10.0.0.1/8", "10.200.0.0", true},  // host bits are ignored
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // a v4 range never covers v6
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe00::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::ffff:0:0/96", "198.51.100.7", true},  // the mapped range holds every v4 address
      {"::/0", "2001:db8::1", true},
      {"none", "127.0.0.1", false},
      {" none ", "::1", false},
  };
  for (const auto& c : cases) {
    const auto set = AddressSet::parse(c.list);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a set that parsed.
    ASSERT_TRUE(set) << c.list << ": " << set.error().message;
    EXPECT_EQ(set->contains(c.ip), c.in) << c.list << " / " << c.ip;
  }
  // A list of just "none" parses successfully to an empty set, whereas the empty string is refused
  // in the next test.
  EXPECT_TRUE(AddressSet::parse("none")->empty());
}

TEST(AddressSet, BadListsNameTheEntry) {
  const struct {
    const char* list;
    const char* mention;
  } cases[] = {
      {"", "empty entry"},
      {"10.0.0.0/8,", "empty entry"},
      {",::1", "empty entry"},
      {"10.0.0.0/33", "\"10.0.0.0/33\""},
      {"::1/129", "\"::1/129\""},
      {"10.0.0.0/", "bad prefix length"},
      {"10.0.0.0/-1", "bad prefix length"},
      {"10.0.0.0/+8", "bad prefix length"},
      {"10.0.0.0/8x", "bad prefix length"},
      {"/8", "\"/8\""},
      {"10.0.0/8", "not an IP address"},
      {"proxy.local", "\"proxy.local\""},
      {"none,127.0.0.1", "\"none\" cannot be combined"},
      {"127.0.0.1,none", "\"none\" cannot be combined"},
      {"NONE", "not an IP address"},
  };
  for (const auto& c : cases) {
    const auto set = AddressSet::parse(c.list);
    ASSERT_FALSE(set) << c.list;
    // Matches a fragment, so the rest of the wording may change; fragments with quotes inside also
    // pin the offending entry as it was written.
    EXPECT_NE(set.error().message.find(c.mention), std::string::npos) << c.list << ": " << set.error().message;
  }
}

// The first four groups of an IPv6 address decide: 2001:db8:1:2 and 2001:db8:1:3 are separate
// clients, whatever follows. Text that is not an address comes back unchanged.
TEST(ClientGroup, IPv6CountsPerSlash64AndIPv4PerAddress) {
  const struct {
    const char* in;
    const char* group;
  } cases[] = {
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1234", "fe80::/64"},
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},  // the v4 address, not a v6 block
      {"unknown", "unknown"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clientGroup(c.in), c.group) << c.in;
}
