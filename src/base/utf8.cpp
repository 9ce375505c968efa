/*
 * Reads, writes and checks UTF-8. decodeRune reports bad input through the value and width it
 * returns, which validUTF8 relies on. asciiPrefix scans in blocks, and validUTF8 alternates it
 * with single decodes, so that only runes outside ASCII take the slower path.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmesh::base {

// The caller must keep pos below s.size(); only the bytes after the first are checked against the
// end.
Rune decodeRune(std::string_view s, std::size_t pos) {
  constexpr Rune bad{0xFFFD, 1};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F;
    // A smaller second byte would be an overlong form of a value below 0x800; the limit for 0xF0
    // does the same below 0x10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return bad;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return bad;
    // Each byte adds six bits: for E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

// Does not check r, which must be a valid code point for the output to be valid UTF-8.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::size_t asciiPrefix(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    // Bit k of the mask is the top bit of byte i + k, so a mask of 0x0008 means three more ASCII
    // bytes.
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#else
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Only shows that the block has a non-ASCII byte; the byte loop below finds which one.
    if ((w & 0x8080808080808080ULL) != 0) break;
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  for (;;) {
    // Signalling payloads are mostly ASCII (SDP, ids): skip it in bulk.
    i += asciiPrefix(s.substr(i));
    if (i == s.size()) return true;
    const auto r = decodeRune(s, i);
    // A literal U+FFFD is three bytes wide, so width 1 means invalid input.
    if (r.value == 0xFFFD && r.width == 1) return false;
    i += r.width;
  }
}

}  // namespace quillmesh::base
