#include "base/duration.hpp"

#include <cstdint>

#include "base/strings.hpp"

namespace quillmesh::base {

namespace {

// The fraction of v / 10^prec as ".ddd" without trailing zeros (nothing when
// it is zero); v is left holding the integer part.
std::string fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : std::string();
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    const char* unit;
    int prec;
    if (u < 1'000) {
      unit = "ns", prec = 0;
    } else if (u < 1'000'000) {
      unit = "\xC2\xB5s", prec = 3;  // micro sign
    } else {
      unit = "ms", prec = 6;
    }
    const std::string frac = fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    const std::string frac = fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return n < 0 ? "-" + out : out;
}

namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// Longer names first, so "ms" is not read as "m" followed by "s".
constexpr Unit kUnits[] = {{"ns", 1},
                           {"us", 1'000},
                           {"\xC2\xB5s", 1'000},  // micro sign
                           {"\xCE\xBCs", 1'000},  // Greek mu
                           {"ms", 1'000'000},
                           {"s", 1'000'000'000},
                           {"m", 60'000'000'000},
                           {"h", 3'600'000'000'000}};

constexpr uint64_t kMaxNanos = static_cast<uint64_t>(INT64_MAX);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&](std::string_view why) { return fail("invalid duration " + quote(original) + ": " + std::string(why)); };
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid("empty");
  uint64_t total = 0;
  while (!text.empty()) {
    // Whole part, then an optional fraction; at least one digit in all.
    uint64_t whole = 0;
    bool overflow = false;
    std::size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) {
      const uint64_t d = static_cast<uint64_t>(text[digits] - '0');
      if (whole > (kMaxNanos - d) / 10) overflow = true;
      else whole = whole * 10 + d;
      ++digits;
    }
    text.remove_prefix(digits);
    uint64_t fracDigits = 0, fracScale = 1;
    std::size_t fracLen = 0;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (fracLen < text.size() && isDigit(text[fracLen])) {
        // Digits past nanosecond precision of an hour change nothing.
        if (fracScale < 1'000'000'000'000'000ULL) {
          fracDigits = fracDigits * 10 + static_cast<uint64_t>(text[fracLen] - '0');
          fracScale *= 10;
        }
        ++fracLen;
      }
      text.remove_prefix(fracLen);
    }
    if (digits == 0 && fracLen == 0) return invalid("expected a number");
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (!unit) return invalid(text.empty() ? "missing unit" : "unknown unit");
    text.remove_prefix(unit->name.size());
    if (overflow || whole > kMaxNanos / unit->nanos) return invalid("out of range");
    uint64_t part = whole * unit->nanos;
    // The fraction may hold up to 18 digits, too many to multiply by the
    // unit in 64 bits; long double keeps nanosecond precision here.
    part += static_cast<uint64_t>(static_cast<long double>(fracDigits) * unit->nanos / fracScale);
    if (part > kMaxNanos - total) return invalid("out of range");
    total += part;
  }
  const auto n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -n : n);
}

}  // namespace quillmesh::base
