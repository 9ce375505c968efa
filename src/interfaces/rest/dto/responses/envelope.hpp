#pragma once
// The response envelope of every REST answer, and the map-built form of the
// same shape used for refusals before a WebSocket upgrade.
#include <chrono>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace quillmesh::interfaces::rest::dto::responses {

// {"success":true,"code":"20000","data":<dataJSON>}; dataJSON empty leaves "data" out.
void Success(http::Context& c, std::string_view dataJSON);
void BadRequest(http::Context& c, std::string_view code, std::string_view message);
void Unauthorized(http::Context& c, std::string_view code, std::string_view message);
void Forbidden(http::Context& c, std::string_view code, std::string_view message);
void NotFound(http::Context& c, std::string_view code, std::string_view message);
void InternalServerError(http::Context& c, std::string_view code, std::string_view message);
void ServiceUnavailable(http::Context& c, std::string_view code, std::string_view message);

// 429 TOO_MANY_ATTEMPTS with a Retry-After of the given whole seconds: a
// client address or user went past one of its limits.
inline constexpr std::string_view kTooManyAttempts = "TOO_MANY_ATTEMPTS";
void TooManyAttempts(http::Context& c, std::chrono::seconds retryAfter);

// {"code":C,"error":{"code":C,"message":M},"success":false} with the given status.
void MapError(http::Context& c, int status, std::string_view code, std::string_view message);

std::string errorBody(std::string_view code, std::string_view message);
std::string mapErrorBody(std::string_view code, std::string_view message);

}  // namespace quillmesh::interfaces::rest::dto::responses
