#pragma once
// Turning rows into entities. Statements name their columns in the order of
// the column lists below, so rows are read by position.
#include "domain/entities/room.hpp"
#include "domain/entities/user.hpp"
#include "infrastructure/persistence/postgres/db.hpp"

namespace quillmesh::infrastructure::persistence::postgres::repository {

inline constexpr const char* kUserColumns = "id, username, password_hash, created_at, updated_at";
inline constexpr const char* kRoomColumns =
    "id, creator_id, status, created_at, closed_at, updated_at";

domain::entities::User LoadUser(const Rows& rows, int row);
domain::entities::Room LoadRoom(const Rows& rows, int row);

// Cuts an instant to whole microseconds, the precision of timestamptz.
base::Time ToStoredPrecision(base::Time t);

}  // namespace quillmesh::infrastructure::persistence::postgres::repository
