/*
 * Checks how command-line arguments and environment variables end up as one configuration.
 * parseFlags turns arguments into text values, or into a refusal with an exit status and a
 * message; resolveConfig then merges those values with the environment and the built-in defaults,
 * or returns an error. Most cases walk one setting through these layers and compare the result
 * after each step. The environment belongs to the whole process, so cases share it: those that
 * expect a default unset the variables first, and variables set here are unset again at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/config.hpp"

using quillmesh::app::FlagValues;
using quillmesh::app::parseFlags;
using quillmesh::app::resolveConfig;

// Parsing stops at the first argument that is not a flag, and at a bare "--". In the row with
// "rest", -db=ignored is therefore left unread and db keeps its default. One or two dashes are
// equal, three are a syntax error.
TEST(Flags, Syntax) {
  // Which columns count depends on ok: an accepted row compares db, addr and secret, a refused one
  // compares status and messageStart. Asking for help also gives ok = false, but with status 0
  // where a mistake gives 2.
  const struct {
    std::vector<std::string> args;
    bool ok;
    int status;
    std::string db, addr, secret, messageStart;
  } cases[] = {
      {{}, true, 0, "./quillmesh.db", "", "", ""},
      {{"-addr=:9000", "--db", "x.db", "-jwt-secret", "s"}, true, 0, "x.db", ":9000", "s", ""},
      {{"-db="}, true, 0, "", "", "", ""},
      {{"-addr", ":1", "rest", "-db=ignored"}, true, 0, "./quillmesh.db", ":1", "", ""},
      {{"--", "-addr=:1"}, true, 0, "./quillmesh.db", "", "", ""},
      {{"-nope"}, false, 2, "", "", "", "flag provided but not defined: -nope\nUsage of prog:"},
      {{"-addr"}, false, 2, "", "", "", "flag needs an argument: -addr\n"},
      {{"---addr=1"}, false, 2, "", "", "", "bad flag syntax: ---addr=1\n"},
      {{"-h"}, false, 0, "", "", "", "Usage of prog:\n  -addr string\n"},
      {{"--help"}, false, 0, "", "", "", "Usage of prog:\n"},
  };
  for (const auto& c : cases) {
    const auto r = parseFlags("prog", c.args);
    // The first row has no arguments, so args[0] may be read only after the empty check.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    // A wrong ok ends the test here, because the branch below reads fields that are meaningful for
    // just one of the two outcomes.
    ASSERT_EQ(r.ok, c.ok) << label;
    if (c.ok) {
      EXPECT_EQ(r.values.db, c.db) << label;
      EXPECT_EQ(r.values.addr, c.addr) << label;
      EXPECT_EQ(r.values.jwtSecret, c.secret) << label;
    } else {
      EXPECT_EQ(r.exitStatus, c.status) << label;
      // rfind with position 0 can match only at the very start, so this is a prefix test. What
      // follows the prefix in the output, such as the rest of the usage text, is left open.
      EXPECT_EQ(r.output.rfind(c.messageStart, 0), 0u) << r.output;
    }
  }
}

// Pins the layout of an entry: two blanks, name and type, then a line indented by four blanks and
// a tab. A default is shown in quotes after the help text, while the -jwt-secret entry ends right
// after its help.
TEST(Flags, UsageListsEveryFlagWithHelpAndDefault) {
  const auto text = quillmesh::app::usage("q");
  EXPECT_NE(text.find("  -db string\n    \tPath to the SQLite database file (e.g. /harbvol/var/todo.db) "
                      "(default \"./quillmesh.db\")\n"),
            std::string::npos);
  EXPECT_NE(text.find("  -jwt-secret string\n    \tJWT secret for signing tokens\n"), std::string::npos);
}

// Three passes over the same settings: environment variables against untouched flags, flags
// against the environment, and finally neither.
TEST(Config, FlagsThenEnvironmentThenDefaults) {
  ::setenv("ADDR", ":7000", 1);
  ::setenv("SQLITE_DSN", "env.db", 1);
  ::setenv("JWT_SECRET", "from-env", 1);
  FlagValues f;  // -db keeps its default, so SQLITE_DSN is not read
  auto cfg = *resolveConfig(f);
  EXPECT_EQ(cfg.Addr, ":7000");
  // SQLITE_DSN is env.db at this point, yet the flag's own default is a non-empty value and wins.
  EXPECT_EQ(cfg.DBPath, "./quillmesh.db");
  EXPECT_EQ(cfg.JWTSecret, "from-env");

  // An empty db flag gives way to the environment, so env.db appears now, while the two filled
  // flags beat ADDR and JWT_SECRET.
  f.db = "";
  f.addr = ":1";
  f.jwtSecret = "flag";
  cfg = *resolveConfig(f);
  EXPECT_EQ(cfg.Addr, ":1");
  EXPECT_EQ(cfg.DBPath, "env.db");
  EXPECT_EQ(cfg.JWTSecret, "flag");

  ::setenv("ADDR", "", 1);  // empty counts as unset
  ::unsetenv("SQLITE_DSN");
  ::unsetenv("JWT_SECRET");
  // With flags and variables all empty or absent the last fallback applies. For the database that
  // is quillmesh.db, without the leading ./ that the flag's default carries.
  cfg = *resolveConfig(FlagValues{"", "", ""});
  EXPECT_EQ(cfg.Addr, ":8080");
  EXPECT_EQ(cfg.DBPath, "quillmesh.db");
  EXPECT_EQ(cfg.JWTSecret, "");
  ::unsetenv("ADDR");
}

// Limits are kept as text in the flag values, but a malformed one is already refused by
// parseFlags, with the flag and the value quoted in the message.
TEST(Flags, LimitValuesAreCheckedWhenParsed) {
  // "none" is accepted alone but not as a list entry. For -login-fail-limit the message tells
  // which half is wrong: "10,x" fails on the second number, the per-address limit, and ",5" on the
  // first, the per-account limit.
  const struct {
    std::vector<std::string> args;
    std::string messageStart;  // empty: accepted
  } cases[] = {
      {{"-trusted-proxies", "10.0.0.0/8, fd00::/8,192.0.2.1"}, ""},
      {{"-trusted-proxies=none"}, ""},
      {{"-max-conns-per-ip=0"}, ""},
      {{"--login-fail-limit", "3,20"}, ""},
      {{"-room-create-limit", "5"}, ""},
      {{"-max-conns-per-ip="}, ""},  // empty: the variable or the default
      {{"-trusted-proxies", "10.0.0.0/33"}, "invalid value \"10.0.0.0/33\" for flag -trusted-proxies: "},
      {{"-trusted-proxies", "proxy.local"}, "invalid value \"proxy.local\" for flag -trusted-proxies: "},
      {{"-trusted-proxies", "none,::1"}, "invalid value \"none,::1\" for flag -trusted-proxies: "},
      {{"-max-conns-per-ip", "-1"}, "invalid value \"-1\" for flag -max-conns-per-ip: not a whole number\n"},
      {{"-max-conns-per-ip", "12abc"}, "invalid value \"12abc\" for flag -max-conns-per-ip: not a whole number\n"},
      {{"-max-conns-per-ip", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -max-conns-per-ip: out of range"},
      {{"-login-fail-limit", "10"}, "invalid value \"10\" for flag -login-fail-limit: want two whole numbers"},
      {{"-login-fail-limit", "10,x"}, "invalid value \"10,x\" for flag -login-fail-limit: per-address limit: "},
      {{"-login-fail-limit", ",5"}, "invalid value \",5\" for flag -login-fail-limit: per-account limit: "},
      {{"-room-create-limit", "1.5"}, "invalid value \"1.5\" for flag -room-create-limit: not a whole number\n"},
      {{"-io-threads", "1"}, ""},
      {{"-io-threads", "257"}, "invalid value \"257\" for flag -io-threads: out of range (at most 256)\n"},
  };
  for (const auto& c : cases) {
    const auto r = parseFlags("prog", c.args);
    // An accepted row has no message to compare, so the checks for refusals below are skipped.
    if (c.messageStart.empty()) {
      EXPECT_TRUE(r.ok) << c.args[0] << ": " << r.output;
      continue;
    }
    ASSERT_FALSE(r.ok) << c.args[0];
    EXPECT_EQ(r.exitStatus, 2) << c.args[0];
    EXPECT_EQ(r.output.rfind(c.messageStart, 0), 0u) << r.output;
    // The usage text has to follow the message, so a refused command line also shows what would be
    // accepted.
    EXPECT_NE(r.output.find("Usage of prog:"), std::string::npos) << r.output;
  }
}

// The same five limits are resolved from defaults, then from variables, then from flags while
// those variables are still set, which proves the precedence.
TEST(Config, LimitsFromFlagsThenEnvironmentThenDefaults) {
  for (const char* v : {"TRUSTED_PROXIES", "MAX_CONNS_PER_IP", "LOGIN_FAIL_LIMIT", "ROOM_CREATE_LIMIT", "IO_THREADS"})
    ::unsetenv(v);
  auto cfg = resolveConfig(FlagValues{});
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->TrustedProxies.contains("127.0.0.1"));
  // Shows that the default covers a loopback range and not just the single address 127.0.0.1.
  EXPECT_TRUE(cfg->TrustedProxies.contains("127.1.2.3"));
  EXPECT_TRUE(cfg->TrustedProxies.contains("::1"));
  EXPECT_FALSE(cfg->TrustedProxies.contains("10.0.0.1"));
  EXPECT_EQ(cfg->MaxConnsPerIP, 256u);
  EXPECT_EQ(cfg->LoginFailsPerAccount, 10u);
  EXPECT_EQ(cfg->LoginFailsPerAddress, 50u);
  EXPECT_EQ(cfg->RoomCreateLimit, 30u);
  EXPECT_EQ(cfg->IOThreads, 0u);

  ::setenv("TRUSTED_PROXIES", "10.0.0.0/8", 1);
  ::setenv("MAX_CONNS_PER_IP", "7", 1);
  ::setenv("LOGIN_FAIL_LIMIT", "2, 9", 1);
  ::setenv("ROOM_CREATE_LIMIT", "0", 1);
  ::setenv("IO_THREADS", "3", 1);
  cfg = resolveConfig(FlagValues{});
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->TrustedProxies.contains("10.1.1.1"));
  // A configured list replaces the default instead of adding to it, so loopback is no longer
  // trusted unless listed.
  EXPECT_FALSE(cfg->TrustedProxies.contains("127.0.0.1"));
  EXPECT_EQ(cfg->MaxConnsPerIP, 7u);
  // "2, 9" splits into 2 per account and 9 per address; the blank after the comma is tolerated.
  EXPECT_EQ(cfg->LoginFailsPerAccount, 2u);
  EXPECT_EQ(cfg->LoginFailsPerAddress, 9u);
  // Zero is a value of its own and must not fall back to the default of 30.
  EXPECT_EQ(cfg->RoomCreateLimit, 0u);
  EXPECT_EQ(cfg->IOThreads, 3u);

  FlagValues f;
  f.trustedProxies = "none";
  f.maxConnsPerIP = "3";
  f.loginFailLimit = "4,5";
  f.roomCreateLimit = "6";
  f.ioThreads = "1";
  cfg = resolveConfig(f);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->TrustedProxies.empty());
  EXPECT_EQ(cfg->MaxConnsPerIP, 3u);
  EXPECT_EQ(cfg->LoginFailsPerAccount, 4u);
  EXPECT_EQ(cfg->LoginFailsPerAddress, 5u);
  EXPECT_EQ(cfg->RoomCreateLimit, 6u);
  EXPECT_EQ(cfg->IOThreads, 1u);

  // One bad variable among good ones stops the resolution and is named.
  const struct {
    const char* var;
    const char* value;
    const char* message;
  } bad[] = {
      {"TRUSTED_PROXIES", "10.0.0.0/8,", "invalid value \"10.0.0.0/8,\" for TRUSTED_PROXIES: empty entry"},
      {"MAX_CONNS_PER_IP", "many", "invalid value \"many\" for MAX_CONNS_PER_IP: not a whole number"},
      {"LOGIN_FAIL_LIMIT", "10;50", "invalid value \"10;50\" for LOGIN_FAIL_LIMIT: want two whole numbers"},
      {"ROOM_CREATE_LIMIT", "-3", "invalid value \"-3\" for ROOM_CREATE_LIMIT: not a whole number"},
      {"IO_THREADS", "1000", "invalid value \"1000\" for IO_THREADS: out of range (at most 256)"},
  };
  for (const auto& b : bad) {
    // Copies the value set earlier in this test, since the pointer from getenv may not outlive the
    // setenv below. Putting it back after the check keeps each row down to one bad variable, so
    // the message can name no other.
    const std::string good = std::getenv(b.var);
    ::setenv(b.var, b.value, 1);
    const auto r = resolveConfig(FlagValues{});
    ASSERT_FALSE(r) << b.var;
    EXPECT_EQ(r.error().message.rfind(b.message, 0), 0u) << r.error().message;
    ::setenv(b.var, good.c_str(), 1);
  }
  for (const char* v : {"TRUSTED_PROXIES", "MAX_CONNS_PER_IP", "LOGIN_FAIL_LIMIT", "ROOM_CREATE_LIMIT", "IO_THREADS"})
    ::unsetenv(v);
}

// Covers the TURN and STUN settings by layer, then the refusals, including a secret without
// servers and servers without a secret.
TEST(Config, IceSettingsFromFlagsThenEnvironment) {
  const char* vars[] = {"TURN_SECRET", "TURN_URIS", "TURN_TTL", "STUN_URIS"};
  for (const char* v : vars) ::unsetenv(v);
  auto cfg = resolveConfig(FlagValues{});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->TurnSecret, "");
  EXPECT_TRUE(cfg->TurnURIs.empty());
  EXPECT_TRUE(cfg->StunURIs.empty());
  EXPECT_EQ(cfg->TurnTTL, std::chrono::hours(12));

  ::setenv("TURN_SECRET", "env-secret", 1);
  ::setenv("TURN_URIS", "turn:a.example:3478?transport=udp, turns:a.example:5349?transport=tcp", 1);
  ::setenv("TURN_TTL", "90m", 1);
  ::setenv("STUN_URIS", "stun:a.example:3478", 1);
  cfg = resolveConfig(FlagValues{});
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->TurnSecret, "env-secret");
  // The list keeps its order, loses the blank after the comma, and leaves the ?transport= part of
  // each entry untouched.
  EXPECT_EQ(cfg->TurnURIs,
            (std::vector<std::string>{"turn:a.example:3478?transport=udp", "turns:a.example:5349?transport=tcp"}));
  EXPECT_EQ(cfg->TurnTTL, std::chrono::minutes(90));
  EXPECT_EQ(cfg->StunURIs, std::vector<std::string>{"stun:a.example:3478"});

  auto parsed = parseFlags("prog", {"-turn-secret", "flag-secret", "-turn-uris=turn:b.example", "-turn-ttl", "1h30m15s",
                                    "-stun-uris", "stun:b.example,stuns:c.example"});
  ASSERT_TRUE(parsed.ok) << parsed.output;
  cfg = resolveConfig(parsed.values);
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->TurnSecret, "flag-secret");
  EXPECT_EQ(cfg->TurnURIs, std::vector<std::string>{"turn:b.example"});
  // 1h30m15s is 3600 + 1800 + 15 = 5415 seconds.
  EXPECT_EQ(cfg->TurnTTL, std::chrono::seconds(5415));
  EXPECT_EQ(cfg->StunURIs, (std::vector<std::string>{"stun:b.example", "stuns:c.example"}));

  // Bad values: from a flag the command line is refused (status 2) ...
  const struct {
    std::vector<std::string> args;
    const char* messageStart;
  } badFlags[] = {
      {{"-turn-uris", "stun:a.example"}, "invalid value \"stun:a.example\" for flag -turn-uris: \"stun:a.example\" does not start with turn: or turns:"},
      {{"-turn-uris", "turn:a,,turn:b"}, "invalid value \"turn:a,,turn:b\" for flag -turn-uris: empty entry"},
      {{"-stun-uris", "turn:a.example"}, "invalid value \"turn:a.example\" for flag -stun-uris: \"turn:a.example\" does not start with stun: or stuns:"},
      {{"-stun-uris", "stun:a b"}, "invalid value \"stun:a b\" for flag -stun-uris: \"stun:a b\" holds a blank"},
      {{"-turn-ttl", "12"}, "invalid value \"12\" for flag -turn-ttl: invalid duration \"12\": missing unit"},
      {{"-turn-ttl", "0s"}, "invalid value \"0s\" for flag -turn-ttl: must be at least 1s"},
      {{"-turn-ttl", "-5m"}, "invalid value \"-5m\" for flag -turn-ttl: must be at least 1s"},
  };
  for (const auto& c : badFlags) {
    const auto r = parseFlags("prog", c.args);
    // Each row is a flag followed by its value, so args[1] labels a failure with the bad value.
    ASSERT_FALSE(r.ok) << c.args[1];
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.output.rfind(c.messageStart, 0), 0u) << r.output;
  }
  // ... from the environment the resolution fails naming the variable.
  ::setenv("TURN_TTL", "soon", 1);
  cfg = resolveConfig(FlagValues{});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message.rfind("invalid value \"soon\" for TURN_TTL: ", 0), 0u) << cfg.error().message;
  ::unsetenv("TURN_TTL");

  // Half a TURN setting is refused, whichever half is missing.
  ::unsetenv("TURN_SECRET");
  // TURN_URIS is still set from above and TURN_TTL was just removed, so the absent secret is the
  // one thing left to refuse.
  cfg = resolveConfig(FlagValues{});
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message.find("no secret"), std::string::npos) << cfg.error().message;
  ::setenv("TURN_SECRET", "env-secret", 1);
  ::unsetenv("TURN_URIS");
  cfg = resolveConfig(FlagValues{});
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message.find("no TURN servers"), std::string::npos) << cfg.error().message;
  // The refusal never quotes the secret.
  EXPECT_EQ(cfg.error().message.find("env-secret"), std::string::npos);
  for (const char* v : vars) ::unsetenv(v);
}

TEST(Config, DrainDelayAndPreviousSecretFromFlagsThenEnvironment) {
  ::unsetenv("DRAIN_DELAY");
  ::unsetenv("JWT_SECRET_PREVIOUS");
  ::unsetenv("BUS_URL");
  auto cfg = resolveConfig(FlagValues{});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DrainDelay, std::chrono::milliseconds(0));
  EXPECT_EQ(cfg->JWTSecretPrevious, "");
  EXPECT_FALSE(cfg->drains());  // alone, a stop is the plain shutdown

  ::setenv("DRAIN_DELAY", "1.5s", 1);
  ::setenv("JWT_SECRET_PREVIOUS", "from-env", 1);
  cfg = resolveConfig(FlagValues{});
  ASSERT_TRUE(cfg);
  // Fractions of a second survive: 1.5s becomes 1500 ms.
  EXPECT_EQ(cfg->DrainDelay, std::chrono::milliseconds(1500));
  EXPECT_EQ(cfg->JWTSecretPrevious, "from-env");
  EXPECT_TRUE(cfg->drains());

  // An explicit 0s is a given value and beats the 1.5s still in DRAIN_DELAY. With the delay at
  // zero, it is the bus that makes drains() true below.
  auto parsed = parseFlags("prog", {"-drain-delay", "0s", "-jwt-secret-previous", "from-flag", "-bus", "redis://h"});
  ASSERT_TRUE(parsed.ok) << parsed.output;
  cfg = resolveConfig(parsed.values);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DrainDelay, std::chrono::milliseconds(0));
  EXPECT_EQ(cfg->JWTSecretPrevious, "from-flag");
  EXPECT_TRUE(cfg->drains());  // rooms shared through a bus: always behind a balancer

  const struct {
    const char* value;
    const char* message;
  } bad[] = {
      {"5", "invalid duration \"5\": missing unit"},
      {"-1s", "must not be negative"},
      {"11m", "out of range (at most 10m)"},
  };
  // Each value is tried as a flag and as a variable. The reason after the colon is compared for
  // the flag alone; for the variable the check ends at the colon.
  for (const auto& b : bad) {
    const auto r = parseFlags("prog", {"-drain-delay", b.value});
    ASSERT_FALSE(r.ok) << b.value;
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.output.rfind("invalid value \"" + std::string(b.value) + "\" for flag -drain-delay: " + b.message, 0),
              0u)
        << r.output;
    ::setenv("DRAIN_DELAY", b.value, 1);
    cfg = resolveConfig(FlagValues{});
    ASSERT_FALSE(cfg) << b.value;
    EXPECT_EQ(cfg.error().message.rfind("invalid value \"" + std::string(b.value) + "\" for DRAIN_DELAY: ", 0), 0u);
  }
  ::unsetenv("DRAIN_DELAY");
  ::unsetenv("JWT_SECRET_PREVIOUS");
}
