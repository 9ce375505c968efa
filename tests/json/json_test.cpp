/*
 * Checks the JSON writer and parser byte by byte: escaping, separators, strict syntax, repair of
 * bad UTF-8, the nesting limit and exact integers. Writer tests append to a string and compare all
 * of it, while parser tests inspect the returned value through its members, text and kind. Two
 * tests slide special bytes through offsets 0 to 40 of long strings, so that they fall at
 * different places within a scanned block.
 */
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/writer.hpp"

using namespace quillmesh;

TEST(JSONWriter, StringEscapes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain 中文", "\"plain 中文\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // encoded surrogate
      // Neighbours of the escaped characters, long enough for block scanning.
      {"!#$%'()*+,-./:;=?@[]^_`{|}~ 0123456789 !#$%'()*+,-./:;=?@[]^_`{|}~",
       "\"!#$%'()*+,-./:;=?@[]^_`{|}~ 0123456789 !#$%'()*+,-./:;=?@[]^_`{|}~\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Long plain runs are scanned in blocks; whatever needs attention must be
// found at every offset inside and across a block.
TEST(JSONWriter, EscapesFoundAtEveryOffsetOfALongString) {
  // The want column omits the surrounding quotes. Entries that come out unchanged, such as the
  // space and 0x7f, check that the scan does not alter bytes that need no escape.
  const struct {
    std::string in, want;
  } specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"},      {">", "\\u003e"},
      {"&", "\\u0026"}, {"\n", "\\n"},   {"\x1f", "\\u001f"}, {"\x7f", "\x7f"},
      {" ", " "},       {"\xff", "\\ufffd"}, {"é", "é"},         {"\xE2\x80\xA8", "\\u2028"},
  };
  for (const auto& sp : specials) {
    for (std::size_t at = 0; at <= 40; ++at) {
      // The tail length varies between 31 and 37, so the second copy is not at a fixed distance
      // from the first. For at = 10 the tail is 34 long and a one-byte special appears at offsets
      // 10 and 10 + 1 + 34 = 45.
      const std::string head(at, 'a'), tail(37 - at % 7, 'z');
      std::string out;
      json::appendString(out, head + sp.in + tail + sp.in);
      EXPECT_EQ(out, "\"" + head + sp.want + tail + sp.want + "\"") << "at " << at;
    }
  }
}

TEST(JSONWriter, NestedContainersGetSeparators) {
  std::string out;
  json::Writer w(out);
  // No call asks for a comma or colon; the writer places them itself. The empty array must still
  // be followed by a comma before "c", and the first element of an array must not be preceded by
  // one.
  w.beginObject().key("a").int64(-3).key("b").beginArray().endArray().key("c").beginArray();
  w.beginObject().key("x").boolean(true).endObject().beginObject().key("y").null().endObject();
  w.endArray().endObject();
  EXPECT_EQ(out, R"({"a":-3,"b":[],"c":[{"x":true},{"y":null}]})");
}

TEST(JSONValue, KeepsDuplicatesInOrderAndReplacesBadUTF8) {
  auto v = json::parseOnly("{\"a\":1,\"A\":\"x\xff\",\"a\":{\"b\":null}}");
  ASSERT_TRUE(v);
  // Repeated keys stay separate members in input order, so the choice between them falls to
  // whoever reads the value.
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "a");
  EXPECT_EQ(v->members[1].second.text, "x\xEF\xBF\xBD");
  EXPECT_TRUE(v->members[2].second.isObject());
}

TEST(JSONValue, FirstValueVersusOnlyValue) {
  // parseFirst ignores what follows the first value, whereas parseOnly allows nothing but white
  // space there. Even parseFirst needs that first value to be complete.
  EXPECT_TRUE(json::parseFirst("{\"a\":1} trailing garbage"));
  EXPECT_FALSE(json::parseOnly("{\"a\":1} trailing garbage"));
  EXPECT_TRUE(json::parseOnly("  {\"a\":1}\n "));
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "nul", "[1,]"}) {
    EXPECT_FALSE(json::parseFirst(bad)) << bad;
  }
  auto n = json::parseFirst("null");
  // A parsed null is a successful result holding a null value, which differs from a failed parse.
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->isNull());
}

