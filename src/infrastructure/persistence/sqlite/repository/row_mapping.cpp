/*
 * Builds User and Room entities from the current row of a query. Each loader walks the columns
 * once, compares names without regard to case and fills the matching field, with times going
 * through the two helpers. A column that matches no field is passed over, and a field without a
 * column keeps its default value.
 */
#include "infrastructure/persistence/sqlite/repository/row_mapping.hpp"

#include "base/strings.hpp"

namespace quillmesh::infrastructure::persistence::sqlite::repository {
namespace {

// NULL in a required column loads as the zero value rather than failing: it
// can only come from a table made by hand, and nothing is lost by reading it.
base::Status readTime(const Row& row, int i, base::Time& out) {
  auto t = row.time(i);
  // On a failed read out is left untouched.
  if (!t) return std::unexpected(t.error());
  out = t->value_or(base::Time{});
  return {};
}

// Unlike readTime, this keeps NULL visible as nullopt, so a room that was never closed differs
// from one with a zero time.
base::Status readOptionalTime(const Row& row, int i, std::optional<base::Time>& out) {
  auto t = row.time(i);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

}  // namespace

base::Result<domain::entities::User> LoadUser(const Row& row) {
  domain::entities::User u;
  const int n = row.columnCount();
  for (int i = 0; i < n; ++i) {
    std::string_view name = row.name(i);
    // Starts as success, and only the time columns can change it, so text columns pass the check
    // at the end of the loop.
    base::Status st;
    if (base::iequals(name, "id")) {
      u.ID = row.text(i);
    } else if (base::iequals(name, "username")) {
      u.Username = row.text(i);
    } else if (base::iequals(name, "password_hash")) {
      u.PasswordHash = row.text(i);
    } else if (base::iequals(name, "created_at")) {
      st = readTime(row, i, u.CreatedAt);
    } else if (base::iequals(name, "updated_at")) {
      st = readOptionalTime(row, i, u.UpdatedAt);
    }
    if (!st) return base::fail("load users row: " + st.error().message);
  }
  return u;
}

base::Result<domain::entities::Room> LoadRoom(const Row& row) {
  domain::entities::Room r;
  const int n = row.columnCount();
  for (int i = 0; i < n; ++i) {
    std::string_view name = row.name(i);
    base::Status st;
    if (base::iequals(name, "id")) {
      r.ID = row.text(i);
    } else if (base::iequals(name, "creator_id")) {
      r.CreatorID = row.text(i);
    } else if (base::iequals(name, "status")) {
      r.Status = row.text(i);
    } else if (base::iequals(name, "created_at")) {
      st = readTime(row, i, r.CreatedAt);
    } else if (base::iequals(name, "closed_at")) {
      st = readOptionalTime(row, i, r.ClosedAt);
    } else if (base::iequals(name, "updated_at")) {
      st = readOptionalTime(row, i, r.UpdatedAt);
    }
    // The first bad time ends the load and the partly filled entity is dropped. The prefix tells
    // which table the message is about.
    if (!st) return base::fail("load rooms row: " + st.error().message);
  }
  return r;
}

}  // namespace quillmesh::infrastructure::persistence::sqlite::repository
