#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "jwt/options.hpp"

namespace quillmesh::jwt {

// The registered claim set. Subject and ID are shadowed by the fields of
// StandardClaims that carry the JSON names "sub" and "jti", so these two
// never appear on the wire; ID still holds the token id after issue.
struct RegisteredClaims {
  std::string Issuer;                   // "iss"
  std::string Subject;                  // shadowed, never encoded
  std::vector<std::string> Audience;    // "aud": one text or a list of texts
  std::optional<base::Time> ExpiresAt;  // "exp"
  std::optional<base::Time> NotBefore;  // "nbf"
  std::optional<base::Time> IssuedAt;   // "iat"
  std::string ID;                       // shadowed, never encoded
};

struct StandardClaims : RegisteredClaims {
  std::string Subject;                                 // "sub"
  ::quillmesh::jwt::TokenType TokenType;               // "type"
  std::string SessionID;                               // "sid"
  std::string TokenID;                                 // "jti"
};

}  // namespace quillmesh::jwt
