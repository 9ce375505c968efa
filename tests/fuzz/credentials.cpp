// The register / sign-in body decoder. What it accepts must be valid UTF-8,
// and must decode the same from the body with trailing bytes added (only the
// first value counts).
#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "interfaces/rest/dto/requests/auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto creds = quillmesh::interfaces::rest::dto::requests::DecodeCredentials(body);
  if (!creds) return 0;
  FUZZ_CHECK(quillmesh::base::validUTF8(creds->Username));
  FUZZ_CHECK(quillmesh::base::validUTF8(creds->Password));
  const std::string longer = std::string(body) + " }garbage";
  const auto again = quillmesh::interfaces::rest::dto::requests::DecodeCredentials(longer);
  FUZZ_CHECK(again && again->Username == creds->Username && again->Password == creds->Password);
  return 0;
}
