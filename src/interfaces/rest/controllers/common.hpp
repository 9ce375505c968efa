#pragma once
// What the REST handlers share: the texts of the answers more than one of
// them gives, and the check of the request's user.
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "http/context.hpp"
#include "interfaces/rest/dto/responses/envelope.hpp"

namespace quillmesh::interfaces::rest::controllers {

inline constexpr std::string_view kInternalMessage = "服务器内部错误，请稍后重试";
inline constexpr std::string_view kBadTokenMessage = "Token 无效或已过期";

// The request's user id when there is one that reads as a UUID; otherwise
// the 401 answer is written and nothing is returned.
inline std::optional<std::string> authenticatedUser(http::Context& c) {
  std::string userID = c.getString("user_id");
  if (userID.empty() || !base::isLenientUUID(userID)) {
    dto::responses::Unauthorized(c, "UNAUTHORIZED", kBadTokenMessage);
    return std::nullopt;
  }
  return userID;
}

inline void internalError(http::Context& c) {
  dto::responses::InternalServerError(c, "INTERNAL_SERVER_ERROR", kInternalMessage);
}

}  // namespace quillmesh::interfaces::rest::controllers
