#pragma once
// The lexical layer the JSON readers of this folder share: white space,
// strings, numbers and literals under the strict RFC 8259 grammar, over a
// borrowed text. Both the tree reader and the streaming reader go through it,
// so they accept and refuse exactly the same texts. Nothing here allocates
// except to grow a string the caller asked to have decoded.
//
// Internal to json/. One scanner walks one text on one thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmesh::json::detail {

// Containers open at once; one more is a syntax error. Nesting never costs
// call stack in either reader.
inline constexpr std::size_t maxDepth = 10000;

// A number literal as a signed 64-bit integer: no fraction, no exponent, in range.
std::optional<int64_t> literalToInt64(std::string_view literal);

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()), begin_(text.data()) {}

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  char current() const { return *p_; }  // only when not atEnd()
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  void advance() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::string_view rest() const { return {p_, static_cast<std::size_t>(end_ - p_)}; }

  // Each of these starts at the first byte of its token and, on success,
  // leaves the scanner just past it. On failure error() says why.
  //
  // A string, decoded into out (its previous content replaced); invalid
  // UTF-8 becomes U+FFFD byte by byte, an unpaired surrogate escape U+FFFD.
  bool readString(std::string& out);
  // A string, its syntax checked, nothing kept.
  bool skipString();
  bool readNumber(std::string_view& literal);
  bool readLiteral(std::string_view word);
  // A member name and its colon, white space around them skipped.
  bool readKey(std::string& key);
  bool skipKey();

  bool fail(const char* what) {
    error_ = what;
    return false;
  }
  const char* error() const { return error_; }

 private:
  bool readEscape(std::string& out);
  bool skipEscape();
  bool beforeKey();
  bool afterKey();

  const char* p_;
  const char* end_;
  const char* begin_;
  const char* error_ = "";
};

}  // namespace quillmesh::json::detail
