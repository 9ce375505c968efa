#include "json/scanner.hpp"

#include <charconv>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"

namespace quillmesh::json::detail {

namespace {

// Bad UTF-8 becomes U+FFFD, one replacement per offending byte.
void sanitize(std::string& s) {
  if (base::validUTF8(s)) return;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const base::Rune r = base::decodeRune(s, i);
    if (r.value == 0xFFFD && r.width == 1) {
      base::appendRune(out, 0xFFFD);
    } else {
      out.append(s, i, r.width);
    }
    i += r.width;
  }
  s = std::move(out);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the leading run of string bytes that need no attention: not a
// quote, a backslash or a control character. high collects whether any of
// them is outside ASCII, so valid text needs no second look.
std::size_t plainStringPrefixSSE2(const char* p, std::size_t n, bool& high) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i controlBits = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  int sawHigh = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_cmpeq_epi8(_mm_and_si128(v, controlBits), zero);  // below 0x20
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    const int mask = _mm_movemask_epi8(hit);
    const int highMask = _mm_movemask_epi8(v);
    if (mask != 0) {
      const auto at = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
      // Only the bytes before the stop count.
      sawHigh |= highMask & static_cast<int>((1u << at) - 1);
      high = high || sawHigh != 0;
      return i + at;
    }
    sawHigh |= highMask;
  }
  high = high || sawHigh != 0;
#endif
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x20 || b == '"' || b == '\\') break;
    if (b >= 0x80) high = true;
  }
  return i;
}

#if defined(__x86_64__)
// The same, 32 bytes at a time.
__attribute__((target("avx2"))) std::size_t plainStringPrefixAVX2(const char* p, std::size_t n, bool& high) {
  std::size_t i = 0;
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i controlBits = _mm256_set1_epi8(static_cast<char>(0xE0));
  const __m256i zero = _mm256_setzero_si256();
  unsigned sawHigh = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i hit = _mm256_cmpeq_epi8(_mm256_and_si256(v, controlBits), zero);  // below 0x20
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, quote));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, backslash));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    const auto highMask = static_cast<unsigned>(_mm256_movemask_epi8(v));
    if (mask != 0) {
      const auto at = static_cast<unsigned>(__builtin_ctz(mask));
      sawHigh |= highMask & ((1u << at) - 1);  // only the bytes before the stop
      high = high || sawHigh != 0;
      return i + at;
    }
    sawHigh |= highMask;
  }
  high = high || sawHigh != 0;
  return i + plainStringPrefixSSE2(p + i, n - i, high);
}
#endif

std::size_t plainStringPrefix(const char* p, std::size_t n, bool& high) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return plainStringPrefixAVX2(p, n, high);
#endif
  return plainStringPrefixSSE2(p, n, high);
}

}  // namespace

std::optional<int64_t> literalToInt64(std::string_view literal) {
  if (literal.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, err] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (err != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return v;
}

bool Scanner::readString(std::string& out) {
  out.clear();
  ++p_;  // the opening quote
  bool high = false;
  for (;;) {
    const std::size_t run = plainStringPrefix(p_, static_cast<std::size_t>(end_ - p_), high);
    out.append(p_, run);
    p_ += run;
    if (p_ == end_) return fail("unterminated string");
    if (*p_ == '"') break;
    if (*p_ != '\\') return fail("control character in string");
    // Escapes often come in a row (lines ending in \r\n, text outside
    // ASCII): no block scan between them.
    do {
      if (!readEscape(out)) return false;
    } while (p_ < end_ && *p_ == '\\');
  }
  ++p_;
  // Escapes only ever add whole, valid sequences, so this replaces exactly
  // the bad bytes that came in raw.
  if (high) sanitize(out);
  return true;
}

bool Scanner::skipString() {
  ++p_;  // the opening quote
  bool high = false;  // unused: bad bytes are replaced, never refused
  for (;;) {
    p_ += plainStringPrefix(p_, static_cast<std::size_t>(end_ - p_), high);
    if (p_ == end_) return fail("unterminated string");
    if (*p_ == '"') break;
    if (*p_ != '\\') return fail("control character in string");
    do {
      if (!skipEscape()) return false;
    } while (p_ < end_ && *p_ == '\\');
  }
  ++p_;
  return true;
}

namespace {

int hex4(const char* at, const char* end) {
  if (end - at < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(at[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

bool Scanner::readEscape(std::string& out) {
  ++p_;  // the backslash
  if (p_ == end_) return fail("unterminated string");
  const char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail("invalid escape");
  }
  const int cp = hex4(p_, end_);
  if (cp < 0) return fail("invalid \\u escape");
  p_ += 4;
  if (cp < 0xD800 || cp > 0xDFFF) {
    base::appendRune(out, static_cast<char32_t>(cp));
    return true;
  }
  // Browsers send escapes of unpaired surrogates; each stands for U+FFFD.
  if (cp <= 0xDBFF && end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
    const int low = hex4(p_ + 2, end_);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      p_ += 6;
      base::appendRune(out, 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
      return true;
    }
  }
  base::appendRune(out, 0xFFFD);
  return true;
}

// Every escape is checked on its own: a surrogate pair is two valid escapes,
// and an unpaired one is accepted (and decoded as U+FFFD).
bool Scanner::skipEscape() {
  ++p_;  // the backslash
  if (p_ == end_) return fail("unterminated string");
  switch (*p_++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u':
      if (hex4(p_, end_) < 0) return fail("invalid \\u escape");
      p_ += 4;
      return true;
    default:
      return fail("invalid escape");
  }
}

bool Scanner::readNumber(std::string_view& literal) {
  const char* start = p_;
  auto digits = [&] {
    const char* from = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > from;
  };
  if (peek('-')) ++p_;
  if (peek('0')) {
    ++p_;
  } else if (!digits()) {
    return fail("invalid number");
  }
  if (peek('.')) {
    ++p_;
    if (!digits()) return fail("invalid number");
  }
  if (peek('e') || peek('E')) {
    ++p_;
    if (peek('+') || peek('-')) ++p_;
    if (!digits()) return fail("invalid number");
  }
  literal = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool Scanner::readLiteral(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
    return fail("invalid literal");
  }
  p_ += word.size();
  return true;
}

bool Scanner::beforeKey() {
  skipSpace();
  return peek('"') || fail("expected a member name");
}

bool Scanner::afterKey() {
  skipSpace();
  if (!peek(':')) return fail("expected ':'");
  ++p_;
  return true;
}

bool Scanner::readKey(std::string& key) { return beforeKey() && readString(key) && afterKey(); }

bool Scanner::skipKey() { return beforeKey() && skipString() && afterKey(); }

}  // namespace quillmesh::json::detail
