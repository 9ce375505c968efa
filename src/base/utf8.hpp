#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmesh::base {

// Decodes the rune at s[pos]. An invalid or truncated sequence, an overlong
// form, a surrogate or a code point above U+10FFFF yields U+FFFD with width 1,
// so callers replace bad input byte by byte.
struct Rune {
  char32_t value;
  std::size_t width;
};
Rune decodeRune(std::string_view s, std::size_t pos);
void appendRune(std::string& out, char32_t r);
bool validUTF8(std::string_view s);
// Length of the leading run of ASCII bytes (below 0x80).
std::size_t asciiPrefix(std::string_view s);

}  // namespace quillmesh::base
