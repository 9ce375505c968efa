/*
 * Turns Redis bus messages into views and relays into bytes. Both formats are a kind letter
 * followed by length-prefixed fields, so field contents need no escaping. Parsing copies no text,
 * so the message buffer must outlive the parsed views.
 */
#include "infrastructure/bus/redis/wire.hpp"

#include <charconv>

namespace quillmesh::infrastructure::bus::redis {

namespace {

// With "3:abc1:x" this yields "abc" and leaves "1:x" in the input; on failure neither argument
// changes.
bool readField(std::string_view& in, std::string_view& out) {
  std::size_t len = 0;
  const auto [ptr, ec] = std::from_chars(in.data(), in.data() + in.size(), len);
  if (ec != std::errc() || ptr == in.data() + in.size() || *ptr != ':') return false;
  const std::size_t head = static_cast<std::size_t>(ptr - in.data()) + 1;
  // The colon was found inside the input, so the subtraction cannot wrap, whereas head + len could
  // for a huge length.
  if (in.size() - head < len) return false;
  out = in.substr(head, len);
  in.remove_prefix(head + len);
  return true;
}

void putField(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

// Only the first two line feeds separate, so the name may itself contain line feeds.
bool splitEntry(std::string_view value, Entry& e) {
  const auto a = value.find('\n');
  if (a == std::string_view::npos) return false;
  const auto b = value.find('\n', a + 1);
  if (b == std::string_view::npos) return false;
  e.instance = value.substr(0, a);
  e.connection = value.substr(a + 1, b - a - 1);
  e.name = value.substr(b + 1);
  return true;
}

}  // namespace

bool parseAnnouncement(std::string_view in, Announcement& out) {
  if (in.empty() || (in[0] != 'J' && in[0] != 'L' && in[0] != 'R')) return false;
  out.kind = in[0];
  in.remove_prefix(1);
  if (!readField(in, out.user) || !readField(in, out.name) || !readField(in, out.instance) ||
      !readField(in, out.connection))
    return false;
  // Clearing lets a caller reuse the same object; a false return can still leave it partly filled.
  out.entries.clear();
  while (!in.empty()) {
    Entry e;
    std::string_view value;
    if (!readField(in, e.user) || !readField(in, value) || !splitEntry(value, e)) return false;
    out.entries.push_back(e);
  }
  return true;
}

std::string encodeRelay(std::string_view room, std::string_view target, std::string_view loopConnection,
                        std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + room.size() + target.size() + loopConnection.size() + 32);
  out += 'R';
  putField(out, room);
  putField(out, target);
  putField(out, loopConnection);
  putField(out, payload);
  return out;
}

bool takeRelay(std::string_view& in, Relay& out) {
  // Working on a copy keeps the caller's view unmoved unless all four fields were read.
  std::string_view rest = in;
  if (rest.empty() || rest[0] != 'R') return false;
  rest.remove_prefix(1);
  if (!readField(rest, out.room) || !readField(rest, out.target) || !readField(rest, out.loopConnection) ||
      !readField(rest, out.payload))
    return false;
  in = rest;
  return true;
}

}  // namespace quillmesh::infrastructure::bus::redis
