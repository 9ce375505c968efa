#include "json/value.hpp"

#include <charconv>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace quillmesh::json {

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

// A strict RFC 8259 reader building the tree. Containers under construction
// live on a stack of their own, so nesting depth costs heap, not call stack.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()), begin_(text.data()) {}

  // One value from the start of the text (white space before it skipped).
  base::Result<Value> read(std::size_t& consumed);

 private:
  static constexpr std::size_t maxDepth = 10000;

  struct Open {
    bool object;
    std::size_t first;  // where its members or items start on the shared stacks
    std::string key;    // objects: the key of the member being read
  };
  // What the containers being read hold so far, all of them on stacks kept
  // by the thread: each container gets its storage once, at its exact
  // size, when it closes, and a steady stream of messages allocates nothing
  // else for its structure.
  struct Stacks {
    std::vector<Open> open;
    std::vector<std::pair<std::string, Value>> members;
    std::vector<Value> items;

    void clear() {
      open.clear();
      members.clear();
      items.clear();
      // A rare huge document does not leave its room behind.
      constexpr std::size_t keep = 256;
      if (open.capacity() > keep) std::vector<Open>().swap(open);
      if (members.capacity() > keep) std::vector<std::pair<std::string, Value>>().swap(members);
      if (items.capacity() > keep) std::vector<Value>().swap(items);
    }
  };
  static Stacks& stacks() {
    thread_local Stacks s;
    return s;
  }
  Value close(Stacks& st);

  std::unexpected<base::Error> fail(std::string_view what) const {
    return base::fail("invalid JSON: " + std::string(what) + " at offset " + std::to_string(p_ - begin_));
  }
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  bool readString(std::string& out);
  bool readEscape(std::string& out);
  bool readNumber(std::string& out);
  bool readLiteral(std::string_view word);
  bool readKey(std::string& key);

  const char* p_;
  const char* end_;
  const char* begin_;
  std::string error_;
};

bool Reader::readString(std::string& out) {
  ++p_;  // the opening quote
  bool high = false;
  for (;;) {
    const std::size_t run = plainStringPrefix(p_, static_cast<std::size_t>(end_ - p_), high);
    out.append(p_, run);
    p_ += run;
    if (p_ == end_) {
      error_ = "unterminated string";
      return false;
    }
    if (*p_ == '"') break;
    if (*p_ != '\\') {
      error_ = "control character in string";
      return false;
    }
    if (!readEscape(out)) return false;
  }
  ++p_;
  if (high) sanitize(out);
  return true;
}

