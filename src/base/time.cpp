/*
 * Reads the clock and converts between Unix seconds, civil dates and text, asking the C library
 * only for the local offset. Formatting runs from appendDateTime through toCivil, which shifts the
 * instant by its offset, to civilFromDays. Each text form then adds its own suffix: RFC 3339
 * shortens a zero offset to Z, the database form writes +00:00. C++ division rounds toward zero,
 * so the conversions correct negative values to round down.
 */
#include "base/time.hpp"

#include <ctime>

namespace quillmesh::base {

namespace {

Time fromTimespec(const timespec& ts, int32_t offset) {
  Time t;
  t.unix = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offset = offset;
  return t;
}

void put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void putYear(std::string& out, int64_t y) {
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  const std::string digits = std::to_string(y);
  // The year 44 becomes 0044; years of more than four digits are written whole.
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

// Howard Hinnant's civil-from-days.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead of 1970-01-01. With years starting in March, the leap day falls
  // at the end of a year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day within the 400-year era, so that dividing by 365 gives a
  // year from 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Day 0 (1970-01-01) has doy 306, so mp is 10, d is 1 and m is 1; the year 1969 found above is
  // then raised to 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void appendDateTime(std::string& out, const Time& t, char separator) {
  const CivilTime c = toCivil(t);
  putYear(out, c.year);
  out.push_back('-');
  put2(out, c.month);
  out.push_back('-');
  put2(out, c.day);
  out.push_back(separator);
  put2(out, c.hour);
  out.push_back(':');
  put2(out, c.minute);
  out.push_back(':');
  put2(out, c.second);
  out += fractionText(t.nanos);
}

std::string dateTimeText(const Time& t, char separator) {
  std::string out;
  out.reserve(36);
  appendDateTime(out, t, separator);
  return out;
}

}  // namespace

Time Time::nowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromTimespec(ts, 0);
}

Time Time::nowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  // The offset is the one in force at this instant, daylight saving included.
  localtime_r(&ts.tv_sec, &tm);
  return fromTimespec(ts, static_cast<int32_t>(tm.tm_gmtoff));
}

Time Time::fromUnixNanos(int64_t ns, int32_t offset) {
  Time t;
  t.unix = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Keeps nanos in 0 to 999'999'999: -1 ns becomes second -1 with 999'999'999 nanoseconds.
  if (rem < 0) {
    rem += 1'000'000'000;
    --t.unix;
  }
  t.nanos = static_cast<int32_t>(rem);
  t.offset = offset;
  return t;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count to the year before, mirroring civilFromDays. Month and day are not
  // checked here.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilTime toCivil(const Time& t) {
  const int64_t local = t.unix + t.offset;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // A local second of -1 becomes day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  CivilTime c{};
  unsigned m, d;
  civilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::string fractionText(int32_t nanos) {
  if (nanos == 0) return {};
  std::string digits(9, '0');
  for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
  // Only trailing zeros go: 5000 ns is 000005000 and gives .000005. The early return for zero
  // ensures that a digit is left.
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

std::string offsetText(int32_t offsetSeconds) {
  std::string out(1, offsetSeconds < 0 ? '-' : '+');
  const int32_t minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  put2(out, minutes / 60);
  out.push_back(':');
  put2(out, minutes % 60);
  return out;
}

void appendRFC3339Nano(std::string& out, const Time& t) {
  appendDateTime(out, t, 'T');
  if (t.offset == 0)
    out.push_back('Z');
  else
    out += offsetText(t.offset);
}

std::string formatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(36);
  appendRFC3339Nano(out, t);
  return out;
}

std::string formatDBTime(const Time& t) { return dateTimeText(t, ' ') + offsetText(t.offset); }

}  // namespace quillmesh::base
