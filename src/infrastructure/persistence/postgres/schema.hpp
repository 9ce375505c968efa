#pragma once
#include "base/error.hpp"
#include "infrastructure/persistence/postgres/db.hpp"

namespace quillmesh::infrastructure::persistence::postgres {

// Creates the two tables, their indexes, the creator check and the updated_at
// triggers when missing, all in one transaction, in SQL that PostgreSQL 13
// runs. When every object is already there it runs no DDL, so a role that may
// only read and write the tables passes. Several instances may run it at once
// against one database: an advisory lock held until the commit makes them
// take turns, and every statement leaves an existing object alone.
base::Status InitSchema(DB* db);

}  // namespace quillmesh::infrastructure::persistence::postgres
