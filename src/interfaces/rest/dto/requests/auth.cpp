#include "interfaces/rest/dto/requests/auth.hpp"

#include "json/value.hpp"

namespace quillmesh::interfaces::rest::dto::requests {

std::optional<usecase::user::RegisterParams> DecodeCredentials(std::string_view body) {
  auto doc = json::parseFirst(body);
  if (!doc) return std::nullopt;
  usecase::user::RegisterParams params;
  if (doc->isNull()) return params;
  if (!doc->isObject()) return std::nullopt;
  for (const auto& [name, value] : doc->members) {
    switch (json::matchField(name, {"username", "password"})) {
      case 0:
        if (!json::decodeString(value, params.Username)) return std::nullopt;
        break;
      case 1:
        if (!json::decodeString(value, params.Password)) return std::nullopt;
        break;
      default:
        break;
    }
  }
  return params;
}

}  // namespace quillmesh::interfaces::rest::dto::requests
