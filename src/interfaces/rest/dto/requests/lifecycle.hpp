#pragma once
// The bodies of the password change and the member removal, read by the
// rules of the sign-in body (see auth.hpp): the first JSON value is an object
// or null, keys match exactly or else without regard to case, the last
// occurrence wins, null leaves a field empty. Empty on an undecodable body.
#include <optional>
#include <string>
#include <string_view>

namespace quillmesh::interfaces::rest::dto::requests {

struct PasswordChangeBody {
  std::string CurrentPassword;  // "current_password"
  std::string NewPassword;      // "new_password"
};
std::optional<PasswordChangeBody> DecodePasswordChange(std::string_view body);

struct RemoveMemberBody {
  std::string UserID;  // "user_id"
};
std::optional<RemoveMemberBody> DecodeRemoveMember(std::string_view body);

}  // namespace quillmesh::interfaces::rest::dto::requests
