#pragma once
// Builds WebSocket frames as a client would send them, including malformed
// ones, for tests that speak the wire format directly.
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// A client frame: first byte as given (FIN, RSV bits, opcode), masked unless
// told otherwise, with the shortest length encoding.
inline std::string clientFrame(std::uint8_t b0, std::string_view payload, bool masked = true) {
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  f.push_back(static_cast<char>(b0));
  const std::uint8_t m = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0)));
  return f;
}

}  // namespace testsupport
