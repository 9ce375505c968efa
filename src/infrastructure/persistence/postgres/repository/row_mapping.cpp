/*
 * Builds user and room entities from result rows by column position, and shortens instants to what
 * the database keeps.
 */
#include "infrastructure/persistence/postgres/repository/row_mapping.hpp"

namespace quillmesh::infrastructure::persistence::postgres::repository {

domain::entities::User LoadUser(const Rows& rows, int row) {
  domain::entities::User u;
  u.ID = rows.text(row, 0);
  u.Username = rows.text(row, 1);
  u.PasswordHash = rows.text(row, 2);
  u.CreatedAt = rows.time(row, 3).value_or(base::Time{});
  u.UpdatedAt = rows.time(row, 4);
  return u;
}

// The indexes follow kRoomColumns, so a change to that list must be made here too. closed_at and
// updated_at stay empty when NULL.
domain::entities::Room LoadRoom(const Rows& rows, int row) {
  domain::entities::Room r;
  r.ID = rows.text(row, 0);
  r.CreatorID = rows.text(row, 1);
  r.Status = rows.text(row, 2);
  r.CreatedAt = rows.time(row, 3).value_or(base::Time{});
  r.ClosedAt = rows.time(row, 4);
  r.UpdatedAt = rows.time(row, 5);
  return r;
}

base::Time ToStoredPrecision(base::Time t) {
  // Drops the rest below a microsecond without rounding: 1234567 becomes 1234000.
  t.nanos -= t.nanos % 1000;
  return t;
}

}  // namespace quillmesh::infrastructure::persistence::postgres::repository
