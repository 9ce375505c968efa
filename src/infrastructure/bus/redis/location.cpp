/*
 * Turns a bus location URL into a BusLocation and back into text fit for a log. ParseBusLocation
 * picks a branch by scheme, cuts the rest into views over the caller's string, and hands the
 * pieces to the helpers, which report failure through their return value and write results into
 * the location being built. The first failure ends the parse, so a caller gets a complete location
 * or an error. Error texts are fixed strings that quote none of the input, so a password in the
 * URL doesn't reach a log through them.
 */
#include "infrastructure/bus/redis/location.hpp"

#include <charconv>

namespace quillmesh::infrastructure::bus::redis {

namespace {

// The whole text must be digits: from_chars stops at the first character it can't use, so "63x" is
// caught by comparing ptr with the end. It does accept a minus sign, hence the check on out >= 0.
// On failure out may already hold the rejected value, so callers pass a local and copy it only on
// success.
bool parseNumber(std::string_view text, long max, long& out) {
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out >= 0 && out <= max;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding for the user and password, which may hold '@' or ':'.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both hex digits must exist before they are read: in "a%4", i is 1 and i + 2 equals the size
    // 3, so the escape is refused.
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%40" gives 4 * 16 + 0 = 64, which is '@'.
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own increment passes the '%'.
    i += 2;
  }
  return true;
}

// host, host:port, [v6] or [v6]:port; port keeps its value when none is given.
base::Status parseHostPort(std::string_view authority, std::string& host, std::uint16_t& port) {
  std::string_view h = authority;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("bus location: unclosed [ in the host");
    h = authority.substr(1, close - 1);
    // Only nothing or ":port" may follow the bracket. The colons inside an IPv6 address are never
    // taken for the port separator, as this branch looks only past the ']'.
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      long p = 0;
      if (after[0] != ':' || !parseNumber(after.substr(1), 65535, p) || p == 0)
        return base::fail("bus location: bad port");
      port = static_cast<std::uint16_t>(p);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    h = authority.substr(0, colon);
    long p = 0;
    if (!parseNumber(authority.substr(colon + 1), 65535, p) || p == 0) return base::fail("bus location: bad port");
    port = static_cast<std::uint16_t>(p);
  }
  // Reached from both branches, so ":6379" and "[]:6379" are refused alike.
  if (h.empty()) return base::fail("bus location: no host");
  host = std::string(h);
  return {};
}

base::Status parseDb(std::string_view text, BusLocation& loc) {
  if (text.empty()) return {};
  long db = 0;
  if (!parseNumber(text, 1'000'000, db)) return base::fail("bus location: database must be a whole number");
  loc.db = static_cast<int>(db);
  return {};
}

}  // namespace

