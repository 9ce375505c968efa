/*
 * Turns the command line and the environment into one AppConfig. The table kFlags drives flag
 * parsing, the usage text and most of the resolution. parseFlags gathers the raw texts in a
 * FlagValues, and resolveConfig then turns these, with environment variables and defaults behind
 * them, into typed settings. The readers named in the table serve both steps: given a null
 * configuration they only check a text, given a real one they also store the result. loadConfig
 * runs the two steps in order and ends the process when either fails.
 */
#include "app/config.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace quillmesh::app {

namespace {

// Far beyond any sensible limit, and small enough for every counter.
constexpr std::uint32_t kMaxLimit = 1'000'000'000;

// The whole trimmed text must be decimal digits. from_chars takes no sign for an unsigned type, so
// "-1" and "+5" are refused as well as "12x".
base::Result<std::uint32_t> parseCount(std::string_view text) {
  text = base::trimSpace(text);
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // An overflowing number still has all its digits consumed, so a run of thirty nines passes this
  // test and gets the range message below, while "12x" stops at the x and fails here.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != text.data() + text.size())
    return base::fail("not a whole number");
  // On overflow from_chars leaves n at 0, so comparing n with the limit would not be enough; ec
  // has to be tested too.
  if (ec == std::errc::result_out_of_range || n > kMaxLimit)
    return base::fail("out of range (at most " + std::to_string(kMaxLimit) + ")");
  return static_cast<std::uint32_t>(n);
}

// "per-account,per-address"
base::Status parseLoginLimit(std::string_view text, AppConfig* cfg) {
  // Splits at the first comma only. With "10,50,3" the second part is "50,3", which parseCount
  // then refuses.
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return base::fail("want two whole numbers, per account and per address, as 10,50");
  auto account = parseCount(text.substr(0, comma));
  auto address = parseCount(text.substr(comma + 1));
  if (!account) return base::fail("per-account limit: " + account.error().message);
  if (!address) return base::fail("per-address limit: " + address.error().message);
  // Both halves are known to be good by now, so a bad second number never leaves a half-updated
  // configuration.
  if (cfg) {
    cfg->LoginFailsPerAccount = *account;
    cfg->LoginFailsPerAddress = *address;
  }
  return {};
}

// The text "none" gives an empty set, which trusts no proxy. An empty text never gets here from
// the callers in this file, since they take it as not given.
base::Status parseTrustedProxies(std::string_view text, AppConfig* cfg) {
  auto set = base::AddressSet::parse(text);
  if (!set) return std::unexpected(set.error());
  if (cfg) cfg->TrustedProxies = std::move(*set);
  return {};
}

// A comma-separated list of ICE server URIs, each of one of the schemes.
base::Result<std::vector<std::string>> parseURIs(std::string_view text, std::initializer_list<std::string_view> schemes) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    // Without a further comma the count is npos, and substr then yields the rest of the text.
    const std::string_view item = base::trimSpace(text.substr(0, comma));
    // Refuses "a,,b" as well as a trailing comma, which leaves an empty text for the last turn of
    // the loop.
    if (item.empty()) return base::fail("empty entry in the list");
    bool known = false;
    // The case of the scheme is ignored for the comparison only; the entry is stored as written.
    // "turn:" does not match "turns:host", so callers must list both forms.
    for (const auto scheme : schemes) known = known || base::toLowerASCII(item).starts_with(scheme);
    if (!known) {
      std::string names;
      for (const auto scheme : schemes) names += (names.empty() ? "" : " or ") + std::string(scheme);
      return base::fail(base::quote(item) + " does not start with " + names);
    }
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // taken for control characters.
    for (const char ch : item) {
      if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return base::fail(base::quote(item) + " holds a blank or control character");
    }
    out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

base::Status parseTurnURIs(std::string_view text, AppConfig* cfg) {
  auto uris = parseURIs(text, {"turn:", "turns:"});
  if (!uris) return std::unexpected(uris.error());
  if (cfg) cfg->TurnURIs = std::move(*uris);
  return {};
}

base::Status parseStunURIs(std::string_view text, AppConfig* cfg) {
  auto uris = parseURIs(text, {"stun:", "stuns:"});
  if (!uris) return std::unexpected(uris.error());
  if (cfg) cfg->StunURIs = std::move(*uris);
  return {};
}

// A duration text such as 12h or 90m, in whole seconds, at least one.
base::Status parseTurnTTL(std::string_view text, AppConfig* cfg) {
  auto d = base::parseDuration(base::trimSpace(text));
  if (!d) return std::unexpected(d.error());
  // The cast drops any fraction: 1.9 seconds becomes 1, and 0.9 becomes 0, which the next check
  // refuses.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*d);
  if (seconds.count() < 1) return base::fail("must be at least 1s");
  if (cfg) cfg->TurnTTL = seconds;
  return {};
}

// Taken as given, like the token secret; the value is never echoed.
base::Status storeTurnSecret(std::string_view text, AppConfig* cfg) {
  // Not trimmed, so blanks at either end are part of the secret.
  if (cfg) cfg->TurnSecret = std::string(text);
  return {};
}

// Only trims; the host:port form is not checked at this point. A text of blanks ends up empty,
// which means no metrics.
base::Status storeMetricsAddr(std::string_view text, AppConfig* cfg) {
  if (cfg) cfg->MetricsAddr = std::string(base::trimSpace(text));
  return {};
}

// Taken as given, like the secret itself; the token manager checks its
// strength. Never echoed.
base::Status storeJWTSecretPrevious(std::string_view text, AppConfig* cfg) {
  if (cfg) cfg->JWTSecretPrevious = std::string(text);
  return {};
}

// Longer than any balancer needs to notice; a longer value is a typo.
constexpr auto kMaxDrainDelay = std::chrono::minutes(10);

// Unlike the other durations this one may be 0, which means no delay. The bounds are checked on
// the value as parsed, before it is cut to milliseconds.
base::Status parseDrainDelay(std::string_view text, AppConfig* cfg) {
  auto d = base::parseDuration(base::trimSpace(text));
  if (!d) return std::unexpected(d.error());
  if (d->count() < 0) return base::fail("must not be negative");
  if (*d > kMaxDrainDelay) return base::fail("out of range (at most 10m)");
  if (cfg) cfg->DrainDelay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  return {};
}

// A ban longer than a day is a typo, and the bars pile up in the database.
constexpr auto kMaxRemoveBan = std::chrono::hours(24);

// A duration text such as 10m, in whole seconds, at least one.
base::Status parseRemoveBan(std::string_view text, AppConfig* cfg) {
  auto d = base::parseDuration(base::trimSpace(text));
  if (!d) return std::unexpected(d.error());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*d);
  if (seconds.count() < 1) return base::fail("must be at least 1s");
  // Compares the whole seconds, so exactly 24h is still accepted.
  if (seconds > kMaxRemoveBan) return base::fail("out of range (at most 24h)");
  if (cfg) cfg->RemoveBan = seconds;
  return {};
}

