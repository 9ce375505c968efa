/*
 * Walks JSON text through the scanner, one value at a time. Callers ask next() for the kind, then
 * call the matching reader or skip(); an object is entered once and nextMember() repeated until it
 * returns false. A syntax error sets failed_, which nothing here resets and which tells a broken
 * object from a finished one. The decode helpers refuse a wrong kind without setting it.
 */
#include "json/reader.hpp"

#include "base/strings.hpp"

namespace quillmesh::json {

// Judged by one byte, "tru" still counts as Bool; the error shows only when the value is skipped.
Reader::Kind Reader::next() {
  s_.skipSpace();
  if (s_.atEnd()) return Kind::None;
  switch (s_.current()) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: return Kind::None;
  }
}

bool Reader::string(std::string& out) { return s_.readString(out) || fail(); }

bool Reader::number(std::string_view& literal) { return s_.readNumber(literal) || fail(); }

bool Reader::enterObject() {
  if (depth_ == detail::maxDepth) return fail();
  s_.advance();
  ++depth_;
  fresh_ = true;
  return true;
}

bool Reader::nextMember(std::string_view& key) {
  s_.skipSpace();
  // The first member needs no comma. Clearing the flag on every call means that once an inner
  // object closes, the outer one demands a comma again.
  const bool first = fresh_;
  fresh_ = false;
  if (!first && s_.peek(',')) {
    s_.advance();
  } else if (s_.peek('}')) {
    s_.advance();
    --depth_;
    return false;
  } else if (!first) {
    return fail();
  }
  if (!s_.readKey(key_)) return fail();
  key = key_;
  return true;
}

// The same walk as the tree reader's, keeping nothing: every container open
// inside the skipped value is one bit, and the nesting limit counts the
// objects the caller has entered too.
bool Reader::skip() {
  std::size_t open = 0;
  auto isObject = [&](std::size_t level) { return (objects_[level / 64] >> (level % 64)) & 1; };
  for (;;) {
    // A value starts here.
    s_.skipSpace();
    if (s_.atEnd()) return fail();
    bool ok = true;
    switch (s_.current()) {
      case '{':
      case '[': {
        // Checked before the empty case below, so an empty container one level too deep is refused
        // too.
        if (depth_ + open == detail::maxDepth) return fail();
        const bool object = s_.current() == '{';
        s_.advance();
        s_.skipSpace();
        // An empty container is already a complete value and takes no bit; going on would demand a
        // value or key.
        if (s_.peek(object ? '}' : ']')) {
          s_.advance();
          break;
        }
        // Level 70 is bit 6 of word 1. An array must clear its bit, since an earlier sibling
        // object may have left it set.
        const uint64_t bit = uint64_t{1} << (open % 64);
        objects_[open / 64] = object ? objects_[open / 64] | bit : objects_[open / 64] & ~bit;
        ++open;
        if (object && !s_.skipKey()) return fail();
        continue;  // its first value
      }
      case '"':
        ok = s_.skipString();
        break;
      case 't':
        ok = s_.readLiteral("true");
        break;
      case 'f':
        ok = s_.readLiteral("false");
        break;
      case 'n':
        ok = s_.readLiteral("null");
        break;
      default: {
        std::string_view literal;
        ok = s_.readNumber(literal);
      }
    }
    if (!ok) return fail();

    // A value is complete: close every container that ends here, until one
    // wants another value or the skipped value is done.
    for (;;) {
      if (open == 0) return true;
      const bool object = isObject(open - 1);
      s_.skipSpace();
      if (s_.peek(',')) {
        s_.advance();
        if (object && !s_.skipKey()) return fail();
        // Back to the outer loop, which insists on a value, so "[1,]" fails.
        break;
      }
      if (!s_.peek(object ? '}' : ']')) return fail();
      s_.advance();
      --open;
    }
  }
}

bool Reader::atEndOfText() const { return base::trimSpace(s_.rest()).empty(); }

bool decodeString(Reader& r, std::string& out) {
  switch (r.next()) {
    case Reader::Kind::Null: return r.skip();
    case Reader::Kind::String: return r.string(out);
    default: return false;
  }
}

bool decodeInt64(Reader& r, int64_t& out) {
  switch (r.next()) {
    case Reader::Kind::Null: return r.skip();
    case Reader::Kind::Number: {
      std::string_view literal;
      if (!r.number(literal)) return false;
      // A literal such as 1.5 or 1e3 is refused here, with out still untouched.
      const auto n = detail::literalToInt64(literal);
      if (!n) return false;
      out = *n;
      return true;
    }
    default: return false;
  }
}

}  // namespace quillmesh::json