base::Result<BusLocation> ParseBusLocation(std::string_view url) {
  BusLocation loc;
  if (url.starts_with("rediss://"))
    return base::fail("bus location: rediss:// (TLS) is not supported by this build; use redis:// or unix://");
  if (url.starts_with("unix://")) {
    std::string_view rest = url.substr(7);
    // The query is cut off before the path is checked, so a socket path can't contain '?'. The
    // path is taken literally, without percent-decoding.
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      rest = rest.substr(0, q);
      if (!query.starts_with("db=")) return base::fail("bus location: the only unix:// parameter is db=N");
      if (auto st = parseDb(query.substr(3), loc); !st) return std::unexpected(st.error());
    }
    if (rest.empty() || rest[0] != '/') return base::fail("bus location: unix:// needs an absolute socket path");
    loc.unixSocket = true;
    loc.path = std::string(rest);
    return loc;
  }
  if (url.starts_with("redis-sentinel://")) {
    std::string_view rest = url.substr(17);
    std::string_view authority = rest.substr(0, rest.find('/'));
    // Equal sizes mean that find saw no '/'. Returning here also keeps the next substr from
    // starting past the end, which would throw.
    if (authority.size() == rest.size()) return base::fail("bus location: redis-sentinel:// needs /<master name>");
    std::string_view path = rest.substr(authority.size() + 1);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at), user, password = userinfo;
      authority = authority.substr(at + 1);
      if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        user = userinfo.substr(0, colon);
        password = userinfo.substr(colon + 1);
      }
      if (!unescape(user, loc.user) || !unescape(password, loc.password))
        return base::fail("bus location: bad percent escape in the user or password");
    }
    // Each pass consumes one entry: "a:1,b" yields a with port 1, then b with the Sentinel default
    // port. An empty entry before a comma fails for lack of a host.
    while (!authority.empty()) {
      const auto comma = authority.find(',');
      BusLocation::Sentinel s;
      if (auto st = parseHostPort(authority.substr(0, comma), s.host, s.port); !st) return std::unexpected(st.error());
      loc.sentinels.push_back(std::move(s));
      authority = comma == std::string_view::npos ? std::string_view() : authority.substr(comma + 1);
    }
    if (loc.sentinels.empty()) return base::fail("bus location: redis-sentinel:// needs at least one sentinel");
    if (const auto q = path.find('?'); q != std::string_view::npos) {
      std::string_view query = path.substr(q + 1);
      path = path.substr(0, q);
      if (!query.starts_with("db=")) return base::fail("bus location: the only redis-sentinel:// parameter is db=N");
      if (auto st = parseDb(query.substr(3), loc); !st) return std::unexpected(st.error());
    }
    if (path.empty()) return base::fail("bus location: redis-sentinel:// needs the master's name after the /");
    loc.masterName = std::string(path);
    return loc;
  }
  if (!url.starts_with("redis://"))
    return base::fail(
        "bus location: want redis://host:port/db, unix:///path/to/redis.sock or "
        "redis-sentinel://host:port,host:port/master");
  std::string_view rest = url.substr(8);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The size test guards substr against a start beyond the end when the URL has no '/'.
  std::string_view path = authority.size() < rest.size() ? rest.substr(authority.size() + 1) : std::string_view();
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = userinfo, password;
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      password = userinfo.substr(colon + 1);
    }
    if (!unescape(user, loc.user) || !unescape(password, loc.password))
      return base::fail("bus location: bad percent escape in the user or password");
  }
  if (auto st = parseHostPort(authority, loc.host, loc.port); !st) return std::unexpected(st.error());
  if (auto st = parseDb(path, loc); !st) return std::unexpected(st.error());
  return loc;
}

std::string DescribeBusLocation(const BusLocation& loc) {
  std::string out;
  if (loc.unixSocket) {
    out = "unix://" + loc.path;
    if (loc.db != 0) {
      out += "?db=";
      out += std::to_string(loc.db);
    }
    return out;
  }
  // Appends to out, so the scheme must be assigned before it is called. The brackets that
  // parseHostPort removed are restored, giving "[::1]:6379" rather than an ambiguous run of
  // colons.
  auto hostPort = [&out](const std::string& host, std::uint16_t port) {
    const bool bracketed = host.find(':') != std::string::npos;  // an IPv6 address
    if (bracketed) out += '[';
    out += host;
    if (bracketed) out += ']';
    out += ':';
    out += std::to_string(port);
  };
  // A non-empty sentinel list decides the form, because host is not filled in for such a location.
  // The user name is left out of the text in each form, as the password is.
  if (!loc.sentinels.empty()) {
    out = "redis-sentinel://";
    for (std::size_t i = 0; i < loc.sentinels.size(); ++i) {
      if (i) out += ',';
      hostPort(loc.sentinels[i].host, loc.sentinels[i].port);
    }
    out += '/' + loc.masterName;
    if (loc.db != 0) out += "?db=" + std::to_string(loc.db);
    return out;
  }
  out = "redis://";
  hostPort(loc.host, loc.port);
  out += '/';
  out += std::to_string(loc.db);
  return out;
}

}  // namespace quillmesh::infrastructure::bus::redis