// More loops than this only add threads contending for the cores.
constexpr std::uint32_t kMaxIOThreads = 256;

// Has a reader of its own because its ceiling is far below the one parseCount applies. 0 passes
// and leaves the number of loops to be chosen from the cores.
base::Status parseIOThreads(std::string_view text, AppConfig* cfg) {
  auto n = parseCount(text);
  if (!n) return std::unexpected(n.error());
  if (*n > kMaxIOThreads) return base::fail("out of range (at most " + std::to_string(kMaxIOThreads) + ")");
  if (cfg) cfg->IOThreads = *n;
  return {};
}

// The field is a template argument rather than a parameter, so each instantiation is a plain
// function whose address fits FlagDef::read.
template <std::uint32_t AppConfig::*Field>
base::Status parseLimit(std::string_view text, AppConfig* cfg) {
  auto n = parseCount(text);
  if (!n) return std::unexpected(n.error());
  if (cfg) cfg->*Field = *n;
  return {};
}

// One row of the flag table. field says where parseFlags puts the raw text. A row with a reader
// must also name an envVar, because resolveConfig hands it to getenv whenever the flag is empty.
// Rows without a reader are resolved by name at the top of resolveConfig, so a new one needs a
// line there.
struct FlagDef {
  const char* name;
  const char* usage;
  std::string FlagValues::*field;
  const char* defaultValue;
  // For the flags beyond the first three: the environment fallback, and the
  // reader that checks a value and (given a configuration) stores it.
  const char* envVar = nullptr;
  base::Status (*read)(std::string_view, AppConfig*) = nullptr;
};

