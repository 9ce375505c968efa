// The request reader, fed the input once whole and once in pieces of sizes
// the fuzzer picks (single bytes included): both must end the same way, with
// the same request, so the incremental paths of the head, the body and the
// chunked decoding all agree with the one-shot path.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "fuzz_check.hpp"
#include "http/request_parser.hpp"

namespace {

using quillmesh::http::RequestParser;

constexpr std::uint32_t kHeadLimit = 2048;

struct Outcome {
  bool done = false;
  bool headDone = false;
  bool failed = false;
  bool overHeadLimit = false;
  quillmesh::http::Request req;
};

// Feeds the pieces as a connection would: what the parser leaves unconsumed
// stays in front of the next piece.
Outcome feed(const std::vector<std::string_view>& pieces) {
  RequestParser p;
  p.eager(true);
  p.header_limit(kHeadLimit);
  p.body_limit(1024);
  std::string pending;
  Outcome out;
  for (const auto piece : pieces) {
    pending.append(piece);
    while (!pending.empty() && !p.is_done()) {
      boost::system::error_code ec;
      const std::size_t used = p.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        out.failed = true;
        out.overHeadLimit = ec == boost::beast::http::error::header_limit;
        out.headDone = p.is_header_done();
        return out;
      }
      if (used == 0) break;
    }
    if (p.is_done()) break;
  }
  out.headDone = p.is_header_done();
  if (!p.is_done()) {
    boost::system::error_code ec;
    p.put_eof(ec);
    if (ec) {
      out.failed = true;
      return out;
    }
  }
  out.done = p.is_done();
  out.req = std::move(p.req);
  return out;
}

bool sameRequest(const quillmesh::http::Request& a, const quillmesh::http::Request& b) {
  if (a.method != b.method || a.target != b.target || a.version != b.version || a.body != b.body) return false;
  auto i = a.headers.begin();
  auto j = b.headers.begin();
  for (; i != a.headers.end() && j != b.headers.end(); ++i, ++j)
    if (i->name != j->name || i->value != j->value) return false;
  return i == a.headers.end() && j == b.headers.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  // The first bytes choose the cuts; the rest is the request.
  const auto cutSeed = fdp.ConsumeIntegral<uint32_t>();
  const std::string wire = fdp.ConsumeRemainingBytesAsString();

  const Outcome whole = feed({wire});

  std::vector<std::string_view> pieces;
  const bool byteByByte = (cutSeed & 1) != 0;
  uint32_t state = cutSeed | 1;
  for (std::size_t at = 0; at < wire.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t len = byteByByte ? 1 : 1 + (state >> 16) % 64;
    pieces.push_back(std::string_view(wire).substr(at, len));
    at += len;
  }
  const Outcome split = feed(pieces);

  // The head limit is exact, however the head arrived: a well-formed head
  // that ends within it is never refused for its size, and one that does not
  // end within it is never taken. The first blank line ends any head the
  // parser accepts. A malformed head may be refused for its size or for its
  // form, depending on how it arrives; it is refused either way.
  const auto headEnd = wire.find("\r\n\r\n");
  const bool fits = headEnd != std::string::npos && headEnd + 4 <= kHeadLimit;
  for (const Outcome* o : {&whole, &split}) {
    if (fits && whole.headDone) FUZZ_CHECK(!o->overHeadLimit);
    if (o->headDone) FUZZ_CHECK(fits);
    if (!fits && wire.size() >= kHeadLimit) FUZZ_CHECK(o->overHeadLimit || (o->failed && !o->headDone));
  }
  FUZZ_CHECK(whole.failed == split.failed);
  FUZZ_CHECK(whole.done == split.done);
  if (whole.done) {
    FUZZ_CHECK(sameRequest(whole.req, split.req));
    // What the server does next with a complete request.
    std::string path, rawQuery;
    if (quillmesh::http::splitTarget(whole.req.target, whole.req.method, path, rawQuery))
      FUZZ_CHECK(whole.req.target.find(rawQuery) != std::string::npos);
    for (const auto& h : whole.req.headers) (void)quillmesh::http::hasToken(h.value, "close");
  }
  return 0;
}
