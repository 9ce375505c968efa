#pragma once
// A forward-only JSON reader for decoding records straight from the text,
// without building a tree. It checks the syntax of everything it passes over,
// values read and values skipped alike, exactly as parseFirst and parseOnly
// do: same grammar, same nesting limit, same string decoding. It keeps
// nothing but the name of the member at hand, so skipping a value of any
// shape allocates nothing and costs a small constant per byte.
//
// One Reader walks one text on one thread; the text must outlive it.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/scanner.hpp"
#include "json/value.hpp"

namespace quillmesh::json {

class Reader {
 public:
  // None: no value can start here (the end of the text or a stray byte).
  enum class Kind { Null, Bool, Number, String, Array, Object, None };

  explicit Reader(std::string_view text) : s_(text) {}

  // The kind of the next value, told by its first byte; white space before
  // it is skipped, the value itself is not consumed.
  Kind next();
  // Past the next value, whatever its kind, its syntax checked.
  bool skip();
  // The next value, a string (next() said so): decoded into out, replacing
  // what out held; invalid UTF-8 becomes U+FFFD.
  bool string(std::string& out);
  // The next value, a number (next() said so): its literal text.
  bool number(std::string_view& literal);
  // Into the next value, an object (next() said so).
  bool enterObject();
  // The next member of the innermost object entered: true with key set to
  // its decoded name (valid until the reader reads another name) and the
  // reader at its value, which the caller then reads or skips. False at the
  // object's end, which is consumed, or on a syntax error (then failed()).
  bool nextMember(std::string_view& key);
  bool failed() const { return failed_; }
  // Only white space is left: the text held exactly one value.
  bool atEndOfText() const;

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  detail::Scanner s_;
  std::size_t depth_ = 0;  // objects entered and not yet left
  bool fresh_ = false;     // the innermost object was just entered
  bool failed_ = false;
  std::string key_;
  // skip(): whether each container it has open is an object, one bit per
  // level. Written before it is read, so never cleared.
  uint64_t objects_[(detail::maxDepth + 63) / 64];
};

// Record decoding with the rules of the tree decoders: a member name fills a
// field by matchField, null leaves the target unchanged, a value of another
// kind fails.
bool decodeString(Reader& r, std::string& out);
bool decodeInt64(Reader& r, int64_t& out);

// The object (or null) that comes next: member(i) for every member whose
// name fills fields[i], in document order, which must read that member's
// value; every other member is skipped. A repeated name is decoded again over
// what the earlier one filled. False on a syntax error, a value of another
// kind, or when member fails.
template <class F>
bool decodeObject(Reader& r, std::initializer_list<std::string_view> fields, F&& member) {
  switch (r.next()) {
    case Reader::Kind::Null:
      return r.skip();
    case Reader::Kind::Object:
      break;
    default:
      return false;
  }
  if (!r.enterObject()) return false;
  std::string_view key;
  while (r.nextMember(key)) {
    const int i = matchField(key, fields);
    if (!(i >= 0 ? member(i) : r.skip())) return false;
  }
  return !r.failed();
}

}  // namespace quillmesh::json
