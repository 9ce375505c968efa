/*
 * Builds signed compact tokens from a claim set and turns token text back into claims once its
 * signature holds. signHS256 joins a fixed header to the encoded claims, has HmacKey compute the
 * MAC over that text and appends it. verify goes the other way, from cheap checks on length,
 * segments and header to the MAC, then the claims and their time limits. HmacKey holds one keyed
 * OpenSSL context per digest, unchanged after construction, so threads can share a key.
 */
#include "jwt/jws.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "base/base64.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace quillmesh::jwt::jws {

namespace {


// The header every issued token carries, already encoded:
// {"alg":"HS256","typ":"JWT"}
constexpr std::string_view kHS256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// The longest int64_t text, -9223372036854775808, takes 20 characters plus the terminator, so buf
// never truncates and n is the true length.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

base::Error malformed(std::string_view why) { return base::Error("token is malformed: " + std::string(why)); }

// A NumericDate: any JSON number, cut down to the whole second like every
// instant the tokens carry.
bool decodeInstant(const json::Value& v, std::optional<base::Time>& out) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  if (v.kind != json::Value::Kind::Number) return false;
  base::Time t;
  t.nanos = 0;
  if (auto i = v.asInt64()) {
    t.unix = *i;
  } else {
    // Literals with a fraction or exponent, and integers beyond int64_t, land here. The bound
    // stays below 2^63, since casting a larger double to int64_t is undefined. floor rounds
    // towards the past on both sides of zero: 1700000000.9 gives 1700000000 and -1.5 gives -2.
    const double f = std::strtod(v.text.c_str(), nullptr);
    if (!std::isfinite(f) || std::fabs(f) >= 9.2e18) return false;
    t.unix = static_cast<int64_t>(std::floor(f));
  }
  out = t;
  return true;
}

// A list is gathered aside and moved into out once every item proved to be a string, so a bad item
// leaves out as it was. Null leaves it alone too, unlike decodeInstant, which clears its target.
bool decodeAudience(const json::Value& v, std::vector<std::string>& out) {
  switch (v.kind) {
    case json::Value::Kind::Null:
      return true;
    case json::Value::Kind::String:
      out.assign(1, v.text);
      return true;
    case json::Value::Kind::Array: {
      std::vector<std::string> list;
      list.reserve(v.items.size());
      for (const auto& item : v.items) {
        if (!item.isString()) return false;
        list.push_back(item.text);
      }
      out = std::move(list);
      return true;
    }
    default:
      return false;
  }
}

// Fills claims from the payload document: member names match exactly or
// else without regard to case, the last of repeated members wins, null
// leaves a text unchanged and clears an instant, unknown members are ignored.
bool decodeClaims(const json::Value& doc, StandardClaims& c) {
  if (doc.isNull()) return true;
  if (!doc.isObject()) return false;
  for (const auto& [name, v] : doc.members) {
    bool ok = true;
    // The case numbers are positions in this list, so inserting or moving a key means renumbering
    // the cases. An unknown name yields -1, falls to default and leaves ok true.
    switch (json::matchField(name, {"iss", "aud", "exp", "nbf", "iat", "sub", "type", "sid", "jti"})) {
      case 0: ok = json::decodeString(v, c.Issuer); break;
      case 1: ok = decodeAudience(v, c.Audience); break;
      case 2: ok = decodeInstant(v, c.ExpiresAt); break;
      case 3: ok = decodeInstant(v, c.NotBefore); break;
      case 4: ok = decodeInstant(v, c.IssuedAt); break;
      case 5: ok = json::decodeString(v, c.Subject); break;
      case 6: ok = json::decodeString(v, c.TokenType); break;
      case 7: ok = json::decodeString(v, c.SessionID); break;
      case 8: ok = json::decodeString(v, c.TokenID); break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

// Tells names that exist from those verify accepts: "RS256" and "none" pass here and are refused
// there as an unexpected signing method, while "hs256" fails here because letter case counts.
bool isKnownAlgorithm(std::string_view alg) {
  static constexpr std::string_view known[] = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                               "RS512", "ES256", "ES384", "ES512", "PS256",
                                               "PS384", "PS512", "EdDSA", "none"};
  for (auto k : known) {
    if (k == alg) return true;
  }
  return false;
}

}  // namespace

std::string base64urlEncode(std::string_view in) { return base::base64Encode(in, base::Base64Alphabet::URL); }

bool base64urlDecode(std::string_view in, std::string& out) {
  auto decoded = base::base64Decode(in, base::Base64Alphabet::URL);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

std::string encodeClaims(const StandardClaims& c) {
  std::string out;
  out.reserve(192);
  out += '{';
  bool first = true;
  // Puts the comma before a key unless it is the first, so omitted claims leave no stray
  // separator. With just Subject "u1" and an expiry of 1900 the result is {"exp":1900,"sub":"u1"}.
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    json::appendString(out, k);
    out += ':';
  };
  auto text = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    json::appendString(out, v);
  };
  auto instant = [&](std::string_view k, const std::optional<base::Time>& t) {
    if (!t) return;
    key(k);
    appendInt(out, t->unix);
  };
  text("iss", c.Issuer);
  if (!c.Audience.empty()) {
    key("aud");
    out += '[';
    for (std::size_t i = 0; i < c.Audience.size(); ++i) {
      if (i) out += ',';
      json::appendString(out, c.Audience[i]);
    }
    out += ']';
  }
  instant("exp", c.ExpiresAt);
  instant("nbf", c.NotBefore);
  instant("iat", c.IssuedAt);
  text("sub", c.Subject);
  text("type", c.TokenType);
  text("sid", c.SessionID);
  text("jti", c.TokenID);
  out += '}';
  return out;
}

