/*
 * Pins down the text forms the base helpers read and write: durations, instants, UUIDs, quoted and
 * escaped strings and base64, along with UTF-8 checking. Where a test has a table, each row is an
 * input with its expected result, so a new case is one more row. Error wording is compared in full
 * for durations and for one base64 case, so rewording those messages breaks the tests.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/base64.hpp"
#include "base/duration.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

using namespace quillmesh::base;
using namespace std::chrono_literals;

// Below a second the largest fitting unit is used with a decimal fraction, so 1234567ns is
// 1.234567ms. From a minute on the smaller units stay even when zero, as in 5m0s, and zero itself
// is written in seconds. The bytes C2 B5 are the micro sign in UTF-8.
TEST(Duration, Texts) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {850us, "850\xC2\xB5s"},
      {1234567ns, "1.234567ms"},
      {1500ms, "1.5s"},
      {12500ms, "12.5s"},
      {123s, "2m3s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {24h, "24h0m0s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

// Parsing accepts more than formatting writes: a bare 0, a plus sign, us for the micro sign, and a
// number with nothing on one side of the point. Several parts add up, so 2ms5ns is 2000005ns.
TEST(Duration, ParsedTexts) {
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } good[] = {
      {"0", 0ns},
      {"12h", 12h},
      {"1h30m", 90min},
      {"90m", 90min},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"3.s", 3s},
      {"850\xC2\xB5s", 850us},
      {"850us", 850us},
      {"2ms5ns", 2000005ns},
      {"-1.5s", -1500ms},
      {"+5m", 5min},
      {"2562047h", 2562047h},  // close to the largest
  };
  for (const auto& c : good) {
    const auto d = parseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // Every text formatDuration writes reads back to the same value.
  for (const auto d : std::initializer_list<std::chrono::nanoseconds>{1ns, 850us, 1234567ns, 12500ms, 123s, 24h, -1500ms})
    EXPECT_EQ(parseDuration(formatDuration(d)).value_or(-1ns), d) << formatDuration(d);

  // A signed 64-bit count of nanoseconds ends shortly after 2562047h47m, so 2562047h alone fits
  // and 48 more minutes do not. In "1 h" the space is taken as part of the unit, while in "1h " it
  // starts a new part that lacks a number.
  const struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"", "empty"},          {"-", "empty"},        {"12", "missing unit"},
      {"12x", "unknown unit"}, {"h", "expected a number"}, {".h", "expected a number"},
      {"1h ", "expected a number"}, {"1 h", "unknown unit"}, {"3000000h", "out of range"},
      {"99999999999999999999ns", "out of range"}, {"2562047h48m", "out of range"},
  };
  for (const auto& c : bad) {
    const auto d = parseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message, "invalid duration " + quote(c.text) + ": " + c.why);
  }
}

TEST(Time, FormsOfAnInstant) {
  // 2025-10-16T09:44:57.120Z
  const int64_t unix = (daysFromCivil(2025, 10, 16) * 86400) + 9 * 3600 + 44 * 60 + 57;
  // The 120 million nanoseconds print as .12, since trailing zeros of the fraction are dropped.
  Time t = Time::fromUnixNanos(unix * 1'000'000'000 + 120'000'000);
  EXPECT_EQ(formatRFC3339Nano(t), "2025-10-16T09:44:57.12Z");
  EXPECT_EQ(formatDBTime(t), "2025-10-16 09:44:57.12+00:00");
  t.nanos = 0;
  EXPECT_EQ(formatRFC3339Nano(t), "2025-10-16T09:44:57Z");
  EXPECT_EQ(formatDBTime(t), "2025-10-16 09:44:57+00:00");
  t.nanos = 1;
  // The offset is in seconds and moves only the printed clock, not the instant: 09:44:57 becomes
  // 17:44:57 at +08:00 and 04:14:57 at -05:30.
  t.offset = 8 * 3600;
  EXPECT_EQ(formatRFC3339Nano(t), "2025-10-16T17:44:57.000000001+08:00");
  t.offset = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(formatDBTime(t), "2025-10-16 04:14:57.000000001-05:30");
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_EQ(formatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::nowUTC().isZero());
}

// The ASCII runs around a sequence are skipped in blocks, so each sequence is
// tried at every offset of a block and across its end.
TEST(UTF8, ValidityAtEveryOffset) {
  const struct {
    std::string seq;
    bool valid;
  } cases[] = {
      {"\x7f", true},         {"é", true},           {"中", true},
      {"\xF0\x9F\x98\x80", true}, {"\xff", false},        {"\xc3", false},
      {"\xE2\x82", false},    {"\xC0\xAF", false},    {"\xED\xA0\x80", false},  // overlong, surrogate
      {"\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string head(at, 'a');
      // The tail runs from 0 to 18 bytes, so a sequence is tried both at the very end and with
      // more than 16 bytes after it.
      const std::string text = head + c.seq + std::string(at % 19, 'z');
      EXPECT_EQ(validUTF8(text), c.valid) << "offset " << at << " of " << testing::PrintToString(c.seq);
      // 0x7f is still ASCII, so there the prefix covers the whole text; the other sequences stop
      // it at their first byte.
      EXPECT_EQ(asciiPrefix(text), c.seq[0] == '\x7f' ? text.size() : at);
    }
  }
}

// The two checks part only on the row with x and y around the UUID: the lenient one lets them pass
// where the strict one wants braces.
TEST(UUID, TextChecks) {
  const std::string canon = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  const struct {
    std::string text;
    bool lenient, strict;
  } cases[] = {
      {canon, true, true},
      {"1B4E28BA-2FA1-41D2-883F-0016D3CCA427", true, true},
      {"urn:uuid:" + canon, true, true},
      {"URN:UUID:" + canon, true, true},
      {"{" + canon + "}", true, true},
      {"x" + canon + "y", true, false},
      {"1b4e28ba2fa141d2883f0016d3cca427", true, true},
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca42", false, false},
      {"1b4e28ba-2fa1-41d2-883f_0016d3cca427", false, false},
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca42g", false, false},
      {"urn:uuix:" + canon, false, false},
      {"my", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLenientUUID(c.text), c.lenient) << c.text;
    EXPECT_EQ(isStrictUUID(c.text), c.strict) << c.text;
  }
}

TEST(UUID, NewIdsAreCanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = newUUIDv4();
    ASSERT_EQ(id.size(), 36u);
    // Position 14 holds the version digit. Position 19 holds the variant, whose top bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Strings, QuoteAndUnescape) {
  EXPECT_EQ(quote("/api/ws/x?access_token=*"), "\"/api/ws/x?access_token=*\"");
  EXPECT_EQ(quote("a\"b\\c\n\x01\x7f"), "\"a\\\"b\\\\c\\n\\x01\\x7f\"");
  // An invalid byte is escaped while the printable character beside it stays. The no-break space
  // below is valid UTF-8 but is escaped as well.
  EXPECT_EQ(quote("\xff路"), "\"\\xff路\"");
  EXPECT_EQ(quote("\xC2\xA0"), "\"\\u00a0\"");

  std::string out;
  // A plus means a space in a query but stands for itself in a path.
  EXPECT_TRUE(queryUnescape("%2B2+x", out));
  EXPECT_EQ(out, "+2 x");
  EXPECT_TRUE(pathUnescape("a+b%20c", out));
  EXPECT_EQ(out, "a+b c");
  EXPECT_FALSE(queryUnescape("%zz", out));
  EXPECT_FALSE(queryUnescape("abc%2", out));
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_TRUE(iequals("Upgrade", "uPGRADE"));
}

TEST(Base64, BothAlphabetsWithoutPadding) {
  using A = quillmesh::base::Base64Alphabet;
  // These bytes split into the six-bit values 62, 63, 60 and 1; the first two are the digits in
  // which the alphabets differ.
  const std::string bytes("\xfb\xff\x01", 3);
  EXPECT_EQ(base64Encode(bytes, A::Standard), "+/8B");
  EXPECT_EQ(base64Encode(bytes, A::URL), "-_8B");
  EXPECT_EQ(base64Encode("ab", A::Standard), "YWI");
  EXPECT_EQ(base64Decode("-_8B", A::URL).value(), bytes);
  EXPECT_EQ(base64Decode("YWI", A::Standard).value(), "ab");
  EXPECT_EQ(base64Decode("YWI=", A::Standard).error().message, "illegal base64 data at input byte 3");
  EXPECT_FALSE(base64Decode("+/8B", A::URL));
  EXPECT_FALSE(base64Decode("YWJjZ", A::Standard));  // a lone digit carries no byte
}
