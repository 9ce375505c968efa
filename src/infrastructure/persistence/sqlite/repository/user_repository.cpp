/*
 * Stores and looks up users through the shared database handle. Create inserts one row in a
 * transaction, while both lookups hand their SQL to getOne, which runs it and maps the row with
 * LoadUser. A user that is not there is an empty optional; an error means that the query or the
 * mapping failed.
 */
#include "infrastructure/persistence/sqlite/repository/user_repository.hpp"

#include "infrastructure/persistence/sqlite/repository/row_mapping.hpp"

namespace quillmesh::infrastructure::persistence::sqlite::repository {

using domain::entities::User;

base::Status UserRepository::Create(User* user) {
  if (user == nullptr) return base::fail("user 不能为空");
  // Missing times are filled in on the caller's object, whether or not the insert then succeeds.
  // No check for a taken username is made here; the unique index from schema.cpp refuses it.
  if (user->CreatedAt.isZero()) user->CreatedAt = base::Time::nowUTC();
  if (!user->UpdatedAt) user->UpdatedAt = base::Time::nowLocal();
  return db_->Transaction([&](Conn& c) {
    return c.Exec(
        "INSERT INTO `users` (`id`,`username`,`password_hash`,`created_at`,`updated_at`) "
        "VALUES (?,?,?,?,?)",
        {std::string_view(user->ID), std::string_view(user->Username),
         std::string_view(user->PasswordHash), user->CreatedAt, TimeArg(user->UpdatedAt)});
  });
}

base::Result<std::optional<User>> UserRepository::getOne(std::string_view sql,
                                                         std::string_view arg) {
  // The text in sql needs one placeholder, which arg fills. Were several rows returned, the last
  // would win, so both callers end theirs with LIMIT 1.
  std::optional<User> found;
  auto st = db_->Query(sql, {arg}, [&](const Row& row) -> base::Status {
    auto u = LoadUser(row);
    if (!u) return std::unexpected(u.error());
    found = std::move(*u);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return found;
}

base::Result<std::optional<User>> UserRepository::GetByID(std::string_view id) {
  return getOne("SELECT * FROM `users` WHERE id = ? ORDER BY `users`.`id` LIMIT 1", id);
}

base::Result<std::optional<User>> UserRepository::GetByUsername(std::string_view username) {
  return getOne("SELECT * FROM `users` WHERE username = ? ORDER BY `users`.`id` LIMIT 1",
                username);
}

std::unique_ptr<domain::repositories::UserRepository> NewUserRepository(std::shared_ptr<DB> db) {
  return std::make_unique<UserRepository>(std::move(db));
}

}  // namespace quillmesh::infrastructure::persistence::sqlite::repository
