/*
 * Implements the per-request state that handlers share: the packed header list, lookups in the
 * request, the chain of handlers and the answer being built. The chain advances through one index
 * kept in the Context, so a middleware awaiting next() and the loop that called it move the same
 * position. The first write() fixes the status, and later changes are reported instead of applied.
 */
#include "http/context.hpp"

#include "base/strings.hpp"
#include "http/hijack.hpp"

namespace quillmesh::http {

// Jobs run in the order they were added. An exception leaving a destructor would end the process,
// hence the catch around each job.
Finisher::~Finisher() {
  for (auto& job : jobs_) {
    try {
      job();
    } catch (...) {
      // Nothing can be reported this late; the other jobs still run.
    }
  }
}

namespace {

// Stores a length in 7-bit groups, lowest first, with the high bit set while more follow: 300
// becomes 0xAC 0x02, and anything below 128 takes one byte.
void putLength(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7F)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reverses putLength and leaves `at` just past the length. It stops at the first byte without the
// high bit, so `at` must point at a length that push_back wrote.
std::size_t takeLength(std::string_view in, std::size_t& at) {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return n;
  }
}

}  // namespace

void HeaderList::const_iterator::load(std::size_t at) {
  at_ = at;
  if (at >= packed_.size()) {
    // Matches the position that end() holds, so the comparison of at_ ends a loop.
    at_ = packed_.size();
    return;
  }
  const std::size_t nameLen = takeLength(packed_, at);
  field_.name = packed_.substr(at, nameLen);
  at += nameLen;
  const std::size_t valueLen = takeLength(packed_, at);
  field_.value = packed_.substr(at, valueLen);
  // The field {"a", "bc"} packs into five bytes (1, a, 2, b, c), so from offset 0 the next field
  // starts at 5.
  next_ = at + valueLen;
}

HeaderList::HeaderList(std::initializer_list<HeaderField> fields) {
  for (const auto& f : fields) push_back(f);
}

HeaderList::HeaderList(const std::vector<Header>& fields) {
  for (const auto& f : fields) push_back({f.name, f.value});
}

void HeaderList::push_back(HeaderField field) {
  putLength(packed_, field.name.size());
  packed_.append(field.name);
  putLength(packed_, field.value.size());
  packed_.append(field.value);
  ++count_;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (base::iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> Request::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  std::string key, value;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // A pair with a semicolon or a bad escape is dropped, the others still count.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    // A name without "=" counts as present with an empty value.
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!base::queryUnescape(rawKey, key) || key != name) continue;
    if (!base::queryUnescape(rawValue, value)) continue;
    return value;
  }
  return std::nullopt;
}

std::string_view Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

boost::asio::awaitable<void> Context::next() {
  if (chain_ == nullptr) co_return;
  while (!aborted_ && index_ < chain_->size()) {
    // The index moves before the handler runs, so a nested next() starts at the following handler.
    // Once that call has run the rest, the outer loop finds nothing left; a handler that returns
    // without calling next() still lets the chain go on unless it aborts.
    const Handler& h = (*chain_)[index_++];
    co_await h(*this);
  }
}

const std::any* Context::get(std::string_view key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Context::getString(std::string_view key) const {
  const std::any* v = get(key);
  if (v == nullptr) return {};
  // Matches std::string exactly: a value set from a string literal is held as const char* and
  // gives an empty result.
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

void Context::setStatus(int status) {
  // Checked before the late-change test, so repeating the current status after a write is not
  // reported.
  if (status <= 0 || status == resp_.status) return;
  if (resp_.written) {
    // The answer is already fixed; the change is refused and reported.
    if (onLateStatus) onLateStatus(resp_.status, status);
    return;
  }
  resp_.status = status;
}

void Context::setHeader(std::string name, std::string value) {
  for (auto& h : resp_.headers) {
    if (base::iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  resp_.headers.push_back({std::move(name), std::move(value)});
}

const std::string* Context::responseHeader(std::string_view name) const {
  for (const auto& h : resp_.headers)
    if (base::iequals(h.name, name)) return &h.value;
  return nullptr;
}

void Context::write(int status, std::string_view contentType, std::string body) {
  // Must come before written is set, or the first write could not choose its own status.
  setStatus(status);
  if (!contentType.empty() && responseHeader("Content-Type") == nullptr)
    setHeader("Content-Type", std::string(contentType));
  // A second write adds to the body, like a second write to a stream would.
  if (resp_.body.empty())
    resp_.body = std::move(body);
  else
    resp_.body += body;
  resp_.written = true;
}

std::unique_ptr<Hijacked> Context::hijack() {
  if (transport_ == nullptr || hijacked_) return nullptr;
  auto taken = transport_->hijack();
  // Set on success alone, so a refused takeover leaves the request answerable in the normal way.
  if (taken) hijacked_ = true;
  return taken;
}

}  // namespace quillmesh::http
