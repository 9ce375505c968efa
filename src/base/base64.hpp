#pragma once
// Unpadded base64 in either alphabet (RFC 4648 sections 4 and 5): token
// segments use the URL alphabet, password strings the standard one. A "="
// is refused like any other foreign byte; CR and LF are skipped.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillmesh::base {

enum class Base64Alphabet { Standard, URL };

std::string base64Encode(std::string_view in, Base64Alphabet alphabet);
// Fails with "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view in, Base64Alphabet alphabet);

}  // namespace quillmesh::base
