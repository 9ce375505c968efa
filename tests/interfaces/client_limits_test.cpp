/*
 * Checks how requests are limited per client, from the bottom up: which address a request is
 * charged to, how a sliced time window counts events per key, and how login failures and room
 * creations use both. Refusals come back as an optional wait, where empty means allowed and a
 * duration says when to try again. Time moves only through a hand-driven clock, so waits are
 * compared exactly and nothing sleeps. An event stays until its slice has left the window, which
 * makes 64 s of a 60 s window.
 */
#include <gtest/gtest.h>

#include <memory>

#include "interfaces/rest/middlewares/client_limits.hpp"

namespace quillmesh::interfaces::rest::middlewares {
namespace {

using namespace std::chrono_literals;
using Clock = WindowCounter::Clock;

// A clock the test moves by hand; starts at a slice boundary of every window
// used here.
struct FakeClock {
  // The time sits behind a shared_ptr so that copies of the clock and the functions handed out by
  // now() see each advance. 1000 h is 3,600,000 s, a multiple of both the 60 s and the 4 s slices.
  std::shared_ptr<Clock::time_point> t = std::make_shared<Clock::time_point>(Clock::time_point(1000h));
  WindowCounter::Now now() const {
    return [t = t] { return *t; };
  }
  void advance(Clock::duration d) const { *t += d; }
};

base::AddressSet set(std::string_view list) { return *base::AddressSet::parse(list); }

// The rule expected here: an untrusted peer is the client itself; behind a trusted one the
// rightmost untrusted entry wins, even one that is no address, such as "unknown". When all entries
// are trusted the leftmost is taken, and with no entries the peer.
TEST(ClientAddress, ForwardedListIsWalkedFromTheRightPastTrustedProxies) {
  const struct {
    const char* trusted;
    const char* peer;
    std::vector<http::Header> headers;
    const char* want;
  } cases[] = {
      {"127.0.0.0/8,::1", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},
      // What the client wrote is left of what our proxy appended, and never believed.
      {"127.0.0.0/8,::1", "127.0.0.1", {{"X-Forwarded-For", "127.0.0.1, 203.0.113.5"}}, "203.0.113.5"},
      {"127.0.0.0/8,::1", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7, 203.0.113.5"}}, "203.0.113.5"},
      // A chain of our own proxies is walked past.
      {"127.0.0.0/8,10.0.0.0/8", "127.0.0.1", {{"X-Forwarded-For", "127.0.0.1, 203.0.113.5, 10.1.1.1, 10.2.2.2"}},
       "203.0.113.5"},
      {"127.0.0.0/8,::1", "::1", {{"x-forwarded-for", " 198.51.100.1 ,2001:DB8::1 "}}, "2001:db8::1"},
      {"127.0.0.0/8,::1", "127.0.0.1", {{"X-Forwarded-For", "::ffff:198.51.100.2"}}, "198.51.100.2"},
      // Several lines are one list, in order: a proxy's own line comes last.
      {"127.0.0.0/8,::1", "127.0.0.1", {{"X-Forwarded-For", "127.0.0.1"}, {"X-Forwarded-For", "203.0.113.8"}},
       "203.0.113.8"},
      {"127.0.0.0/8,::1", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "127.0.0.2"}},
       "203.0.113.9"},
      // Only trusted addresses: the request came from one of ours.
      {"127.0.0.0/8,10.0.0.0/8", "127.0.0.1", {{"X-Forwarded-For", "10.9.9.9, 127.0.0.5"}}, "10.9.9.9"},
      {"127.0.0.0/8,::1", "127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.0/8,::1", "127.0.0.1", {{"X-Forwarded-For", ""}}, "127.0.0.1"},
      {"127.0.0.0/8,::1", "127.0.0.1", {{"X-Forwarded-For", " , 198.51.100.3,"}}, "198.51.100.3"},
      {"127.0.0.0/8,::1", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.3, unknown"}}, "unknown"},
      // X-Real-IP is the access log's business, not the limits'.
      {"127.0.0.0/8,::1", "127.0.0.1", {{"X-Real-IP", "198.51.100.4"}}, "127.0.0.1"},
      // An untrusted peer names itself, whatever it sends.
      {"127.0.0.0/8,::1", "198.51.100.9", {{"X-Forwarded-For", "203.0.113.5"}}, "198.51.100.9"},
      {"none", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}}, "127.0.0.1"},
      {"10.0.0.0/8", "10.9.8.7", {{"X-Forwarded-For", "203.0.113.6"}}, "203.0.113.6"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.peerIP = c.peer;
    req.headers = c.headers;
    EXPECT_EQ(clientAddress(req, set(c.trusted)), c.want) << c.trusted << " / " << c.peer << " / "
                                                          << (c.headers.empty() ? "" : c.headers.back().value);
  }

