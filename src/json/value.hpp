#pragma once
// A parsed JSON document that keeps what record decoding needs and a generic
// tree would lose: every member of an object in order, duplicates included,
// and the literal text of numbers. Building it costs a node per value, so it
// serves small documents; what a client sends in bulk (request bodies,
// signalling messages) is decoded straight from the text by json/reader.hpp,
// which accepts and refuses exactly the same texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmesh::json {

struct Member;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text (invalid UTF-8 replaced by U+FFFD); Number: the literal
  std::vector<Value> items;                             // Array
  // Object, in document order. A vector of a type completed below: every
  // standard library accepts that, unlike a pair holding Value itself.
  std::vector<Member> members;

  bool isNull() const { return kind == Kind::Null; }
  bool isObject() const { return kind == Kind::Object; }
  bool isString() const { return kind == Kind::String; }
  // The number as a signed 64-bit integer: no fraction, no exponent, in range.
  std::optional<int64_t> asInt64() const;
};

// One member of an object. Named like a pair's halves, so that code reading
// members as name/value pairs (structured bindings included) reads the same.
struct Member {
  std::string first;  // the member name, decoded
  Value second;
};

// Parses the first JSON value of text; whatever follows it is ignored
// (request bodies). Fails on empty input or a syntax error inside that value.
base::Result<Value> parseFirst(std::string_view text);
// Parses text that must hold exactly one JSON value, white space around it
// allowed (signalling messages).
base::Result<Value> parseOnly(std::string_view text);

// Which of the record's JSON keys a member name fills: an exact match wins,
// otherwise the first key equal without regard to ASCII letter case; -1 if
// none. fields are the record's keys in declaration order.
int matchField(std::string_view member, std::initializer_list<std::string_view> fields);

// Decoding helpers with the record rules: null leaves the target unchanged,
// a value of another kind fails.
bool decodeString(const Value& v, std::string& out);
// decodeString that moves the text out of v instead of copying it.
bool takeString(Value& v, std::string& out);
bool decodeInt64(const Value& v, int64_t& out);

}  // namespace quillmesh::json
