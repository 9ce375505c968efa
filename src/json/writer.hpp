#pragma once
// Compact JSON output with the wire escaping rules of every answer and
// signalling message: "<", ">", "&", U+2028 and U+2029 escaped, control
// characters as short escapes or \u00xx, invalid UTF-8 as \ufffd, everything
// else (Chinese text included) written as is.
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace quillmesh::json {

// Appends s as a quoted JSON string.
void appendString(std::string& out, std::string_view s);

// Streaming writer; separators are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& int64(int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& time(const base::Time& t);  // RFC 3339 with trimmed nanoseconds
  Writer& raw(std::string_view jsonText);  // an already encoded value

 private:
  void separate();
  void open();
  std::string& out_;
  std::bitset<64> first_;  // per open container: nothing written in it yet
  std::size_t depth_ = 0;
  bool afterKey_ = false;
};

}  // namespace quillmesh::json