bool Reader::readEscape(std::string& out) {
  auto hex4 = [&](const char* at) {
    if (end_ - at < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(at[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  ++p_;  // the backslash
  if (p_ == end_) {
    error_ = "unterminated string";
    return false;
  }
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
    default:
      error_ = "invalid escape";
      return false;
  }
  const int cp = hex4(p_);
  if (cp < 0) {
    error_ = "invalid \\u escape";
    return false;
  }
  p_ += 4;
  if (cp < 0xD800 || cp > 0xDFFF) {
    base::appendRune(out, static_cast<char32_t>(cp));
    return true;
  }
  // Browsers send escapes of unpaired surrogates; each stands for U+FFFD.
  if (cp <= 0xDBFF && end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
    const int low = hex4(p_ + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      p_ += 6;
      base::appendRune(out, 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
      return true;
    }
  }
  base::appendRune(out, 0xFFFD);
  return true;
}

bool Reader::readNumber(std::string& out) {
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
    error_ = "invalid number";
    return false;
  }
  if (peek('.')) {
    ++p_;
    if (!digits()) {
      error_ = "invalid number";
      return false;
    }
  }
  if (peek('e') || peek('E')) {
    ++p_;
    if (peek('+') || peek('-')) ++p_;
    if (!digits()) {
      error_ = "invalid number";
      return false;
    }
  }
  out.assign(start, p_);
  return true;
}

bool Reader::readLiteral(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
    error_ = "invalid literal";
    return false;
  }
  p_ += word.size();
  return true;
}

bool Reader::readKey(std::string& key) {
  skipSpace();
  if (!peek('"')) {
    error_ = "expected a member name";
    return false;
  }
  key.clear();
  if (!readString(key)) return false;
  skipSpace();
  if (!peek(':')) {
    error_ = "expected ':'";
    return false;
  }
  ++p_;
  return true;
}

Value Reader::close(Stacks& st) {
  const Open& o = st.open.back();
  Value v;
  if (o.object) {
    v.kind = Value::Kind::Object;
    const auto from = st.members.begin() + static_cast<std::ptrdiff_t>(o.first);
    v.members.assign(std::make_move_iterator(from), std::make_move_iterator(st.members.end()));
    st.members.erase(from, st.members.end());
  } else {
    v.kind = Value::Kind::Array;
    const auto from = st.items.begin() + static_cast<std::ptrdiff_t>(o.first);
    v.items.assign(std::make_move_iterator(from), std::make_move_iterator(st.items.end()));
    st.items.erase(from, st.items.end());
  }
  st.open.pop_back();
  return v;
}

base::Result<Value> Reader::read(std::size_t& consumed) {
  // Left empty by every read, however it ends.
  Stacks& st = stacks();
  struct Cleanup {
    Stacks& st;
    ~Cleanup() { st.clear(); }
  } cleanup{st};
  Value done;  // the value just completed
  for (;;) {
    // A value starts here.
    skipSpace();
    if (p_ == end_) return fail("unexpected end");
    bool ok = true;
    bool completed = true;
    switch (*p_) {
      case '{':
      case '[': {
        if (st.open.size() == maxDepth) return fail("nesting too deep");
        const bool object = *p_ == '{';
        ++p_;
        Open& o = st.open.emplace_back(Open{object, object ? st.members.size() : st.items.size(), {}});
        skipSpace();
        if (peek(object ? '}' : ']')) {
          ++p_;
          done = close(st);
        } else {
          if (object) ok = readKey(o.key);
          completed = false;
        }
        break;
      }
      case '"':
        done = Value{};
        done.kind = Value::Kind::String;
        ok = readString(done.text);
        break;
      case 't':
      case 'f':
        done = Value{};
        done.kind = Value::Kind::Bool;
        done.boolean = *p_ == 't';
        ok = readLiteral(done.boolean ? "true" : "false");
        break;
      case 'n':
        done = Value{};
        ok = readLiteral("null");
        break;
      default:
        done = Value{};
        done.kind = Value::Kind::Number;
        ok = readNumber(done.text);
    }
    if (!ok) return fail(error_);
    if (!completed) continue;

    // Hand the completed value to its container; close every container that
    // ends here, until one wants another value or the top level is done.
    for (;;) {
      if (st.open.empty()) {
        consumed = static_cast<std::size_t>(p_ - begin_);
        return done;
      }
      Open& top = st.open.back();
      if (top.object) {
        st.members.emplace_back(std::move(top.key), std::move(done));
      } else {
        st.items.push_back(std::move(done));
      }
      skipSpace();
      if (peek(',')) {
        ++p_;
        if (top.object && !readKey(top.key)) return fail(error_);
        break;
      }
      if (!peek(top.object ? '}' : ']')) return fail(top.object ? "expected ',' or '}'" : "expected ',' or ']'");
      ++p_;
      done = close(st);
    }
  }
}

}  // namespace

base::Result<Value> parseFirst(std::string_view text) {
  std::size_t consumed = 0;
  return Reader(text).read(consumed);
}

base::Result<Value> parseOnly(std::string_view text) {
  std::size_t consumed = 0;
  auto v = Reader(text).read(consumed);
  if (!v) return v;
  if (!base::trimSpace(text.substr(consumed)).empty()) {
    return base::fail("invalid JSON: data after the value");
  }
  return v;
}

std::optional<int64_t> Value::asInt64() const {
  if (kind != Kind::Number) return std::nullopt;
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (err != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

int matchField(std::string_view member, std::initializer_list<std::string_view> fields) {
  int i = 0;
  for (auto f : fields) {
    if (f == member) return i;
    ++i;
  }
  i = 0;
  for (auto f : fields) {
    if (base::iequals(f, member)) return i;
    ++i;
  }
  return -1;
}

bool decodeString(const Value& v, std::string& out) {
  if (v.kind == Value::Kind::Null) return true;
  if (v.kind != Value::Kind::String) return false;
  out = v.text;
  return true;
}

bool takeString(Value& v, std::string& out) {
  if (v.kind == Value::Kind::Null) return true;
  if (v.kind != Value::Kind::String) return false;
  out = std::move(v.text);
  return true;
}

bool decodeInt64(const Value& v, int64_t& out) {
  if (v.kind == Value::Kind::Null) return true;
  const auto n = v.asInt64();
  if (!n) return false;
  out = *n;
  return true;
}

}  // namespace quillmesh::json
