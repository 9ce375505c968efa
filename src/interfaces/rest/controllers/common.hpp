#pragma once
// What the REST handlers share: the texts of the answers more than one of
// them gives, and the check of the request's user.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "http/context.hpp"
#include "jwt/claims.hpp"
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

// The claims of the token that authenticated the request, as the token check
// left them; null when there was none.
inline std::shared_ptr<const jwt::StandardClaims> tokenClaims(const http::Context& c) {
  const std::any* v = c.get("token_claims");
  if (!v) return nullptr;
  const auto* claims = std::any_cast<std::shared_ptr<const jwt::StandardClaims>>(v);
  return claims ? *claims : nullptr;
}

// Seconds a client is asked to wait when the password line is full; the
// line drains within a few seconds.
inline constexpr std::string_view kBusyRetryAfter = "2";

// One process-log line for an internal error: the operation and the cause,
// which is an engine or library message and never holds request data. The
// client's answer says no more than that something failed.
inline void logInternalError(std::string_view operation, const base::Error& cause) {
  base::logLine("internal error: " + std::string(operation) + ": " + cause.message);
}

inline void internalError(http::Context& c, std::string_view operation, const base::Error& cause) {
  logInternalError(operation, cause);
  dto::responses::InternalServerError(c, "INTERNAL_SERVER_ERROR", kInternalMessage);
}

// 503 for a request turned away because the work it needs is already queued
// as deep as it may be.
inline void serverBusy(http::Context& c) {
  c.setHeader("Retry-After", std::string(kBusyRetryAfter));
  dto::responses::ServiceUnavailable(c, "SERVER_BUSY", "Server is busy, please retry shortly");
}

}  // namespace quillmesh::interfaces::rest::controllers
