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
  };
  for (const auto& c : cases) {
    std::string out;
    json::appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JSONWriter, NestedContainersGetSeparators) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("a").int64(-3).key("b").beginArray().endArray().key("c").beginArray();
  w.beginObject().key("x").boolean(true).endObject().beginObject().key("y").null().endObject();
  w.endArray().endObject();
  EXPECT_EQ(out, R"({"a":-3,"b":[],"c":[{"x":true},{"y":null}]})");
}

TEST(JSONValue, KeepsDuplicatesInOrderAndReplacesBadUTF8) {
  auto v = json::parseOnly("{\"a\":1,\"A\":\"x\xff\",\"a\":{\"b\":null}}");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "a");
  EXPECT_EQ(v->members[1].second.text, "x\xEF\xBF\xBD");
  EXPECT_TRUE(v->members[2].second.isObject());
}

TEST(JSONValue, FirstValueVersusOnlyValue) {
  EXPECT_TRUE(json::parseFirst("{\"a\":1} trailing garbage"));
  EXPECT_FALSE(json::parseOnly("{\"a\":1} trailing garbage"));
  EXPECT_TRUE(json::parseOnly("  {\"a\":1}\n "));
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "nul", "[1,]"}) {
    EXPECT_FALSE(json::parseFirst(bad)) << bad;
  }
  auto n = json::parseFirst("null");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->isNull());
}

TEST(JSONValue, IntegersOnlyWhenExact) {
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
    if (c.ok) EXPECT_EQ(got, c.want);
  }
}

TEST(JSONValue, FieldMatchingPrefersExactName) {
  EXPECT_EQ(json::matchField("target_id", {"type", "target_id"}), 1);
  EXPECT_EQ(json::matchField("TARGET_ID", {"type", "target_id"}), 1);
  EXPECT_EQ(json::matchField("Type", {"type", "Type"}), 1);
  EXPECT_EQ(json::matchField("TYPE", {"type", "Type"}), 0);
  EXPECT_EQ(json::matchField("other", {"type"}), -1);
}

TEST(JSONValue, UnpairedSurrogateEscapesBecomeReplacementCharacters) {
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
  auto obj = json::parseOnly(R"({"k\udfff":"v"}  )");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->members[0].first, "k\xEF\xBF\xBD");
}