  http::Request req;
  req.peerIP = "127.0.0.1";
  // Not an address, so it is taken as written and the sender chooses its length; the result is
  // capped at 64 characters.
  req.headers = {{"X-Forwarded-For", std::string(100'000, 'x')}};
  EXPECT_EQ(clientAddress(req, set("127.0.0.1")).size(), 64u) << "a forged entry is cut short";
}

TEST(WindowCounter, RefusesAtTheLimitUntilTheOldestEventsLeave) {
  FakeClock clock;
  // The second argument is the number of keys kept, not of slices. 15 slices make the window and
  // one more covers the slice in progress, so an event counts for 16 minutes from the start of its
  // slice.
  WindowCounter w(15min, 16, clock.now());  // 60-second slices
  EXPECT_FALSE(w.refused("k", 3));
  w.add("k");
  w.add("k");
  clock.advance(10min);
  EXPECT_FALSE(w.refused("k", 3));
  w.add("k");
  const auto wait = w.refused("k", 3);
  ASSERT_TRUE(wait);
  // The two first events leave 16 slices after theirs began, 6 minutes from now.
  EXPECT_EQ(*wait, 6min);
  EXPECT_FALSE(w.refused("k", 4)) << "a higher limit is not reached";
  EXPECT_FALSE(w.refused("other", 1));

  clock.advance(*wait - 1s);
  EXPECT_EQ(w.refused("k", 3), 1s);
  clock.advance(1s);
  EXPECT_FALSE(w.refused("k", 3));
  EXPECT_TRUE(w.refused("k", 1)) << "the newest event still counts";
  // The third event came at minute 10 and leaves at minute 26, which is now: 10 + 6 + 10.
  clock.advance(10min);
  EXPECT_FALSE(w.refused("k", 1));
}

TEST(WindowCounter, AnEventCountsForTheWholeWindow) {
  FakeClock clock;
  WindowCounter w(60s, 16, clock.now());  // 4-second slices
  clock.advance(3999ms);                  // the end of a slice
  // Added at 3.999 s, the event belongs to the slice from 0 to 4 s and leaves at 64 s. At 63.999 s
  // only 1 ms remains, reported as 1 s because the wait is rounded up to whole seconds.
  w.add("k");
  clock.advance(60s);
  EXPECT_EQ(w.refused("k", 1), 1s) << "still counted a whole window later";
  clock.advance(1ms);
  EXPECT_FALSE(w.refused("k", 1)) << "and not a slice longer";
}

TEST(WindowCounter, TakeCountsOnlyWhatItAllows) {
  FakeClock clock;
  WindowCounter w(60s, 16, clock.now());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.take("u", 3)) << i;
  // take() asks and counts in one step. The clock has not moved, so all five refusals give the
  // full 16 slices of 4 s.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.take("u", 3), 64s) << "refusals are not counted";
  clock.advance(64s);
  EXPECT_FALSE(w.take("u", 3));
  // The limit comes with each call, not with the counter: the one event just taken passes under 3
  // and is refused at 1.
  EXPECT_TRUE(w.take("u", 1));
  EXPECT_FALSE(w.take("u", 0)) << "0 is no limit";

  w.reset("u");
  EXPECT_FALSE(w.refused("u", 1));
}

TEST(WindowCounter, TableSizeIsBoundedAndForgetsTheLeastRecentlyUsed) {
  FakeClock clock;
  WindowCounter w(15min, 3, clock.now());
  w.add("victim");
  ASSERT_TRUE(w.refused("victim", 1));
  w.add("a");
  w.add("b");
  // The order of use is now a, b, victim, so the next new key pushes out a rather than the older
  // victim.
  EXPECT_TRUE(w.refused("victim", 1)) << "looking a key up keeps it";
  w.add("c");  // evicts "a", the least recently used
  EXPECT_TRUE(w.refused("victim", 1));
  EXPECT_FALSE(w.refused("a", 1));
  for (int i = 0; i < 10'000; ++i) w.add("spray-" + std::to_string(i));
  EXPECT_EQ(w.size(), 3u);
  EXPECT_FALSE(w.refused("victim", 1)) << "a spray pushes out old counts, never grows the table";
}

TEST(WindowCounter, LongKeysKeepTheirOwnCounts) {
  FakeClock clock;
  WindowCounter w(60s, 16, clock.now());
  // The keys differ only in their last character, so a counter that kept a shortened prefix would
  // merge them.
  const std::string a = std::string(5000, 'n') + "a";
  const std::string b = std::string(5000, 'n') + "b";
  w.add(a);
  EXPECT_TRUE(w.refused(a, 1));
  EXPECT_FALSE(w.refused(b, 1));
}

class Limits : public ::testing::Test {
 protected:
  ClientLimits make(std::uint32_t perAccount, std::uint32_t perAddress, std::uint32_t rooms = 30) {
    ClientLimitSettings s;
    s.trustedProxies = set("127.0.0.0/8,::1");
    s.loginFailsPerAccount = perAccount;
    s.loginFailsPerAddress = perAddress;
    s.roomCreatesPerUser = rooms;
    s.now = clock_.now();
    return ClientLimits(std::move(s));
  }
  FakeClock clock_;
};

TEST_F(Limits, FailedLoginsCountPerAccountAndAddressAndPerAddress) {
  // Two failures for an account from one address, three for the address whatever the account.
  auto l = make(2, 3);
  const std::string a = "198.51.100.1", b = "198.51.100.2";
  l.loginFailed(a, "alice");
  EXPECT_FALSE(l.loginRefused(a, "alice"));
  l.loginFailed(a, "alice");
  EXPECT_EQ(l.loginRefused(a, "alice"), 16min);
  EXPECT_FALSE(l.loginRefused(b, "alice")) << "never locked per account alone";
  EXPECT_FALSE(l.loginRefused(a, "bob"));

  l.loginFailed(a, "bob");  // the address's third failure
  EXPECT_TRUE(l.loginRefused(a, "carol"));
  EXPECT_FALSE(l.loginRefused(b, "carol"));

  clock_.advance(16min);
  EXPECT_FALSE(l.loginRefused(a, "alice"));
  EXPECT_FALSE(l.loginRefused(a, "carol"));
}

TEST_F(Limits, SuccessResetsOnlyTheAccountAndAddressCount) {
  auto l = make(2, 3);
  const std::string a = "2001:db8::7";
  l.loginFailed(a, "alice");
  l.loginSucceeded(a, "alice");
  l.loginFailed(a, "alice");
  EXPECT_FALSE(l.loginRefused(a, "alice")) << "the earlier failure was forgotten";
  // The account's count is empty again, but alice, alice and bob make three failures for the
  // address, so the refusal below comes from that.
  l.loginSucceeded(a, "alice");
  l.loginFailed(a, "bob");
  EXPECT_TRUE(l.loginRefused(a, "alice")) << "the address still counts all three";
}

// One subscriber gets a whole /64 and may take a fresh address from it for
// every attempt.
TEST_F(Limits, IPv6AddressesOfOneSlash64ShareTheirCounts) {
  auto l = make(2, 3);
  const struct {
    const char* client;
    const char* account;
    bool refusedAfter;  // whether this one is refused once the failures below are in
  } cases[] = {
      {"2001:db8:1:2::1", "alice", true},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "alice", true},
      {"2001:db8:1:2::9", "carol", true},  // the /64's third failure is in
      {"2001:db8:1:3::1", "alice", false},
      {"198.51.100.1", "alice", false},
      {"198.51.100.2", "alice", false},
  };
  l.loginFailed("2001:db8:1:2::1", "alice");
  l.loginFailed("2001:db8:1:2::2", "alice");
  l.loginFailed("2001:db8:1:2::3", "bob");
  l.loginFailed("198.51.100.1", "alice");
  for (const auto& c : cases) {
    EXPECT_EQ(l.loginRefused(c.client, c.account).has_value(), c.refusedAfter) << c.client << " " << c.account;
  }
  l.loginSucceeded("2001:db8:1:2::77", "alice");
  // dave has no failures of his own, so only the address count can refuse him.
  EXPECT_TRUE(l.loginRefused("2001:db8:1:2::1", "dave")) << "the /64 still counts all three";
  l.loginFailed("2001:db8:1:2::1", "alice");
  EXPECT_TRUE(l.loginRefused("2001:db8:1:2::1", "alice"));
}

TEST_F(Limits, TrustedClientsAreNeverLimited) {
  // With limits of 1 a single counted event would be enough to refuse, so only the exemption lets
  // these through.
  auto l = make(1, 1, 1);
  for (const char* client : {"127.0.0.1", "::1", "127.8.9.10"}) {
    for (int i = 0; i < 20; ++i) l.loginFailed(client, "alice");
    EXPECT_FALSE(l.loginRefused(client, "alice")) << client;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(l.roomCreation(client, "user-1")) << client;
  }
}

TEST_F(Limits, RoomCreationsPerUser) {
  auto l = make(10, 50, 2);
  EXPECT_FALSE(l.roomCreation("198.51.100.1", "u1"));
  // The check counts the creation as well, as take() does; two from different addresses fill u1's
  // limit.
  EXPECT_FALSE(l.roomCreation("198.51.100.2", "u1"));
  EXPECT_EQ(l.roomCreation("198.51.100.3", "u1"), 64s) << "counted per user, whatever the address";
  EXPECT_FALSE(l.roomCreation("198.51.100.1", "u2"));
  clock_.advance(64s);
  EXPECT_FALSE(l.roomCreation("198.51.100.1", "u1"));
}

TEST_F(Limits, ZeroTurnsALimitOff) {
  auto l = make(0, 0, 0);
  // Zero has to be handled as off: a plain comparison of count against limit would refuse even the
  // first attempt.
  for (int i = 0; i < 100; ++i) l.loginFailed("198.51.100.1", "alice");
  EXPECT_FALSE(l.loginRefused("198.51.100.1", "alice"));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(l.roomCreation("198.51.100.1", "u"));
}

}  // namespace
}  // namespace quillmesh::interfaces::rest::middlewares
