// The JSON tree reader and the streaming reader on the same text: they must
// accept and refuse exactly the same texts, parseFirst and parseOnly must
// agree with each other, and what they accept must be valid UTF-8 wherever
// it was decoded.
#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace {

void checkDecoded(const quillmesh::json::Value& v, int depth = 0) {
  using K = quillmesh::json::Value::Kind;
  if (depth > 2000) return;
  if (v.kind == K::String) FUZZ_CHECK(quillmesh::base::validUTF8(v.text));
  for (const auto& item : v.items) checkDecoded(item, depth + 1);
  for (const auto& m : v.members) {
    FUZZ_CHECK(quillmesh::base::validUTF8(m.first));
    checkDecoded(m.second, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = quillmesh::json::parseFirst(text);
  const auto only = quillmesh::json::parseOnly(text);
  if (only) FUZZ_CHECK(first.has_value());
  if (first) checkDecoded(*first);

  quillmesh::json::Reader r(text);
  const bool skipped = r.skip();
  FUZZ_CHECK(skipped == first.has_value());
  if (skipped) FUZZ_CHECK(r.atEndOfText() == only.has_value());

  // Walking the top-level object member by member, values read as strings
  // where they are strings.
  quillmesh::json::Reader w(text);
  if (w.next() == quillmesh::json::Reader::Kind::Object && w.enterObject()) {
    std::string_view key;
    std::string s;
    bool ok = true;
    while (ok && w.nextMember(key)) {
      FUZZ_CHECK(quillmesh::base::validUTF8(key));
      if (w.next() == quillmesh::json::Reader::Kind::String) {
        ok = w.string(s);
        if (ok) FUZZ_CHECK(quillmesh::base::validUTF8(s));
      } else {
        ok = w.skip();
      }
    }
    if (ok && !w.failed()) FUZZ_CHECK(first.has_value());
  }
  return 0;
}