// The order of the rows is the order of the usage text; lookup goes by name. defaultValue is only
// printed: the value that takes effect for -db is the initialiser of FlagValues::db, so the two
// have to be changed together.
constexpr FlagDef kFlags[] = {
    {"addr", "HTTP listen address (e.g. :8080)", &FlagValues::addr, ""},
    {"bus",
     "Redis server through which several instances share their rooms: redis://[:password@]host:port/db or "
     "unix:///path/to/redis.sock (env BUS_URL; unset keeps rooms in this process)",
     &FlagValues::bus, ""},
    {"db", "Path to the SQLite database file (e.g. /harbvol/var/todo.db)", &FlagValues::db, "./quillmesh.db"},
    {"drain-delay",
     "How long a stopping instance keeps serving after /ready turns 503, e.g. 5s behind a load balancer that "
     "probes readiness (env DRAIN_DELAY, else 0s)",
     &FlagValues::drainDelay, "", "DRAIN_DELAY", &parseDrainDelay},
    {"instance", "This instance's name on the bus (env INSTANCE_ID, else host name and process id)",
     &FlagValues::instance, ""},
    {"io-threads",
     "Event loops serving connections, each on a thread of its own (env IO_THREADS, else 0: one per core, "
     "at least two)",
     &FlagValues::ioThreads, "", "IO_THREADS", &parseIOThreads},
    {"jwt-secret", "JWT secret for signing tokens", &FlagValues::jwtSecret, ""},
    {"jwt-secret-previous",
     "A secret being rotated out: tokens signed with it still validate, new ones are not "
     "(env JWT_SECRET_PREVIOUS)",
     &FlagValues::jwtSecretPrevious, "", "JWT_SECRET_PREVIOUS", &storeJWTSecretPrevious},
    {"login-fail-limit",
     "Failed logins allowed per account and client address, and per client address, in 15 minutes "
     "(env LOGIN_FAIL_LIMIT, else 10,50; 0 is no limit)",
     &FlagValues::loginFailLimit, "", "LOGIN_FAIL_LIMIT", &parseLoginLimit},
    {"max-conns-per-ip", "Open connections allowed per peer address (env MAX_CONNS_PER_IP, else 256; 0 is no limit)",
     &FlagValues::maxConnsPerIP, "", "MAX_CONNS_PER_IP", &parseLimit<&AppConfig::MaxConnsPerIP>},
    {"metrics-addr",
     "host:port of a separate listener serving GET /metrics for Prometheus, e.g. 127.0.0.1:9464 "
     "(env METRICS_ADDR, else none: no metrics)",
     &FlagValues::metricsAddr, "", "METRICS_ADDR", &storeMetricsAddr},
    {"remove-ban",
     "How long a user removed from a room by its creator stays out of it (env REMOVE_BAN, else 10m)",
     &FlagValues::removeBan, "", "REMOVE_BAN", &parseRemoveBan},
    {"room-create-limit", "Rooms one user may create per minute (env ROOM_CREATE_LIMIT, else 30; 0 is no limit)",
     &FlagValues::roomCreateLimit, "", "ROOM_CREATE_LIMIT", &parseLimit<&AppConfig::RoomCreateLimit>},
    {"room-max-members", "Members a room holds at most (env ROOM_MAX_MEMBERS, else 16; 0 is no limit)",
     &FlagValues::roomMaxMembers, "", "ROOM_MAX_MEMBERS", &parseLimit<&AppConfig::RoomMaxMembers>},
    {"stun-uris", "Comma-separated STUN server URIs handed to browsers, e.g. stun:stun.example.com:3478 (env STUN_URIS)",
     &FlagValues::stunURIs, "", "STUN_URIS", &parseStunURIs},
    {"trusted-proxies",
     "Comma-separated proxy addresses or CIDR ranges whose X-Forwarded-For names the client, or none "
     "(env TRUSTED_PROXIES, else 127.0.0.0/8,::1)",
     &FlagValues::trustedProxies, "", "TRUSTED_PROXIES", &parseTrustedProxies},
    {"turn-secret", "Secret shared with the TURN server for its time-limited credentials (env TURN_SECRET)",
     &FlagValues::turnSecret, "", "TURN_SECRET", &storeTurnSecret},
    {"turn-ttl", "How long TURN credentials stay valid, e.g. 12h or 90m (env TURN_TTL, else 12h)",
     &FlagValues::turnTTL, "", "TURN_TTL", &parseTurnTTL},
    {"turn-uris",
     "Comma-separated TURN server URIs handed to browsers, e.g. "
     "turn:turn.example.com:3478?transport=udp,turns:turn.example.com:5349?transport=tcp (env TURN_URIS)",
     &FlagValues::turnURIs, "", "TURN_URIS", &parseTurnURIs},
};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

// An unset variable and one set to nothing both give an empty string, so callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Builds the result for a bad command line: status 2, with the message ahead of the full usage
// text.
FlagResult failure(const std::string& program, const std::string& message) {
  FlagResult r;
  r.ok = false;
  r.exitStatus = 2;
  r.output = message + "\n" + usage(program);
  return r;
}

}  // namespace

