#pragma once
#include <optional>
#include <string_view>

#include "usecase/user/contract.hpp"

namespace quillmesh::interfaces::rest::dto::requests {

// Reads the register / sign-in body: the first JSON value must be an object
// (or null); "username" and "password" match exactly or else without regard
// to case, the last occurrence wins and null leaves a field empty. Anything
// after the first value is ignored. Empty on an undecodable body. That first
// value is read in one pass, its syntax checked in full; only the two fields
// are kept.
std::optional<usecase::user::RegisterParams> DecodeCredentials(std::string_view body);

}  // namespace quillmesh::interfaces::rest::dto::requests
