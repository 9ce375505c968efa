#pragma once
// Compact JWS (header.payload.signature) with the HMAC family only, over
// OpenSSL. Everything a token manager needs short of caching.
#include <cstddef>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "jwt/claims.hpp"

namespace quillmesh::jwt::jws {

// The longest token accepted. Issued tokens are about 250 bytes; the bound
// keeps the work and memory spent on a token small whatever a client sends.
inline constexpr std::size_t maxTokenBytes = 4096;
// The longest decoded header accepted: it is parsed before the signature is
// checked, so its JSON must stay cheap whatever a client sends.
inline constexpr std::size_t maxHeaderBytes = 256;

// base64url without "=" padding. Decoding refuses padding and foreign
// characters, skips CR and LF, and tolerates non-zero trailing bits.
std::string base64urlEncode(std::string_view in);
bool base64urlDecode(std::string_view in, std::string& out);

// The payload JSON of a claim set: fixed key order, empty claims left out.
std::string encodeClaims(const StandardClaims& claims);

// HMAC keys for SHA-256/384/512, keyed once and copied per use.
class HmacKey {
 public:
  explicit HmacKey(std::string_view secret);
  ~HmacKey();
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  enum class Hash { SHA256 = 0, SHA384 = 1, SHA512 = 2 };
  // Raw MAC bytes; an error only if the crypto library fails.
  base::Result<std::string> sign(Hash hash, std::string_view input) const;

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
};

// Signs claims with HS256 and returns the compact token.
base::Result<std::string> signHS256(const HmacKey& key, const StandardClaims& claims);

// The error of a token whose "nbf" has not come yet. Unlike every other
// failure it may pass later, so it is never cached.
inline constexpr std::string_view notValidYet = "token has invalid claims: token is not valid yet";

// Parses and verifies a compact token against key at instant now: length,
// segments, header (base64, size, JSON), payload base64, "alg", signature
// (constant time), and only then the payload JSON, "exp" (no leeway) and
// "nbf", which may be up to nbfLeeway after now: a token from an issuer
// whose clock runs a little ahead is accepted at once. The first failure is
// the one reported. A signature made with previous, when given, is as good
// as one made with key.
base::Result<std::shared_ptr<StandardClaims>> verify(const HmacKey& key, std::string_view token,
                                                     const base::Time& now,
                                                     std::chrono::nanoseconds nbfLeeway = {},
                                                     const HmacKey* previous = nullptr);

}  // namespace quillmesh::jwt::jws
