/*
 * Decodes the password-change and member-removal bodies into fresh records, returning nothing when
 * decoding fails, so a partly filled record never reaches the caller.
 */
#include "interfaces/rest/dto/requests/lifecycle.hpp"

#include "json/reader.hpp"

namespace quillmesh::interfaces::rest::dto::requests {

std::optional<PasswordChangeBody> DecodePasswordChange(std::string_view body) {
  PasswordChangeBody out;
  json::Reader r(body);
  // The callback's index is the key's place in this list, so reordering the names would swap the
  // two passwords.
  const bool ok = json::decodeObject(r, {"current_password", "new_password"}, [&](int i) {
    return json::decodeString(r, i == 0 ? out.CurrentPassword : out.NewPassword);
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<RemoveMemberBody> DecodeRemoveMember(std::string_view body) {
  RemoveMemberBody out;
  json::Reader r(body);
  const bool ok = json::decodeObject(r, {"user_id"}, [&](int) { return json::decodeString(r, out.UserID); });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace quillmesh::interfaces::rest::dto::requests
