#pragma once
// A point in time with nanosecond precision and a fixed offset from UTC, the
// unit in which the system stores, compares and prints instants.
#include <cstdint>
#include <string>

namespace quillmesh::base {

struct Time {
  // Seconds since the Unix epoch of 0001-01-01T00:00:00Z: the "zero instant",
  // which a default-constructed Time holds.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;         // 0 .. 999'999'999
  int32_t offset = 0;        // seconds east of UTC used when printing

  bool isZero() const { return unix == kZeroUnix && nanos == 0; }
  int64_t unixNanos() const { return unix * 1'000'000'000 + nanos; }
  bool operator==(const Time& o) const { return unix == o.unix && nanos == o.nanos; }
  auto operator<=>(const Time& o) const {
    return unix != o.unix ? unix <=> o.unix : nanos <=> o.nanos;
  }

  static Time nowUTC();
  static Time nowLocal();  // offset of the server's local zone
  static Time fromUnixNanos(int64_t ns, int32_t offset = 0);
};

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};
CivilTime toCivil(const Time& t);  // in the time's own offset
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);

// "2025-10-16T09:44:57.12Z" / "...+08:00": fraction trimmed of trailing zeros.
std::string formatRFC3339Nano(const Time& t);
void appendRFC3339Nano(std::string& out, const Time& t);
// "2025-10-16 09:44:57.12+00:00": the database write form.
std::string formatDBTime(const Time& t);
// ".12" for 120ms, "" for zero: shared by both forms.
std::string fractionText(int32_t nanos);
// "+08:00", "-05:30", "+00:00"
std::string offsetText(int32_t offsetSeconds);

}  // namespace quillmesh::base
