/*
 * Stores users and finds them by id or by username. Create completes the timestamps in the
 * caller's object, inserts it, and gives a taken username an error code of its own. Both lookups
 * only choose a statement and leave the rest to getOne, which reports a missing user as an empty
 * optional and a failed read as an error.
 */
#include "infrastructure/persistence/postgres/repository/user_repository.hpp"

#include <string>

#include "infrastructure/persistence/postgres/repository/row_mapping.hpp"

namespace quillmesh::infrastructure::persistence::postgres::repository {

using domain::entities::User;

namespace {

// The use cases recognise a name taken by an overlapping registration by the
// embedded engine's extended result code for a unique constraint; a refusal
// by the same index here carries the same code, so they need not know which
// engine stores the users.
constexpr int kUniqueNameCode = 2067;
// The SQLSTATE PostgreSQL reports for any unique violation, primary keys included.
constexpr const char* kUniqueViolation = "23505";
// Must match the index name in the schema, or a taken username loses its special code.
constexpr const char* kUniqueNameIndex = "ux_users_username";

}  // namespace

base::Status UserRepository::Create(User* user) {
  if (user == nullptr) return base::fail("user 不能为空");
  if (user->CreatedAt.isZero()) user->CreatedAt = base::Time::nowUTC();
  if (!user->UpdatedAt) user->UpdatedAt = base::Time::nowLocal();
  user->CreatedAt = ToStoredPrecision(user->CreatedAt);
  user->UpdatedAt = ToStoredPrecision(*user->UpdatedAt);
  Failure failure;
  auto st = db_->Write(
      "INSERT INTO users (id, username, password_hash, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5)",
      {std::string_view(user->ID), std::string_view(user->Username),
       std::string_view(user->PasswordHash), user->CreatedAt, TimeArg(user->UpdatedAt)},
      &failure);
  // Both parts are needed: a duplicate id also gives 23505, but names the primary key's
  // constraint, and so is passed on as an ordinary failure.
  if (!st && failure.sqlstate == kUniqueViolation && failure.constraint == kUniqueNameIndex)
    return base::fail(st.error().message, kUniqueNameCode);
  return st;
}

// The statement must take one parameter and select kUserColumns in order, since LoadUser reads by
// position.
base::Result<std::optional<User>> UserRepository::getOne(std::string_view sql,
                                                         std::string_view arg) {
  if (!Storable(arg)) return std::optional<User>{};
  auto rows = db_->Read(sql, {arg});
  if (!rows) return std::unexpected(rows.error());
  if (rows->count() == 0) return std::optional<User>{};
  return std::optional<User>(LoadUser(*rows, 0));
}

base::Result<std::optional<User>> UserRepository::GetByID(std::string_view id) {
  // Built once, on the first call, and shared by all later ones.
  static const std::string sql =
      std::string("SELECT ") + kUserColumns + " FROM users WHERE id = $1 LIMIT 1";
  return getOne(sql, id);
}

base::Result<std::optional<User>> UserRepository::GetByUsername(std::string_view username) {
  static const std::string sql =
      std::string("SELECT ") + kUserColumns + " FROM users WHERE username = $1 LIMIT 1";
  return getOne(sql, username);
}

std::unique_ptr<domain::repositories::UserRepository> NewUserRepository(std::shared_ptr<DB> db) {
  return std::make_unique<UserRepository>(std::move(db));
}

}  // namespace quillmesh::infrastructure::persistence::postgres::repository
