// Reading the bus location setting, and the relay framing.
#include <gtest/gtest.h>

#include <string>

#include "infrastructure/bus/redis/location.hpp"
#include "infrastructure/bus/redis/redis_bus.hpp"
#include "infrastructure/bus/redis/wire.hpp"

namespace bus = quillmesh::infrastructure::bus::redis;

TEST(BusLocation, Forms) {
  struct Case {
    const char* url;
    bool ok;
    const char* described;  // or a fragment of the error
    // Checked apart from the description, which leaves credentials out. It is the percent-decoded
    // form: s3cr%40t is read as s3cr@t.
    const char* password;
  };
  const Case cases[] = {
      {"redis://cache.internal:6380/2", true, "redis://cache.internal:6380/2", ""},
      {"redis://localhost", true, "redis://localhost:6379/0", ""},
      {"redis://:s3cr%40t@h:1/0", true, "redis://h:1/0", "s3cr@t"},
      {"redis://user:pw@h/3", true, "redis://h:6379/3", "pw"},
      {"redis://[::1]:7000/1", true, "redis://[::1]:7000/1", ""},
      {"unix:///run/redis/redis.sock", true, "unix:///run/redis/redis.sock", ""},
      {"unix:///tmp/r.sock?db=4", true, "unix:///tmp/r.sock?db=4", ""},
      {"rediss://h:6380/0", false, "TLS", ""},
      {"http://h", false, "want redis://", ""},
      {"redis://h:0/0", false, "port", ""},
      {"redis://h:70000", false, "port", ""},
      {"redis://h/x", false, "database", ""},
      {"redis://:pw@/0", false, "no host", ""},
      {"unix://relative.sock", false, "absolute", ""},
      {"redis://:%zz@h", false, "escape", ""},
      {"redis-sentinel://s1,s2:26380,[::1]/mymaster", true, "redis-sentinel://s1:26379,s2:26380,[::1]:26379/mymaster",
       ""},
      {"redis-sentinel://pw%21@s1:1/m?db=2", true, "redis-sentinel://s1:1/m?db=2", "pw!"},
      {"redis-sentinel://app:pw@s1/m", true, "redis-sentinel://s1:26379/m", "pw"},
      {"redis-sentinel://s1:26379", false, "master", ""},
      {"redis-sentinel://s1/", false, "master", ""},
      {"redis-sentinel:///m", false, "sentinel", ""},
      {"redis-sentinel://s1:0/m", false, "port", ""},
      {"redis-sentinel://s1/m?x=1", false, "db=N", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto loc = bus::ParseBusLocation(c.url);
    // A mismatch ends the whole test, because the lines below read the error or the value
    // according to c.ok, and only one of them exists.
    ASSERT_EQ(loc.has_value(), c.ok) << (loc ? bus::DescribeBusLocation(*loc) : loc.error().message);
    if (!c.ok) {
      EXPECT_NE(loc.error().message.find(c.described), std::string::npos) << loc.error().message;
      continue;
    }
    EXPECT_EQ(bus::DescribeBusLocation(*loc), c.described);
    EXPECT_EQ(loc->password, c.password);
  }
}

TEST(BusLocation, InstanceIDs) {
  EXPECT_TRUE(bus::CheckInstanceID("web-1"));
  EXPECT_TRUE(bus::CheckInstanceID(bus::DefaultInstanceID()));
  // A stored room entry separates instance, connection and name with newlines, so a line break
  // inside an ID would shift the fields after it.
  for (const char* bad : {"", "two words", "line\nbreak", "tab\there"}) EXPECT_FALSE(bus::CheckInstanceID(bad)) << bad;
  EXPECT_FALSE(bus::CheckInstanceID(std::string(101, 'x')));
}

TEST(BusWire, RelaysRoundTripAloneOrConcatenated) {
  // The payload holds a line break, text shaped like a length prefix and a NUL, so only a reader
  // that counts bytes gets it back whole. The NUL is added as a char because a C string literal
  // would end there.
  const std::string payload = std::string("{\"sdp\":\"a\r\n:5:\"}") + '\0' + "tail";
  const std::string m = bus::encodeRelay("room", "target", "17", payload);
  const std::string second = bus::encodeRelay("other", "t2", "", "R1:x");
  const std::string both = m + second;
  // takeRelay moves this view past each relay it reads; the bytes stay in both, which has to
  // outlive it.
  std::string_view in = both;
  bus::Relay r;
  ASSERT_TRUE(bus::takeRelay(in, r));
  EXPECT_EQ(r.room, "room");
  EXPECT_EQ(r.target, "target");
  EXPECT_EQ(r.loopConnection, "17");
  EXPECT_EQ(r.payload, payload);
  ASSERT_TRUE(bus::takeRelay(in, r));
  EXPECT_EQ(r.room, "other");
  // r still held 17 from the first relay, so an empty field must overwrite the old value.
  EXPECT_EQ(r.loopConnection, "");
  EXPECT_EQ(r.payload, "R1:x");
  EXPECT_TRUE(in.empty());
  // Anything that does not start with a whole relay is refused and left as it was.
  for (const std::string& bad : {std::string(), std::string("X4:room"), m.substr(0, m.size() - 1), std::string("x") + m}) {
    // A fresh view for each case, so comparing it with bad afterwards shows that a refusal
    // consumed nothing.
    std::string_view rest = bad;
    EXPECT_FALSE(bus::takeRelay(rest, r)) << bad;
    EXPECT_EQ(rest, bad);
  }
  bus::Announcement a;
  EXPECT_FALSE(bus::parseAnnouncement("J1:u", a));
  // The length prefixes cut this into u, n, A, 1 and u2, then a 9-byte value with no newline to
  // split it at.
  EXPECT_FALSE(bus::parseAnnouncement("J1:u1:n1:A1:12:u29:no-newline", a));
}
