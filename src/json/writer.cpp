/*
 * Builds JSON text by appending to a string that the caller owns. The string path looks for the
 * longest run of bytes that need no escape, copies it in one piece, then handles the one byte or
 * sequence that stopped it. The writer's methods call separate() before they emit anything that
 * may need a comma, and the begin methods then open a new level. The caller pairs each begin with
 * its end and puts a key before each value in an object.
 */
#include "json/writer.hpp"

#include <stdexcept>

#include "base/utf8.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmesh::json {

namespace {

// Bytes that need attention: controls, '"', '\\', '<', '>', '&' and every
// byte of a multi-byte sequence.
constexpr bool special(unsigned char b) {
  // Bytes from 0x80 up stop the run because only decoding shows whether they are U+2028, U+2029 or
  // invalid UTF-8.
  return b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
}

// Length of the leading run of bytes written out as they are.
std::size_t plainPrefixSSE2(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // Only whole blocks are loaded, so no read goes past p + n; the byte loop below takes the rest.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed comparison: bytes from 0x80 up count as below 0x20 too.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask stands for byte k, so the lowest set bit is the first hit: with i = 16 and
    // hits at bytes 3 and 7 the mask is 0x88 and the result is 19.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && !special(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

#if defined(__x86_64__)
// The same, 32 bytes at a time. '<' and '>' differ only in bit 1, '"' and
// '&' only in bit 2: one comparison covers each pair.
__attribute__((target("avx2"))) std::size_t plainPrefixAVX2(const char* p, std::size_t n) {
  std::size_t i = 0;
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i bit1 = _mm256_set1_epi8(0x02);
  const __m256i angle = _mm256_set1_epi8('>');
  const __m256i bit2 = _mm256_set1_epi8(0x04);
  const __m256i quoteAmp = _mm256_set1_epi8('&');
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i hit = _mm256_cmpgt_epi8(space, v);  // signed: bytes from 0x80 up too
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, backslash));
    // Setting bit 1 turns '<' (0x3C) into '>' (0x3E), and no third byte maps there; likewise bit 2
    // turns '"' (0x22) into '&' (0x26).
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_or_si256(v, bit1), angle));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_or_si256(v, bit2), quoteAmp));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  // At most 31 bytes are left; the result counts from p + i, so i is added back.
  return i + plainPrefixSSE2(p + i, n - i);
}
#endif

std::size_t plainPrefix(const char* p, std::size_t n) {
#if defined(__x86_64__)
  // Tested once per process. The AVX2 function must not run on a processor without those
  // instructions.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return plainPrefixAVX2(p, n);
#endif
  return plainPrefixSSE2(p, n);
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Room for both quotes and the text unescaped; escapes may still make the string grow.
  if (out.capacity() - out.size() < s.size() + 2) out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  for (;;) {
    const std::size_t run = plainPrefix(s.data() + i, s.size() - i);
    out.append(s.data() + i, run);
    i += run;
    // Must come before s[i] is read; an empty s leaves here on the first turn and yields just the
    // two quotes.
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 0xF]);
      }
      ++i;
      continue;
    }
    const base::Rune r = base::decodeRune(s, i);
    // A real U+FFFD in the input is three bytes wide and is copied as is; width 1 tells the
    // invalid byte apart.
    if (r.value == 0xFFFD && r.width == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, r.width);
    }
    i += r.width;
  }
  out.push_back('"');
}

// After a key the value follows the colon, so the flag is used up and no comma is written.
// Otherwise all but the first entry of a container get one: in {"a":1,"b":2} only the second key
// does.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!first_.test(depth_ - 1)) out_.push_back(',');
    first_.reset(depth_ - 1);
  }
}

void Writer::open() {
  // Deeper nesting than the bit set holds never occurs in what we write.
  if (depth_ == first_.size()) throw std::length_error("json::Writer: nesting too deep");
  // Level n uses bit n - 1. Setting it also overwrites what an earlier container at the same depth
  // left there.
  first_.set(depth_++);
}

Writer& Writer::beginObject() {
  // Has to run before open(), as the comma depends on the parent's level, not on the new one.
  separate();
  out_.push_back('{');
  open();
  return *this;
}

// Needs an open container, since depth_ is unsigned. The parent's bit was already cleared at the
// begin call, so the next sibling gets its comma.
Writer& Writer::endObject() {
  out_.push_back('}');
  --depth_;
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  open();
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  --depth_;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

Writer& Writer::int64(int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

// The text is digits, signs, colons, a dot, T and Z: nothing to escape.
Writer& Writer::time(const base::Time& t) {
  separate();
  out_.push_back('"');
  base::appendRFC3339Nano(out_, t);
  out_.push_back('"');
  return *this;
}

Writer& Writer::raw(std::string_view jsonText) {
  // Counts as one entry, so the text must be exactly one complete JSON value; it is copied without
  // escaping.
  separate();
  out_ += jsonText;
  return *this;
}

}  // namespace quillmesh::json
