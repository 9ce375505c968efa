/*
 * Turns a client's bytes into message, ping, close and failure events, and builds the frames the
 * server sends. next() takes one frame at a time: it checks the first two bytes, then the length
 * against the limit, waits until the whole frame is buffered, unmasks it in place and only then
 * moves pos. Unfragmented messages are handed out as views into the caller's buffer, while
 * fragments gather in fragments_ until the one with FIN arrives. Close and failure go through
 * finish(), after which the reader yields nothing but Fail.
 */
#include "websocket/frame.hpp"

#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmesh::websocket {

// 1004 to 1006 are refused because they are reserved and must not appear in a frame; 1014 to 2999
// are refused too.
bool validReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

std::string closePayload(int code, std::string_view reason) {
  std::string out;
  out.reserve(2 + reason.size());
  // High byte first: 1002 is 0x03EA and goes out as 0x03, 0xEA.
  out.push_back(static_cast<char>((code >> 8) & 0xFF));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  if (out.size() > maxControlPayload) out.resize(maxControlPayload);
  return out;
}

// The length takes the shortest form: 125 fits in the second byte, 300 becomes 126, 1, 44, and
// from 65536 on the marker 127 is followed by eight bytes, high byte first.
std::size_t encodeFrameHeader(std::uint8_t out[10], Opcode opcode, std::uint64_t n) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (n < 126) {
    out[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  if (n <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return 10;
}

std::string encodeFrame(Opcode opcode, std::string_view payload) {
  std::uint8_t header[10];
  const std::size_t n = encodeFrameHeader(header, opcode, payload.size());
  std::string out;
  out.reserve(n + payload.size());
  out.append(reinterpret_cast<const char*>(header), n);
  out.append(payload);
  return out;
}

namespace {

// Each stage leaves i a multiple of four, so the next one starts on the first key byte again. With
// SSE2, 30 bytes go as one block of 16, one of 8 and six single bytes.
void unmask(char* p, std::size_t n, const unsigned char key[4]) {
  std::size_t i = 0;
  // Whole blocks first; the key repeats every four bytes.
  std::uint32_t k32;
  __builtin_memcpy(&k32, key, 4);
#if defined(__SSE2__)
  const __m128i k128 = _mm_set1_epi32(static_cast<int>(k32));
  for (; i + 16 <= n; i += 16) {
    auto* at = reinterpret_cast<__m128i*>(p + i);
    _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), k128));
  }
#endif
  std::uint64_t k64 = (std::uint64_t{k32} << 32) | k32;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, p + i, 8);
    w ^= k64;
    __builtin_memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

void appendReason(std::string& to, std::string_view reason) {
  if (!to.empty()) to += ", ";
  to += reason;
}

}  // namespace

MessageReader::Event MessageReader::finish(Event::Kind kind, std::string reply) {
  done_ = true;
  Event e;
  e.kind = kind;
  e.reply = std::move(reply);
  return e;
}

MessageReader::Event MessageReader::next(std::string& buf, std::size_t& pos) {
  if (done_) return Event{Event::Fail, {}, {}};
  // The last fragmented message was handed out as a view into fragments_, so it could not be
  // emptied before this call. Swapping with an empty string also gives up the capacity, which
  // clear() would keep.
  if (fragmentsHandedOut_) {
    std::string().swap(fragments_);
    fragmentsHandedOut_ = false;
  }
  for (;;) {
    const std::size_t avail = buf.size() - pos;
    if (avail < 2) return Event{};
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + pos);
    const bool fin = p[0] & 0x80;
    const int opcode = p[0] & 0x0F;
    const bool masked = p[1] & 0x80;
    const unsigned len7 = p[1] & 0x7F;

    // Every fault of the first two bytes is reported at once, in this order.
    std::string faults;
    if (p[0] & 0x40) appendReason(faults, "RSV1 set");
    if (p[0] & 0x20) appendReason(faults, "RSV2 set");
    if (p[0] & 0x10) appendReason(faults, "RSV3 set");
    const bool control = opcode == opClose || opcode == opPing || opcode == opPong;
    switch (opcode) {
      case opClose:
      case opPing:
      case opPong:
        if (len7 > maxControlPayload) appendReason(faults, "len > 125 for control");
        if (!fin) appendReason(faults, "FIN not set on control");
        break;
      case opText:
      case opBinary:
        if (!readFinal_) appendReason(faults, "data before FIN");
        break;
      case opContinuation:
        if (readFinal_) appendReason(faults, "continuation after FIN");
        break;
      default:
        appendReason(faults, "bad opcode " + std::to_string(opcode));
    }
    if (!masked) appendReason(faults, "bad MASK");
    if (!faults.empty()) return finish(Event::Fail, closePayload(closeProtocolError, faults));

    std::size_t headerLen = 2 + 4;
    if (len7 == 126) headerLen += 2;
    if (len7 == 127) headerLen += 8;
    if (avail < headerLen) return Event{};
    std::uint64_t len = len7;
    if (len7 == 126) {
      len = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    }
    const unsigned char* key = p + headerLen - 4;

    // Only the frames of the message under way count: a new text or binary
    // frame starts from nothing, whatever the previous message weighed.
    const std::uint64_t sofar = opcode == opContinuation ? readLength_ : 0;
    // readLength_ never passes limit_, so the subtraction cannot wrap. Checking here refuses an
    // oversized frame without waiting for its payload.
    if (!control && len > limit_ - sofar) return finish(Event::Fail, closePayload(closeMessageTooBig, ""));
    // Comparing what is left avoids adding headerLen to a 64-bit length that could overflow.
    // Nothing of this frame is unmasked yet, so a retry cannot apply the key twice.
    if (avail - headerLen < len) return Event{};

    char* payloadPtr = buf.data() + pos + headerLen;
    const std::size_t n = static_cast<std::size_t>(len);
    unmask(payloadPtr, n, key);
    pos += headerLen + n;
    const std::string_view payload(payloadPtr, n);

    if (control) {
      if (opcode == opPing) return Event{Event::Ping, payload, {}};
      if (opcode == opPong) continue;
      if (n < 2) return finish(Event::Close, {});
      const int code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      if (!validReceivedCloseCode(code)) {
        return finish(Event::Fail, closePayload(closeProtocolError, "bad close code " + std::to_string(code)));
      }
      if (!base::validUTF8(payload.substr(2))) {
        return finish(Event::Fail, closePayload(closeProtocolError, "invalid utf8 payload in close frame"));
      }
      // The reply repeats the peer's code but drops its reason.
      return finish(Event::Close, closePayload(code, ""));
    }

    // Control frames never get this far, so a ping between two fragments leaves the message state
    // untouched.
    readLength_ = sofar + len;
    readFinal_ = fin;
    if (fin && opcode != opContinuation) return Event{Event::Message, payload, {}};
    fragments_.append(payload);
    if (!fin) continue;
    fragmentsHandedOut_ = true;
    return Event{Event::Message, fragments_, {}};
  }
}

}  // namespace quillmesh::websocket
