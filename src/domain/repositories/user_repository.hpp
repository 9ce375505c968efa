#pragma once
// Repository operations block on the database; callers run them on the
// blocking pool. A lookup that finds nothing is an empty optional, not an error.
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "domain/entities/user.hpp"

namespace quillmesh::domain::repositories {

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // Fills CreatedAt (when zero) and UpdatedAt (when absent) on the caller's record.
  virtual base::Status Create(entities::User* user) = 0;
  virtual base::Result<std::optional<entities::User>> GetByID(std::string_view id) = 0;
  virtual base::Result<std::optional<entities::User>> GetByUsername(std::string_view username) = 0;
};

}  // namespace quillmesh::domain::repositories
