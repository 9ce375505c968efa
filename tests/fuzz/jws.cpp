// Token parsing and validation with a fixed secret. The input is tried as a
// token as it is (forged headers, payloads and signatures); its bytes also
// fill the claims of a token we issue, which must then validate and give the
// claims back.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "jwt/jws.hpp"

namespace jws = quillmesh::jwt::jws;

namespace {

const jws::HmacKey& key() {
  static const jws::HmacKey k("fuzz-Secret-0123456789-abcdefghijklmnop");
  return k;
}

// Before the expiry of the seed tokens, so that those validate.
const quillmesh::base::Time kNow = quillmesh::base::Time::fromUnixNanos(1'800'000'000'000'000'000);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  (void)jws::verify(key(), token, kNow);

  std::string decoded;
  if (jws::base64urlDecode(token, decoded)) {
    std::string back;
    FUZZ_CHECK(jws::base64urlDecode(jws::base64urlEncode(decoded), back) && back == decoded);
  }

  FuzzedDataProvider fdp(data, size);
  quillmesh::jwt::StandardClaims claims;
  claims.Subject = fdp.ConsumeRandomLengthString(64);
  claims.TokenType = fdp.ConsumeRandomLengthString(16);
  claims.SessionID = fdp.ConsumeRandomLengthString(32);
  claims.TokenID = fdp.ConsumeRandomLengthString(32);
  const int64_t issued = fdp.ConsumeIntegralInRange<int64_t>(0, 4'000'000'000);
  claims.IssuedAt = quillmesh::base::Time::fromUnixNanos(issued * 1'000'000'000);
  claims.NotBefore = claims.IssuedAt;
  claims.ExpiresAt = quillmesh::base::Time::fromUnixNanos((issued + 1 + fdp.ConsumeIntegralInRange<int64_t>(0, 1'000'000)) * 1'000'000'000);
  const auto issuedToken = jws::signHS256(key(), claims);
  FUZZ_CHECK(issuedToken.has_value());
  if (issuedToken->size() > jws::maxTokenBytes) return 0;
  const auto valid = jws::verify(key(), *issuedToken, *claims.IssuedAt);
  FUZZ_CHECK(valid.has_value());
  if (quillmesh::base::validUTF8(claims.Subject)) FUZZ_CHECK((*valid)->Subject == claims.Subject);
  if (quillmesh::base::validUTF8(claims.TokenID)) FUZZ_CHECK((*valid)->TokenID == claims.TokenID);
  FUZZ_CHECK((*valid)->ExpiresAt == claims.ExpiresAt);
  return 0;
}
