// The frame reader over a client byte stream, once whole and once in pieces
// of sizes the fuzzer picks: the events (messages reassembled from
// fragments, pings, pongs, the close and failure answers) must be the same,
// no message may pass the limit, and after a close or a failure the reader
// only fails.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "websocket/frame.hpp"

namespace {

using quillmesh::websocket::MessageReader;
constexpr std::size_t kLimit = 1024;

struct Seen {
  MessageReader::Event::Kind kind;
  std::string payload;
  std::string reply;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> run(std::string_view wire, uint32_t cutSeed) {
  MessageReader reader(kLimit);
  std::vector<Seen> seen;
  std::string buf;
  std::size_t pos = 0;
  uint32_t state = cutSeed | 1;
  bool over = false;
  for (std::size_t at = 0; at < wire.size() && !over;) {
    std::size_t len = wire.size();
    if (cutSeed != 0) {
      state = state * 1103515245u + 12345u;
      len = 1 + (state >> 16) % 32;
    }
    // As the connection does: drop what was consumed, then append.
    buf.erase(0, pos);
    pos = 0;
    buf.append(wire.substr(at, len));
    at += len;
    for (;;) {
      auto e = reader.next(buf, pos);
      FUZZ_CHECK(pos <= buf.size());
      if (e.kind == MessageReader::Event::NeedMore) break;
      if (e.kind == MessageReader::Event::Message) FUZZ_CHECK(e.payload.size() <= kLimit);
      if (e.kind == MessageReader::Event::Ping) FUZZ_CHECK(e.payload.size() <= quillmesh::websocket::maxControlPayload);
      if (e.kind == MessageReader::Event::Close || e.kind == MessageReader::Event::Fail) {
        FUZZ_CHECK(e.reply.size() <= quillmesh::websocket::maxControlPayload);
        // Our close answer carries a code we may send and a UTF-8 reason.
        if (e.reply.size() >= 2) FUZZ_CHECK(quillmesh::base::validUTF8(std::string_view(e.reply).substr(2)));
      }
      seen.push_back({e.kind, std::string(e.payload), e.reply});
      if (e.kind == MessageReader::Event::Close || e.kind == MessageReader::Event::Fail) {
        std::string more("\x81\x80\0\0\0\0", 6);
        std::size_t p = 0;
        FUZZ_CHECK(reader.next(more, p).kind == MessageReader::Event::Fail);
        over = true;
        break;
      }
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto cutSeed = fdp.ConsumeIntegral<uint32_t>();
  const std::string wire = fdp.ConsumeRemainingBytesAsString();
  const auto whole = run(wire, 0);
  const auto split = run(wire, cutSeed | 2);
  FUZZ_CHECK(whole == split);
  return 0;
}
