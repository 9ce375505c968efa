// What the load tools of bench/ws and bench/scale put on the wire and read
// back: client frames, frame heads, the upgrade request and the relayed
// offers and answers. Header-only, so that each tool stays one executable.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace benchwire {

// Masked with the zero key: valid on the wire and free for the client.
inline std::string clientFrame(std::string_view payload, unsigned char opcode = 0x1) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<uint64_t>(n) >> (8 * i)));
  }
  f.append(4, '\0');
  f.append(payload);
  return f;
}

struct FrameHead {
  std::size_t headerLen;
  uint64_t payloadLen;
  unsigned char opcode;
};

// The head of the frame at the start of buf, or nothing while it is
// incomplete. A masked frame (a peer's own, passed through a byte forwarder)
// carries the zero key, so its payload reads as it is.
inline std::optional<FrameHead> frameHead(std::string_view buf) {
  if (buf.size() < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  std::size_t hl = 2;
  uint64_t n = p[1] & 0x7F;
  if (n == 126) hl = 4;
  if (n == 127) hl = 10;
  if (p[1] & 0x80) hl += 4;
  if (buf.size() < hl) return std::nullopt;
  if (n == 126) n = (static_cast<uint64_t>(p[2]) << 8) | p[3];
  if (n == 127) {
    n = 0;
    for (int i = 2; i < 10; ++i) n = (n << 8) | p[i];
  }
  return FrameHead{hl, n, static_cast<unsigned char>(p[0] & 0x0F)};
}

inline std::string upgradeRequest(std::string_view room, std::string_view token) {
  std::string r = "GET /api/ws/";
  r.append(room).append("?access_token=").append(token);
  r += " HTTP/1.1\r\nHost: bench\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  return r;
}

// An offer or answer to `target` whose SDP starts with "#<slot>#" and is
// padded to `size` bytes; slotOf reads the number back from the relayed copy.
inline std::string relayMessage(std::string_view type, std::string_view target, uint64_t slot, std::size_t size) {
  std::string sdp(1, '#');
  sdp += std::to_string(slot);
  sdp += '#';
  if (sdp.size() < size) sdp.append(size - sdp.size(), 'x');
  std::string m = R"({"type":")";
  m.append(type).append(R"(","target_id":")").append(target).append(R"(","data":{"sdp":{"type":")");
  m.append(type).append(R"(","sdp":")").append(sdp).append(R"("}}})");
  return m;
}

inline long long slotOf(std::string_view msg) {
  const auto at = msg.find(R"("sdp":"#)");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(msg.data() + at + 8, nullptr, 10);
}

// A join or leave announcement naming `user` as the member who caused it.
inline bool announces(std::string_view msg, std::string_view type, std::string_view user) {
  if (msg.size() < 10 + type.size() || msg.substr(0, 9) != R"({"type":")" || msg.substr(9, type.size()) != type ||
      msg[9 + type.size()] != '"')
    return false;
  const auto at = msg.find(R"("user_id":")");
  return at != std::string_view::npos && msg.substr(at + 11, user.size()) == user &&
         msg.substr(at + 11 + user.size(), 8) == R"(","data")";
}

}  // namespace benchwire
