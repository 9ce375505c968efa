/*
 * A plain value record for a user account, paired with its table name; the update time may be
 * absent.
 */
#pragma once
#include <optional>
#include <string>

#include "base/time.hpp"

namespace quillmesh::domain::entities {

struct User {
  std::string ID;
  std::string Username;
  std::string PasswordHash;
  base::Time CreatedAt;
  std::optional<base::Time> UpdatedAt;

  static constexpr const char* TableName() { return "users"; }
};

}  // namespace quillmesh::domain::entities
