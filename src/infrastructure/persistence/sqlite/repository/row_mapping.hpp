#pragma once
// Turning rows of "SELECT *" into entities. Columns are matched by name, so a
// table whose columns were added later (and so sit in another order) loads
// the same way.
#include "base/error.hpp"
#include "domain/entities/room.hpp"
#include "domain/entities/user.hpp"
#include "infrastructure/persistence/sqlite/db.hpp"

namespace quillmesh::infrastructure::persistence::sqlite::repository {

base::Result<domain::entities::User> LoadUser(const Row& row);
base::Result<domain::entities::Room> LoadRoom(const Row& row);

}  // namespace quillmesh::infrastructure::persistence::sqlite::repository
