#include "infrastructure/persistence/sqlite/location.hpp"

#include <optional>
#include <utility>

#include "base/strings.hpp"

namespace quillmesh::infrastructure::persistence::sqlite {
namespace {

struct Param {
  std::string name;
  std::string value;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a blank, "%XX" a byte.
base::Result<std::string> unescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The bounds tests turn an escape cut off by the end of the input into -1, so "%4" fails
      // just as "%zz" does. For "%2F" hi is 2 and lo is 15, giving 2 * 16 + 15 = 47, a slash.
      int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::fail("invalid URL escape " + base::quote(in.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its value. "a=1&&b" gives a
// with "1" and b with an empty value. Order and duplicates are kept, which valuesOf and firstValue
// rely on.
base::Result<std::vector<Param>> parseQuery(std::string_view query) {
  std::vector<Param> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Only the first equals sign separates: "_pragma=x=5" has the value "x=5". Without one, eq is
    // npos and the whole piece is the name.
    auto name = unescape(pair.substr(0, eq));
    if (!name) return std::unexpected(name.error());
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    params.push_back({std::move(*name), std::move(*value)});
  }
  return params;
}

std::vector<std::string> valuesOf(const std::vector<Param>& params, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& p : params)
    if (p.name == name) out.push_back(p.value);
  return out;
}

// Among repeated parameters the first wins. nullopt means absent, while a name given without a
// value yields an empty string.
std::optional<std::string> firstValue(const std::vector<Param>& params, std::string_view name) {
  for (const auto& p : params)
    if (p.name == name) return p.value;
  return std::nullopt;
}

}  // namespace

base::Result<Location> ParseLocation(std::string_view location) {
  Location loc;
  size_t q = location.find('?');
  // A leading "?" is part of the file name, not the start of parameters.
  if (q == std::string_view::npos || q == 0) {
    loc.filename = std::string(location);
    return loc;
  }
  auto params = parseQuery(location.substr(q + 1));
  if (!params) return std::unexpected(params.error());

  loc.pragmas = valuesOf(*params, "_pragma");

  // An empty value counts as not given, for every parameter below.
  auto timeFormat = firstValue(*params, "_time_format");
  if (timeFormat && !timeFormat->empty()) {
    if (*timeFormat != "sqlite") return base::fail("unknown _time_format " + base::quote(*timeFormat));
  } else if (auto txlock = firstValue(*params, "_txlock"); txlock && !txlock->empty()) {
    std::string mode = base::toLowerASCII(*txlock);
    if (mode == "deferred") {
      loc.beginStatement = "BEGIN DEFERRED";
    } else if (mode == "immediate") {
      loc.beginStatement = "BEGIN IMMEDIATE";
    } else if (mode == "exclusive") {
      loc.beginStatement = "BEGIN EXCLUSIVE";
    } else {
      return base::fail("unknown _txlock " + base::quote(*txlock));
    }
  }

  auto vfs = valuesOf(*params, "vfs");
  // Repeating the same value is accepted; "vfs=a&vfs=b" fails with "[a b]" in the message.
  for (const auto& v : vfs) {
    if (v != vfs.front()) {
      std::string list = "[";
      for (size_t i = 0; i < vfs.size(); ++i) {
        if (i) list += ' ';
        list += vfs[i];
      }
      list += ']';
      return base::fail("conflicting vfs query parameters: " + list);
    }
  }
  if (!vfs.empty()) loc.vfs = vfs.front();

  // A "file:" URI goes to SQLite whole so that its own URI parameters apply.
  loc.filename = location.starts_with("file:") ? std::string(location)
                                                : std::string(location.substr(0, q));
  return loc;
}

}  // namespace quillmesh::infrastructure::persistence::sqlite