// Slot i of keyed belongs to the Hash whose value is i. ok turns true once the MAC is fetched and
// false again if a digest cannot be keyed, which makes sign refuse all three hashes.
struct HmacKey::Contexts {
  EVP_MAC* mac = nullptr;
  std::array<EVP_MAC_CTX*, 3> keyed{};
  bool ok = false;
};

HmacKey::HmacKey(std::string_view secret) : ctx_(std::make_unique<Contexts>()) {
  static constexpr const char* digests[] = {"SHA256", "SHA384", "SHA512"};
  ctx_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!ctx_->mac) return;
  ctx_->ok = true;
  // digests must keep the order of the Hash values, because sign indexes keyed with them. A
  // context that failed to initialise is stored as well, so that the destructor frees it.
  for (std::size_t i = 0; i < 3; ++i) {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(ctx_->mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digests[i]), 0),
        OSSL_PARAM_construct_end()};
    if (!c || !EVP_MAC_init(c, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params)) {
      ctx_->ok = false;
    }
    ctx_->keyed[i] = c;
  }
}

// Both free functions accept null, so a partly built key is released the same way as a complete
// one.
HmacKey::~HmacKey() {
  for (auto* c : ctx_->keyed) EVP_MAC_CTX_free(c);
  EVP_MAC_free(ctx_->mac);
}

