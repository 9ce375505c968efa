/*
 * Makes random UUIDs and checks the form of given ones. The length picks the accepted form, and
 * the two public checks differ only in whether the wrapper of the 38-character form must be
 * braces.
 */
#include "base/uuid.hpp"

#include "base/random.hpp"
#include "base/strings.hpp"

namespace quillmesh::base {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isHyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphenPos = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPos ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

bool checkUUID(std::string_view s, bool strictBraces) {
  switch (s.size()) {
    case 36:
      return isHyphenated(s);
    case 45:
      return iequals(s.substr(0, 9), "urn:uuid:") && isHyphenated(s.substr(9));
    case 38:
      if (strictBraces && (s.front() != '{' || s.back() != '}')) return false;
      return isHyphenated(s.substr(1, 36));
    case 32:
      for (char c : s)
        if (!isHex(c)) return false;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string newUUIDv4() {
  unsigned char b[16];
  // Without the throw, the text would be built from bytes that were never filled.
  if (!secureRandom(b, sizeof b)) throw RandomSourceError("secure random source failed");
  // Sets the version and variant bits and keeps the others random: 0xAB becomes 0x4B here, and
  // 0xFF becomes 0xBF below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Puts the hyphens at text positions 8, 13, 18 and 23, where isHyphenated expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

bool isLenientUUID(std::string_view s) { return checkUUID(s, false); }
bool isStrictUUID(std::string_view s) { return checkUUID(s, true); }

}  // namespace quillmesh::base
