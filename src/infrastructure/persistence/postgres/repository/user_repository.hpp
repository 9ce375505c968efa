#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "domain/repositories/user_repository.hpp"
#include "infrastructure/persistence/postgres/db.hpp"

namespace quillmesh::infrastructure::persistence::postgres::repository {

class UserRepository final : public domain::repositories::UserRepository {
 public:
  explicit UserRepository(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Instants are kept to the microsecond, PostgreSQL's precision, so the
  // record the caller answers with equals what a later load returns.
  base::Status Create(domain::entities::User* user) override;
  base::Result<std::optional<domain::entities::User>> GetByID(std::string_view id) override;
  base::Result<std::optional<domain::entities::User>> GetByUsername(
      std::string_view username) override;

 private:
  base::Result<std::optional<domain::entities::User>> getOne(std::string_view sql,
                                                              std::string_view arg);
  std::shared_ptr<DB> db_;
};

std::unique_ptr<domain::repositories::UserRepository> NewUserRepository(std::shared_ptr<DB> db);

}  // namespace quillmesh::infrastructure::persistence::postgres::repository
