#include "json/value.hpp"

#include <charconv>

#include <boost/json/basic_parser_impl.hpp>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace quillmesh::json {

namespace {

namespace bj = boost::json;
using ec_t = bj::error_code;

// Strings are taken as raw bytes by the parser; bad UTF-8 becomes U+FFFD,
// one replacement per offending byte.
std::string sanitize(std::string&& s) {
  if (base::validUTF8(s)) return std::move(s);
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
  return out;
}

// Builds the Value tree. Containers under construction live on a stack of
// their own so that nesting depth costs heap, not call stack.
struct Builder {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<Value> stack;        // open containers
  std::vector<std::string> keys;   // pending key per open object
  std::string part;                // partial key, string or number
  Value result;
  bool done = false;

  void emit(Value&& v) {
    if (stack.empty()) {
      result = std::move(v);
      done = true;
      return;
    }
    Value& top = stack.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys.back()), std::move(v));
    }
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    stack.emplace_back().kind = Value::Kind::Array;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    Value v = std::move(stack.back());
    stack.pop_back();
    emit(std::move(v));
    return true;
  }
  bool on_object_begin(ec_t&) {
    stack.emplace_back().kind = Value::Kind::Object;
    keys.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    Value v = std::move(stack.back());
    stack.pop_back();
    keys.pop_back();
    emit(std::move(v));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    Value v;
    v.kind = Value::Kind::String;
    v.text = sanitize(std::move(part));
    part.clear();
    emit(std::move(v));
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    keys.back() = sanitize(std::move(part));
    part.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool number(bj::string_view s) {
    part.append(s.data(), s.size());
    Value v;
    v.kind = Value::Kind::Number;
    v.text = std::move(part);
    part.clear();
    emit(std::move(v));
    return true;
  }
  bool on_int64(int64_t, bj::string_view s, ec_t&) { return number(s); }
  bool on_uint64(uint64_t, bj::string_view s, ec_t&) { return number(s); }
  bool on_double(double, bj::string_view s, ec_t&) { return number(s); }
  bool on_bool(bool b, ec_t&) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    emit(std::move(v));
    return true;
  }
  bool on_null(ec_t&) {
    emit(Value{});
    return true;
  }
  bool on_comment_part(bj::string_view, ec_t&) { return true; }
  bool on_comment(bj::string_view, ec_t&) { return true; }
};

bj::parse_options options() {
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  return opt;
}

int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Browsers can send "\ud800"-style escapes of unpaired surrogates, which the
// parser refuses. Such an escape stands for U+FFFD instead, so a copy of the
// text with those escapes rewritten is made when (and only when) one occurs.
// The replacement has the same length, so offsets into either text agree.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    const int cp = hex4(text, i + 2);
    if (cp < 0xD800 || cp > 0xDFFF) {
      i += 5;
      continue;
    }
    if (cp <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied));
    out->append("\\ufffd");
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// Parses one value from the start of text; consumed receives how far it got.
base::Result<Value> parseValue(std::string_view text, std::size_t& consumed) {
  const auto rewritten = replaceLoneSurrogates(text);
  if (rewritten) text = *rewritten;
  bj::basic_parser<Builder> parser(options());
  ec_t ec;
  consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.handler().done) {
    return base::fail(ec ? "invalid JSON: " + ec.message() : std::string("invalid JSON: unexpected end"));
  }
  return std::move(parser.handler().result);
}

}  // namespace

std::optional<int64_t> Value::asInt64() const {
  if (kind != Kind::Number) return std::nullopt;
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (err != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

base::Result<Value> parseFirst(std::string_view text) {
  std::size_t consumed = 0;
  return parseValue(text, consumed);
}

base::Result<Value> parseOnly(std::string_view text) {
  std::size_t consumed = 0;
  auto v = parseValue(text, consumed);
  if (!v) return v;
  if (!base::trimSpace(text.substr(consumed)).empty()) {
    return base::fail("invalid JSON: data after the value");
  }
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

bool decodeInt64(const Value& v, int64_t& out) {
  if (v.kind == Value::Kind::Null) return true;
  const auto n = v.asInt64();
  if (!n) return false;
  out = *n;
  return true;
}

}  // namespace quillmesh::json