// A default is shown only for rows whose defaultValue is not empty; the other usage texts describe
// theirs in words.
std::string usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name) + " string\n    \t" + f.usage;
    if (*f.defaultValue) out += " (default \"" + std::string(f.defaultValue) + "\")";
    out += "\n";
  }
  return out;
}

// Accepts "-name value" and "-name=value", with one dash or two. Arguments after the first
// non-flag are not looked at, and a flag given twice keeps its last value. Values are checked here
// but stay text; resolveConfig converts them.
FlagResult parseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a non-flag too.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends parsing
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // Catches "---x", "-=x" and "--=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure(program, "bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // Only the first "=" separates, so "-turn-uris=turn:host?transport=udp" keeps the second one
    // in its value. hasValue tells "-addr=", an explicit empty value, from "-addr", which takes
    // the next argument.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagDef* flag = findFlag(name);
    if (!flag) {
      // Reached only for names the table lacks. Help ends parsing at once with status 0, though a
      // bad flag before it has already failed.
      if (name == "h" || name == "help") {
        result.ok = false;
        result.exitStatus = 0;
        result.output = usage(program);
        return result;
      }
      return failure(program, "flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failure(program, "flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-addr -db" sets addr to "-db".
      // Advancing i keeps it from being read as a flag.
      value = args[++i];
    }
    // The null configuration makes this a check only. An empty value skips it, since resolveConfig
    // takes empty as not given.
    if (flag->read && !value.empty()) {
      // The message repeats the value. The readers for secrets always succeed, so no secret is
      // printed here; one that could fail would need a message without the value.
      if (auto st = flag->read(value, nullptr); !st)
        return failure(program, "invalid value " + base::quote(value) + " for flag -" + name + ": " + st.error().message);
    }
    result.values.*(flag->field) = value;
  }
  return result;
}

// Flag texts are read a second time here, now to be stored, so the function also works on a
// FlagValues that never went through parseFlags.
base::Result<AppConfig> resolveConfig(const FlagValues& flags) {
  AppConfig cfg;
  cfg.Addr = !flags.addr.empty() ? flags.addr : env("ADDR");
  if (cfg.Addr.empty()) cfg.Addr = ":8080";
  cfg.DBPath = !flags.db.empty() ? flags.db : env("SQLITE_DSN");
  if (cfg.DBPath.empty()) cfg.DBPath = "quillmesh.db";
  cfg.JWTSecret = !flags.jwtSecret.empty() ? flags.jwtSecret : env("JWT_SECRET");
  cfg.BusURL = !flags.bus.empty() ? flags.bus : env("BUS_URL");
  cfg.InstanceID = !flags.instance.empty() ? flags.instance : env("INSTANCE_ID");
  // The limits: the flag, else its variable, else the defaults AppConfig holds.
  for (const auto& f : kFlags) {
    if (!f.read) continue;
    const std::string& given = flags.*(f.field);
    const bool fromFlag = !given.empty();
    const std::string value = fromFlag ? given : env(f.envVar);
    // Leaves the default AppConfig was built with. An empty text therefore cannot switch a setting
    // off; that takes an explicit value such as 0 or "none".
    if (value.empty()) continue;
    if (auto st = f.read(value, &cfg); !st) {
      // Names where the value came from, so that a bad variable is not mistaken for a bad flag.
      const std::string source = fromFlag ? "flag -" + std::string(f.name) : std::string(f.envVar);
      return base::fail("invalid value " + base::quote(value) + " for " + source + ": " + st.error().message);
    }
  }
  // Half a TURN setting is a mistake that would only show as calls failing
  // between some networks; say so at start-up instead.
  if (!cfg.TurnURIs.empty() && cfg.TurnSecret.empty())
    return base::fail("TURN servers are set (-turn-uris or TURN_URIS) but no secret (-turn-secret or TURN_SECRET)");
  if (cfg.TurnURIs.empty() && !cfg.TurnSecret.empty())
    return base::fail("a TURN secret is set (-turn-secret or TURN_SECRET) but no TURN servers (-turn-uris or TURN_URIS)");
  return cfg;
}

// Returns only with a complete configuration. An argc of 0 is allowed for: a fixed program name is
// used and the argument list is empty.
AppConfig loadConfig(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "quillmesh";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const FlagResult parsed = parseFlags(program, args);
  if (!parsed.ok) {
    const std::string& out = parsed.output;
    // The result is ignored on purpose, as the process exits next whether or not the text got out.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
    std::exit(parsed.exitStatus);
  }
  auto cfg = resolveConfig(parsed.values);
  // Relies on logFatal not returning, because cfg is dereferenced right after.
  if (!cfg) base::logFatal(cfg.error().message);
  return std::move(*cfg);
}

}  // namespace quillmesh::app
