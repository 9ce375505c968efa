#include "json/value.hpp"

#include "base/strings.hpp"
#include "json/scanner.hpp"

namespace quillmesh::json {

namespace {

// A strict RFC 8259 reader building the tree. Containers under construction
// live on a stack of their own, so nesting depth costs heap, not call stack.
class TreeReader {
 public:
  explicit TreeReader(std::string_view text) : s_(text) {}

  // One value from the start of the text (white space before it skipped).
  base::Result<Value> read(std::size_t& consumed);

 private:
  struct Open {
    bool object;
    std::size_t first;  // where its members or items start on the shared stacks
    std::string key;    // objects: the key of the member being read
  };
  // What the containers being read hold so far, all of them on stacks kept
  // by the thread: each container gets its storage once, at its exact
  // size, when it closes, and a steady stream of documents allocates nothing
  // else for its structure.
  struct Stacks {
    std::vector<Open> open;
    std::vector<Member> members;
    std::vector<Value> items;

    void clear() {
      open.clear();
      members.clear();
      items.clear();
      // A rare huge document does not leave its room behind.
      constexpr std::size_t keep = 256;
      if (open.capacity() > keep) std::vector<Open>().swap(open);
      if (members.capacity() > keep) std::vector<Member>().swap(members);
      if (items.capacity() > keep) std::vector<Value>().swap(items);
    }
  };
  static Stacks& stacks() {
    thread_local Stacks s;
    return s;
  }
  Value close(Stacks& st);

  std::unexpected<base::Error> fail(std::string_view what) const {
    return base::fail("invalid JSON: " + std::string(what) + " at offset " + std::to_string(s_.offset()));
  }
  std::unexpected<base::Error> failed() const { return fail(s_.error()); }

  detail::Scanner s_;
};

Value TreeReader::close(Stacks& st) {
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

base::Result<Value> TreeReader::read(std::size_t& consumed) {
  // Left empty by every read, however it ends.
  Stacks& st = stacks();
  struct Cleanup {
    Stacks& st;
    ~Cleanup() { st.clear(); }
  } cleanup{st};
  Value done;  // the value just completed
  for (;;) {
    // A value starts here.
    s_.skipSpace();
    if (s_.atEnd()) return fail("unexpected end");
    bool ok = true;
    bool completed = true;
    switch (s_.current()) {
      case '{':
      case '[': {
        if (st.open.size() == detail::maxDepth) return fail("nesting too deep");
        const bool object = s_.current() == '{';
        s_.advance();
        Open& o = st.open.emplace_back(Open{object, object ? st.members.size() : st.items.size(), {}});
        s_.skipSpace();
        if (s_.peek(object ? '}' : ']')) {
          s_.advance();
          done = close(st);
        } else {
          if (object) ok = s_.readKey(o.key);
          completed = false;
        }
        break;
      }
      case '"':
        done = Value{};
        done.kind = Value::Kind::String;
        ok = s_.readString(done.text);
        break;
      case 't':
      case 'f':
        done = Value{};
        done.kind = Value::Kind::Bool;
        done.boolean = s_.current() == 't';
        ok = s_.readLiteral(done.boolean ? "true" : "false");
        break;
      case 'n':
        done = Value{};
        ok = s_.readLiteral("null");
        break;
      default: {
        done = Value{};
        done.kind = Value::Kind::Number;
        std::string_view literal;
        ok = s_.readNumber(literal);
        if (ok) done.text.assign(literal);
      }
    }
    if (!ok) return failed();
    if (!completed) continue;

    // Hand the completed value to its container; close every container that
    // ends here, until one wants another value or the top level is done.
    for (;;) {
      if (st.open.empty()) {
        consumed = s_.offset();
        return done;
      }
      Open& top = st.open.back();
      if (top.object) {
        st.members.emplace_back(std::move(top.key), std::move(done));
      } else {
        st.items.push_back(std::move(done));
      }
      s_.skipSpace();
      if (s_.peek(',')) {
        s_.advance();
        if (top.object && !s_.readKey(top.key)) return failed();
        break;
      }
      if (!s_.peek(top.object ? '}' : ']')) return fail(top.object ? "expected ',' or '}'" : "expected ',' or ']'");
      s_.advance();
      done = close(st);
    }
  }
}

}  // namespace

base::Result<Value> parseFirst(std::string_view text) {
  std::size_t consumed = 0;
  return TreeReader(text).read(consumed);
}

base::Result<Value> parseOnly(std::string_view text) {
  std::size_t consumed = 0;
  auto v = TreeReader(text).read(consumed);
  if (!v) return v;
  if (!base::trimSpace(text.substr(consumed)).empty()) {
    return base::fail("invalid JSON: data after the value");
  }
  return v;
}

std::optional<int64_t> Value::asInt64() const {
  if (kind != Kind::Number) return std::nullopt;
  return detail::literalToInt64(text);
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
