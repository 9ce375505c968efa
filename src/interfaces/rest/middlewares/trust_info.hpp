#pragma once
#include "http/context.hpp"

namespace quillmesh::jwt {
class TokenManager;
}

namespace quillmesh::interfaces::rest::middlewares {

// Finds a bearer token ("Authorization: Bearer ...", else the query
// parameter "access_token", else "token"), and when it validates stores its
// subject as "user_id" (std::string) and its claims as "token_claims"
// (std::shared_ptr<const jwt::StandardClaims>). Never answers; always continues the
// chain. The token manager must outlive the handler.
http::Handler GetTrustInfo(jwt::TokenManager& tokenManager);

}  // namespace quillmesh::interfaces::rest::middlewares
