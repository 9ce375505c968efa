/*
 * Checks the conversion between Time values and the text stored in SQLite. at() builds the
 * expected values from wall-clock fields, and the tests walk through tables of texts: formatDBTime
 * must write one fixed form, ParseDBTime must read that form and several others, and
 * IsTimeDeclType must recognise the column types that hold times. Offsets are compared separately
 * from the times, because two texts can name the same instant with different offsets.
 */
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "infrastructure/persistence/sqlite/time_text.hpp"

using quillmesh::base::daysFromCivil;
using quillmesh::base::formatDBTime;
using quillmesh::base::Time;
using quillmesh::infrastructure::persistence::sqlite::IsTimeDeclType;
using quillmesh::infrastructure::persistence::sqlite::ParseDBTime;

namespace {

// The fields are local time at the given offset in seconds, and subtracting the offset gives UTC.
// For example, 17:44:57 at 28800 gives 61200 - 28800 = 32400 seconds for the hours, the same
// instant as 09:44:57 at 0.
Time at(int y, int mo, int d, int h, int mi, int s, int32_t nanos, int32_t offset = 0) {
  Time t;
  t.unix = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

}  // namespace

TEST(DBTimeText, WriteForm) {
  // The fraction loses its trailing zeros and disappears when it is zero: 120'000'000 nanoseconds
  // become .12, while 1 needs all nine digits. The offset is always written out, +00:00 included.
  const struct {
    Time t;
    const char* want;
  } cases[] = {
      {at(2025, 10, 16, 9, 44, 57, 120'000'000), "2025-10-16 09:44:57.12+00:00"},
      {at(2025, 10, 16, 9, 44, 57, 0), "2025-10-16 09:44:57+00:00"},
      {at(2025, 10, 16, 9, 44, 57, 1), "2025-10-16 09:44:57.000000001+00:00"},
      {at(2025, 10, 16, 17, 44, 57, 500'000'000, 8 * 3600), "2025-10-16 17:44:57.5+08:00"},
      {at(2025, 10, 16, 4, 14, 57, 0, -(5 * 3600 + 30 * 60)), "2025-10-16 04:14:57-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDBTime(c.t), c.want);
    // Everything written reads back as the same instant with the same offset.
    auto back = ParseDBTime(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
    EXPECT_EQ(back->offset, c.t.offset) << c.want;
  }
}

TEST(DBTimeText, ReadForms) {
  // Texts without a zone are expected to mean UTC, so several spellings share this value.
  const Time base = at(2025, 10, 16, 9, 44, 57, 0);
  // Missing parts count as zero: "2025-10-16 09:44" has no seconds and a bare date means midnight.
  // In a clock's own printing the numeric offset decides, so +0200 gives 7200, and the zone name
  // and m= part add nothing to the value.
  const struct {
    const char* text;
    Time want;
  } cases[] = {
      {"2025-10-16 09:44:57.12+00:00", at(2025, 10, 16, 9, 44, 57, 120'000'000)},
      {"2025-10-16T09:44:57Z", base},
      {"2025-10-16T09:44:57.123456789+08:00", at(2025, 10, 16, 9, 44, 57, 123'456'789, 28800)},
      {"2025-10-16 09:44:57", base},
      {"2025-10-16 09:44:57.5", at(2025, 10, 16, 9, 44, 57, 500'000'000)},
      {"2025-10-16T09:44:57.5Z", at(2025, 10, 16, 9, 44, 57, 500'000'000)},
      {"2025-10-16 09:44", at(2025, 10, 16, 9, 44, 0, 0)},
      {"2025-10-16T09:44Z", at(2025, 10, 16, 9, 44, 0, 0)},
      {"2025-10-16", at(2025, 10, 16, 0, 0, 0, 0)},
      {"2024-02-29", at(2024, 2, 29, 0, 0, 0, 0)},
      // A clock's own printing, with and without the monotonic reading.
      {"2025-10-16 09:44:57.5 +0000 UTC", at(2025, 10, 16, 9, 44, 57, 500'000'000)},
      {"2025-10-16 11:44:57 +0200 CEST m=+0.004511", at(2025, 10, 16, 11, 44, 57, 0, 7200)},
      {"2025-10-16 17:44:57 +0800 +08", at(2025, 10, 16, 17, 44, 57, 0, 28800)},
  };
  for (const auto& c : cases) {
    auto got = ParseDBTime(c.text);
    // Fatal, because the result is dereferenced next.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(got->offset, c.want.offset) << c.text;
  }
}

TEST(DBTimeText, RefusedTexts) {
  // Most of these are one step away from an accepted text: nine fraction digits are read and ten
  // are refused, and 29 February is valid in 2024 but not in 2025.
  const char* cases[] = {
      "",
      "yesterday",
      "2025-10-16 09:44:57 +0200",      // offset without zone, no colon
      "2025-10-16 09:44+02:00",         // offset needs seconds
      "2025-13-01",                     // month
      "2025-02-29",                     // not a leap year
      "2025-10-16 24:00:00",            // hour
      "2025-10-16 09:60",               // minute
      "2025-10-16 09:44:60",            // second
      "2025-10-16 09:44:57.",           // dot without digits
      "2025-10-16 09:44:57.1234567890", // ten digits
      "2025-10-16 09:44:57ZZ",          // only one Z is removed
      "25-10-16",
      "2025-10-16 9:44:57",
      "2025-10-16 09:44:57+0200",
      "2025-10-16 09:44:57.5 +0000 utc",  // zone abbreviations are upper case
  };
  for (const char* c : cases) EXPECT_FALSE(ParseDBTime(c)) << c;
}

TEST(DBTimeText, TimeColumnTypes) {
  // Letter case does not matter, but the whole name must match: datetime2 is refused although it
  // begins with datetime.
  for (const char* t : {"datetime", "DATETIME", "date", "Timestamp"}) EXPECT_TRUE(IsTimeDeclType(t)) << t;
  for (const char* t : {"text", "", "time", "datetime2"}) EXPECT_FALSE(IsTimeDeclType(t)) << t;
  // SQLite gives a null declared type for a result column that is an expression, so null must be
  // accepted as input and answered with false.
  EXPECT_FALSE(IsTimeDeclType(nullptr));
}
