/*
 * Turns stored text into a base::Time and recognises the declared column types that hold such
 * text. ParseDBTime tries the zone form first, then each entry of a layout table, then a bare
 * date, and returns the first reading that fits the whole text. Each attempt starts with its own
 * Scanner and Fields, because a reader that fails half way leaves both partly changed. The readers
 * check ranges as they go, so toTime receives only calendar dates and clock times that exist.
 */
#include "infrastructure/persistence/sqlite/time_text.hpp"

#include <array>
#include <cstdint>

#include "base/strings.hpp"

namespace quillmesh::infrastructure::persistence::sqlite {
namespace {

// A cursor over the text; every reader consumes only on success.
struct Scanner {
  // pos never passes s.size(), which keeps the unsigned subtraction in digits from wrapping
  // around.
  std::string_view s;
  size_t pos = 0;

  bool atEnd() const { return pos == s.size(); }
  bool peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly n decimal digits.
  bool digits(int n, int& out) {
    // The length is checked first, so the loop can index without a bound of its own. Neither pos
    // nor out changes until all n characters have proved to be digits.
    if (s.size() - pos < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
};

// The defaults stand for whatever a layout leaves out: a bare date becomes midnight, and text
// without an offset keeps offset 0, which is UTC.
struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
};

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table as m - 1.
int daysIn(int y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool readDate(Scanner& sc, Fields& f) {
  if (!sc.digits(4, f.year) || !sc.eat('-') || !sc.digits(2, f.month) || !sc.eat('-') ||
      !sc.digits(2, f.day))
    return false;
  // The month is tested before daysIn is called, and the short circuit keeps a month of 0 or 13
  // from reading outside its table. 2023-02-29 fails here, 2024-02-29 passes.
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= daysIn(f.year, f.month);
}

bool readHourMinute(Scanner& sc, Fields& f) {
  return sc.digits(2, f.hour) && sc.eat(':') && sc.digits(2, f.minute) && f.hour < 24 &&
         f.minute < 60;
}

bool readSecond(Scanner& sc, Fields& f) {
  // Second 60 is refused, so text that records a leap second does not parse.
  return sc.eat(':') && sc.digits(2, f.second) && f.second < 60;
}

// "." followed by one to nine digits; absent is fine.
bool readFraction(Scanner& sc, Fields& f) {
  if (!sc.eat('.')) return true;
  int n = 0;
  int32_t v = 0;
  while (sc.pos < sc.s.size() && sc.s[sc.pos] >= '0' && sc.s[sc.pos] <= '9') {
    // A tenth digit fails the whole read instead of being cut off. Nine digits reach at most
    // 999999999, which fits int32_t.
    if (++n > 9) return false;
    v = v * 10 + (sc.s[sc.pos] - '0');
    ++sc.pos;
  }
  if (n == 0) return false;
  // Scales the digits read to nanoseconds: ".25" gives v = 25 and n = 2, and seven multiplications
  // make it 250000000.
  for (int i = n; i < 9; ++i) v *= 10;
  f.nanos = v;
  return true;
}

// "+hh:mm" (withColon) or "+hhmm".
bool readOffset(Scanner& sc, Fields& f, bool withColon) {
  int sign;
  if (sc.eat('+')) {
    sign = 1;
  } else if (sc.eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  int h, m;
  if (!sc.digits(2, h)) return false;
  if (withColon && !sc.eat(':')) return false;
  if (!sc.digits(2, m)) return false;
  if (h > 23 || m > 59) return false;
  // The sign covers hours and minutes alike: "-0530" becomes -(5 * 3600 + 30 * 60) = -19800
  // seconds.
  f.offset = sign * (h * 3600 + m * 60);
  return true;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A zone abbreviation as printed next to a numeric offset: "UTC", "CEST",
// "ChST", "GMT+8", or for unnamed fixed zones the offset again ("+08",
// "-0530").
bool isZoneAbbreviation(std::string_view z) {
  if (z == "ChST" || z == "MeST") return true;
  if (z.starts_with("GMT")) {
    std::string_view rest = z.substr(3);
    if (rest.empty()) return true;
    if (rest[0] != '+' && rest[0] != '-') return false;
    rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 2) return false;
    for (char c : rest)
      if (!isDigit(c)) return false;
    return true;
  }
  if (z[0] == '+' || z[0] == '-') {
    std::string_view rest = z.substr(1);
    if (rest.size() != 2 && rest.size() != 4) return false;
    for (char c : rest)
      if (!isDigit(c)) return false;
    return true;
  }
  if (z.size() < 3 || z.size() > 5) return false;
  for (char c : z)
    if (!isUpper(c)) return false;
  return true;
}

base::Time toTime(const Fields& f) {
  int64_t days = base::daysFromCivil(f.year, static_cast<unsigned>(f.month),
                                     static_cast<unsigned>(f.day));
  base::Time t;
  // The fields are local time, so the offset is subtracted to reach UTC: 02:00 at +02:00 adds 7200
  // - 7200 = 0 seconds to the day. days is 64-bit, which makes the whole sum 64-bit.
  t.unix = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  t.nanos = f.nanos;
  t.offset = f.offset;
  return t;
}

// "YYYY-MM-DD hh:mm:ss[.f] ±hhmm ZONE[ m=...]": the form a clock's own
// printing produces, monotonic reading included.
std::optional<base::Time> parseZoneForm(std::string_view text) {
  if (size_t m = text.find(" m="); m != std::string_view::npos) text = text.substr(0, m);
  Scanner sc{text};
  Fields f;
  if (!readDate(sc, f) || !sc.eat(' ') || !readHourMinute(sc, f) || !readSecond(sc, f) ||
      !readFraction(sc, f) || !sc.eat(' ') || !readOffset(sc, f, false) || !sc.eat(' '))
    return std::nullopt;
  // The rest of the text must be one abbreviation, so trailing characters fail the form. The name
  // is only checked; the instant comes from the numeric offset alone.
  std::string_view zone = text.substr(sc.pos);
  if (zone.empty() || !isZoneAbbreviation(zone)) return std::nullopt;
  return toTime(f);
}

enum class Sep { Blank, T };
enum class Part { Minute, Second, SecondFraction, SecondFractionOffset };

struct Layout {
  Sep sep;
  Part last;
};

// Tried in order; the first that consumes the whole text wins.
constexpr std::array<Layout, 8> kLayouts{{
    {Sep::Blank, Part::SecondFractionOffset},
    {Sep::T, Part::SecondFractionOffset},
    {Sep::Blank, Part::SecondFraction},
    {Sep::T, Part::SecondFraction},
    {Sep::Blank, Part::Second},
    {Sep::T, Part::Second},
    {Sep::Blank, Part::Minute},
    {Sep::T, Part::Minute},
}};

// Reads the text by one layout. The parts nest: each later value of Part also requires or allows
// what the earlier ones read.
std::optional<base::Time> parseLayout(std::string_view text, const Layout& l) {
  Scanner sc{text};
  Fields f;
  if (!readDate(sc, f) || !sc.eat(l.sep == Sep::Blank ? ' ' : 'T') || !readHourMinute(sc, f))
    return std::nullopt;
  if (l.last != Part::Minute) {
    if (!readSecond(sc, f)) return std::nullopt;
    // The fraction may be absent, so "2024-01-02 03:04:05+02:00" already matches the first layout
    // in the table.
    if (l.last != Part::Second && !readFraction(sc, f)) return std::nullopt;
    if (l.last == Part::SecondFractionOffset && !readOffset(sc, f, true)) return std::nullopt;
  }
  // Without this test the minute layouts would accept "2024-01-02 03:04:xx" and silently drop its
  // end.
  if (!sc.atEnd()) return std::nullopt;
  return toTime(f);
}

}  // namespace

std::optional<base::Time> ParseDBTime(std::string_view text) {
  // Runs before the Z is removed, since a zone abbreviation may itself end in that letter.
  if (auto t = parseZoneForm(text)) return t;
  // Z means UTC, which is what offset 0 already says, so it can simply be dropped. Only one is
  // removed, and only a capital.
  if (text.ends_with('Z')) text.remove_suffix(1);
  for (const Layout& l : kLayouts)
    if (auto t = parseLayout(text, l)) return t;
  // The layouts all demand a separator and a time, so a date alone is read here.
  Scanner sc{text};
  Fields f;
  if (readDate(sc, f) && sc.atEnd()) return toTime(f);
  return std::nullopt;
}

bool IsTimeDeclType(const char* declType) {
  // Building a string_view from a null pointer is undefined, so this test has to come first.
  if (declType == nullptr) return false;
  std::string_view d(declType);
  return base::iequals(d, "date") || base::iequals(d, "datetime") || base::iequals(d, "timestamp");
}

}  // namespace quillmesh::infrastructure::persistence::sqlite
