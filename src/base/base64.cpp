/*
 * Converts bytes to and from unpadded base64 text by passing bits through a small accumulator:
 * encoding takes in 8 at a time and gives out 6, decoding does the reverse. The decode tables are
 * built at compile time from the same alphabet strings the encoder indexes, so the two directions
 * cannot drift apart.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace quillmesh::base {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: the entry for a character is its 6-bit value, or -1 for one outside the
// alphabet, which base64Decode reports as illegal.
constexpr std::array<int8_t, 256> decodeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecodeStandard = decodeTable(kStandard);
constexpr auto kDecodeURL = decodeTable(kURL);

}  // namespace

std::string base64Encode(std::string_view in, Base64Alphabet alphabet) {
  const char* digits = alphabet == Base64Alphabet::URL ? kURL : kStandard;
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : in) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += digits[(acc >> bits) & 63];
    }
  }
  // One or two leftover bytes leave 2 or 4 bits, filled with zeros on the right: "M" (0x4D) gives
  // 010011, "T", then 01 becomes 010000, 16, "Q".
  if (bits > 0) out += digits[(acc << (6 - bits)) & 63];
  return out;
}

Result<std::string> base64Decode(std::string_view in, Base64Alphabet alphabet) {
  const auto& table = alphabet == Base64Alphabet::URL ? kDecodeURL : kDecodeStandard;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char ch = in[i];
    if (ch == '\r' || ch == '\n') continue;
    const int8_t d = table[static_cast<unsigned char>(ch)];
    if (d < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone digit in the last group carries less than one byte.
  if (digits % 4 == 1) return fail("illegal base64 data at input byte " + std::to_string(in.size()));
  return out;
}

}  // namespace quillmesh::base
