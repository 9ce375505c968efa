/*
 * Turns a sign-in body into a username and password: the object reader reports which listed key
 * matched, and that index picks the string to fill.
 */
#include "interfaces/rest/dto/requests/auth.hpp"

#include "json/reader.hpp"

namespace quillmesh::interfaces::rest::dto::requests {

std::optional<usecase::user::RegisterParams> DecodeCredentials(std::string_view body) {
  usecase::user::RegisterParams params;
  json::Reader r(body);
  const bool ok = json::decodeObject(r, {"username", "password"}, [&](int i) {
    return json::decodeString(r, i == 0 ? params.Username : params.Password);
  });
  if (!ok) return std::nullopt;
  return params;
}

}  // namespace quillmesh::interfaces::rest::dto::requests
