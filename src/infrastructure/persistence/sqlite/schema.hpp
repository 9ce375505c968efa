#pragma once
// Brings the schema of the database file into place at start-up: creates
// what is missing, adds missing columns, and rebuilds a table whose stored
// form lacks the status check or declares a column differently, keeping rows.
#include <string_view>

#include "base/error.hpp"
#include "infrastructure/persistence/sqlite/db.hpp"

namespace quillmesh::infrastructure::persistence::sqlite {

base::Status InitSchema(DB* db);

// The statements a fresh file receives, in the order they run.
extern const std::string_view kCreateUsersTable;
extern const std::string_view kCreateRoomsTable;
extern const std::string_view kCreateRoomsTrigger;
// The life-cycle tables and their indexes, each made when missing, after
// the trigger.
struct LifecycleObject {
  std::string_view name;
  std::string_view sql;
};
extern const LifecycleObject kLifecycleSchema[8];

}  // namespace quillmesh::infrastructure::persistence::sqlite
