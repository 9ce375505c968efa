/*
 * Builds the JSON envelopes for success and failure and sends them through the request context.
 * The refusal helpers differ only in status and share one body builder, while MapError uses a
 * second builder with another key order. Bodies are complete strings before writeJSON gets them.
 */
#include "interfaces/rest/dto/responses/envelope.hpp"

#include "json/writer.hpp"

namespace quillmesh::interfaces::rest::dto::responses {

namespace {

void errorAnswer(http::Context& c, int status, std::string_view code, std::string_view message) {
  c.writeJSON(status, errorBody(code, message));
}

}  // namespace

// The code appears twice, at the top level and inside "error", so a client can read it from either
// place.
std::string errorBody(std::string_view code, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("success").boolean(false).key("code").string(code);
  w.key("error").beginObject().key("code").string(code).key("message").string(message).endObject();
  w.endObject();
  return out;
}

// Same content as errorBody, but with the top-level keys in alphabetical order: code, error,
// success.
std::string mapErrorBody(std::string_view code, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("code").string(code);
  w.key("error").beginObject().key("code").string(code).key("message").string(message).endObject();
  w.key("success").boolean(false).endObject();
  return out;
}

void Success(http::Context& c, std::string_view dataJSON) {
  std::string out;
  // The fixed text around the data comes to 39 bytes, so 48 spare bytes let the body be built
  // without a second allocation.
  out.reserve(dataJSON.size() + 48);
  json::Writer w(out);
  w.beginObject().key("success").boolean(true).key("code").string("20000");
  // raw puts the text in as it stands, so dataJSON has to be one complete JSON value already; a
  // plain string would break the body.
  if (!dataJSON.empty()) w.key("data").raw(dataJSON);
  w.endObject();
  c.writeJSON(200, std::move(out));
}

void BadRequest(http::Context& c, std::string_view code, std::string_view message) {
  errorAnswer(c, 400, code, message);
}
void Unauthorized(http::Context& c, std::string_view code, std::string_view message) {
  errorAnswer(c, 401, code, message);
}
void Forbidden(http::Context& c, std::string_view code, std::string_view message) {
  errorAnswer(c, 403, code, message);
}
void NotFound(http::Context& c, std::string_view code, std::string_view message) {
  errorAnswer(c, 404, code, message);
}
void InternalServerError(http::Context& c, std::string_view code, std::string_view message) {
  errorAnswer(c, 500, code, message);
}

void TooManyAttempts(http::Context& c, std::chrono::seconds retryAfter) {
  // The header is set before errorAnswer hands over the body; 90 seconds is sent as "90".
  c.setHeader("Retry-After", std::to_string(retryAfter.count()));
  errorAnswer(c, 429, kTooManyAttempts, "too many attempts, try again later");
}

void ServiceUnavailable(http::Context& c, std::string_view code, std::string_view message) {
  errorAnswer(c, 503, code, message);
}

void MapError(http::Context& c, int status, std::string_view code, std::string_view message) {
  c.writeJSON(status, mapErrorBody(code, message));
}

}  // namespace quillmesh::interfaces::rest::dto::responses