base::Result<std::string> HmacKey::sign(Hash hash, std::string_view input) const {
  if (!ctx_->ok) return base::fail("HMAC is not available");
  // The keyed context is shared by all threads and only ever copied, so
  // signing needs no lock and never re-derives the key pads.
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx_->keyed[static_cast<std::size_t>(hash)]);
  if (!c) return base::fail("HMAC context copy failed");
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  const bool ok = EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(input.data()), input.size()) &&
                  EVP_MAC_final(c, md, &len, sizeof md);
  // Freed before ok is looked at, so the failure path releases the copy too.
  EVP_MAC_CTX_free(c);
  if (!ok) return base::fail("HMAC computation failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

base::Result<std::string> signHS256(const HmacKey& key, const StandardClaims& claims) {
  std::string token;
  token.reserve(320);
  token += kHS256Header;
  token += '.';
  token += base64urlEncode(encodeClaims(claims));
  // At this point token is header.payload without the second dot, the same span that verify hands
  // to sign. Appending the dot earlier would give signatures that do not match.
  auto sig = key.sign(HmacKey::Hash::SHA256, token);
  if (!sig) return std::unexpected(sig.error());
  token += '.';
  token += base64urlEncode(*sig);
  return token;
}

base::Result<std::shared_ptr<StandardClaims>> verify(const HmacKey& key, std::string_view token,
                                                     const base::Time& now, std::chrono::nanoseconds nbfLeeway,
                                                     const HmacKey* previous) {
  if (token.size() > maxTokenBytes) return std::unexpected(malformed("token is too long"));
  const auto dot1 = token.find('.');
  // Without a first dot, npos is passed on as dot2, so one test below covers texts with no dot and
  // with one. For "a.b.c" dot1 is 1 and dot2 is 3, giving "a", "b" and "c"; a third dot is
  // refused.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::unexpected(malformed("token contains an invalid number of segments"));
  }
  const std::string_view headerSeg = token.substr(0, dot1);
  const std::string_view payloadSeg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signatureSeg = token.substr(dot2 + 1);

  std::string bytes;
  if (!base64urlDecode(headerSeg, bytes)) return std::unexpected(malformed("could not base64 decode header"));
  // The header is read before the signature can be checked (it names the
  // hash), so its size bounds that work; issued headers are 27 bytes.
  if (bytes.size() > maxHeaderBytes) return std::unexpected(malformed("header is too long"));
  auto header = json::parseOnly(bytes);
  // A null header has no members, so it goes on to fail as a missing alg instead of as bad JSON.
  if (!header || !(header->isObject() || header->isNull())) {
    return std::unexpected(malformed("could not JSON decode header"));
  }

  std::string payloadBytes;
  if (!base64urlDecode(payloadSeg, payloadBytes)) return std::unexpected(malformed("could not base64 decode claim"));

  // Of repeated "alg" members the last counts.
  const json::Value* alg = nullptr;
  for (const auto& [name, v] : header->members) {
    // alg points into header, which must stay alive and unchanged until the last use of alg. The
    // name has to match exactly, unlike claim names.
    if (name == "alg") alg = &v;
  }
  if (!alg || !alg->isString()) return std::unexpected(base::Error("token is unverifiable: signing method (alg) is unspecified"));
  if (!isKnownAlgorithm(alg->text)) {
    return std::unexpected(base::Error("token is unverifiable: signing method (alg) is unavailable"));
  }
  HmacKey::Hash hash;
  // The HMAC family alone gets past this chain: the header can choose the digest, but not another
  // kind of key.
  if (alg->text == "HS256") {
    hash = HmacKey::Hash::SHA256;
  } else if (alg->text == "HS384") {
    hash = HmacKey::Hash::SHA384;
  } else if (alg->text == "HS512") {
    hash = HmacKey::Hash::SHA512;
  } else {
    return std::unexpected(
        base::Error("token is unverifiable: error while executing keyfunc: 意外的签名方法: " + alg->text));
  }

  std::string signature;
  if (!base64urlDecode(signatureSeg, signature)) {
    return std::unexpected(malformed("could not base64 decode signature"));
  }
  const auto signedBy = [&](const HmacKey& k) -> base::Result<bool> {
    // The MAC covers the received text up to the second dot, not a re-encoding, so spacing and
    // member order in the payload need not match what encodeClaims writes.
    auto expected = k.sign(hash, token.substr(0, dot2));
    if (!expected) return std::unexpected(expected.error());
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
    return expected->size() == signature.size() &&
           CRYPTO_memcmp(expected->data(), signature.data(), signature.size()) == 0;
  };
  auto current = signedBy(key);
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    // During a rotation a token may still carry the outgoing secret's
    // signature; it is tried only once the current one has failed.
    auto old = previous ? signedBy(*previous) : base::Result<bool>(false);
    if (!old) return std::unexpected(old.error());
    if (!*old) return std::unexpected(base::Error("token signature is invalid: signature is invalid"));
  }

  // The claims are read only once the signature shows that this server
  // issued them: a forged payload costs no JSON work, however it is built.
  // Only the first JSON value of the payload is read; trailing bytes are
  // covered by the signature anyway.
  auto payload = json::parseFirst(payloadBytes);
  auto claims = std::make_shared<StandardClaims>();
  if (!payload || !decodeClaims(*payload, *claims)) {
    return std::unexpected(malformed("could not JSON decode claim"));
  }

  // The token counts as expired at the very instant of "exp": with 1900, an instant of 1899.9
  // passes and 1900 does not. Without "exp" the test is skipped.
  if (claims->ExpiresAt && !(now < *claims->ExpiresAt)) {
    return std::unexpected(base::Error("token has invalid claims: token is expired"));
  }
  // The leeway moves now forward: at 1000 with 30 seconds, an "nbf" of 1030 passes and 1031 fails.
  // TokenManager::validate recognises this refusal by its message text, so both must use the same
  // constant.
  if (claims->NotBefore && base::Time::fromUnixNanos(now.unixNanos() + nbfLeeway.count()) < *claims->NotBefore) {
    return std::unexpected(base::Error(std::string(notValidYet)));
  }
  return claims;
}

}  // namespace quillmesh::jwt::jws