TEST(JSONValue, StrictSyntax) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":[1,-0,0.5,-1.25e+10,2E-3,true,false,null,"x"],"b":{}})", true},
      {"[]", true},
      {" \t\r\n[ ] ", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9")", true},
      {"[[[[[[[[[[1]]]]]]]]]]", true},
      {"01", false},  // a leading zero, then data after the value
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"+1", false},
      {"[1 2]", false},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
      {R"({a:1})", false},
      {R"({"a":1}})", false},
      {"[1]]", false},
      {"[", false},
      {R"("abc)", false},
      {"\"a\tb\"", false},  // a raw control character
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12g4")", false},
      {"tru", false},
      {"True", false},
      {"nulls", false},
      {"// comment\n1", false},
      {"\xEF\xBB\xBF{}", false},  // a byte order mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parseOnly(c.text).has_value(), c.ok) << c.text;
  }
  const auto v = json::parseOnly(R"({"s":"\"\\\/\b\f\n\r\t\u00e9\u4e2d","n":-1.25e+10})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members[0].second.text, "\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(v->members[1].second.text, "-1.25e+10");
  EXPECT_EQ(v->members[1].second.kind, json::Value::Kind::Number);
}

// Nesting is limited, never by the call stack.
TEST(JSONValue, DeepNesting) {
  // The limit is exact: 10000 levels pass, and 10001 fail although the brackets balance. The
  // million open brackets are invalid in any case; they check that the parser returns instead of
  // exhausting the stack.
  EXPECT_TRUE(json::parseOnly(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_FALSE(json::parseOnly(std::string(10001, '[') + std::string(10001, ']')));
  EXPECT_FALSE(json::parseOnly(std::string(1000000, '[')));
}

// A string long enough for block scanning, with what stops the scan in
// several places: escapes, bytes outside ASCII (valid and not) and the end.
TEST(JSONValue, LongStrings) {
  for (std::size_t at = 0; at <= 40; ++at) {
    const std::string head(at, 'a');
    // An escape, a valid two-byte character, an invalid byte and the closing quote each follow a
    // run of the same length. At length 0 they are adjacent, so the scan has to stop several times
    // in a row.
    auto v = json::parseOnly("\"" + head + "\\n" + head + "\xC3\xA9" + head + "\xFF" + head + "\"");
    ASSERT_TRUE(v) << at;
    EXPECT_EQ(v->text, head + "\n" + head + "\xC3\xA9" + head + "\xEF\xBF\xBD" + head) << at;
    EXPECT_FALSE(json::parseOnly("\"" + head + "\x01" + head + "\"")) << at;
  }
}

TEST(JSONValue, IntegersOnlyWhenExact) {
  // Every text here is valid JSON, so a refusal can come only from the conversion. The lowest
  // value is accepted although its magnitude, 9223372036854775808, does not fit as a positive
  // number.
  const struct {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"1700000000000", true, 1700000000000},  {"-5", true, -5},  {"1.5", false, 0},
      {"1e3", false, 0}, {"9223372036854775808", false, 0}, {"-9223372036854775808", true, INT64_MIN},
  };
  for (const auto& c : cases) {
    auto v = json::parseOnly(c.text);
    ASSERT_TRUE(v) << c.text;
    int64_t got = 0;
    EXPECT_EQ(json::decodeInt64(*v, got), c.ok) << c.text;
    // What a failed conversion leaves in got is not checked, so callers cannot rely on it.
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(JSONValue, FieldMatchingPrefersExactName) {
  // The result is the index of the name, or -1. An exact match wins wherever it stands: "Type"
  // gives 1 although "type" at 0 matches apart from case. Without an exact match, "TYPE" gives the
  // first candidate, 0.
  EXPECT_EQ(json::matchField("target_id", {"type", "target_id"}), 1);
  EXPECT_EQ(json::matchField("TARGET_ID", {"type", "target_id"}), 1);
  EXPECT_EQ(json::matchField("Type", {"type", "Type"}), 1);
  EXPECT_EQ(json::matchField("TYPE", {"type", "Type"}), 0);
  EXPECT_EQ(json::matchField("other", {"type"}), -1);
}

TEST(JSONValue, UnpairedSurrogateEscapesBecomeReplacementCharacters) {
  // Some expected strings are split in two because a hex escape takes in all hex digits after it:
  // in "\xBD" "b" the letter would otherwise become part of the escape.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("a\udc00b")", "a\xEF\xBF\xBD" "b"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                // a proper pair
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},               // high surrogate, then no low one
      {R"("\\ud800")", "\\ud800"},                              // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto v = json::parseOnly(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->text, c.want) << c.text;
  }
  // Keys get the same replacement as string values.
  auto obj = json::parseOnly(R"({"k\udfff":"v"}  )");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->members[0].first, "k\xEF\xBF\xBD");
}
