/*
 * Offers the PostgreSQL lifecycle repository through its domain interface alone; the returned
 * object shares ownership of the database handle.
 */
#pragma once
#include <memory>

#include "domain/repositories/lifecycle_repository.hpp"
#include "infrastructure/persistence/postgres/db.hpp"

namespace quillmesh::infrastructure::persistence::postgres::repository {

std::unique_ptr<domain::repositories::LifecycleRepository> NewLifecycleRepository(std::shared_ptr<DB> db);

}  // namespace quillmesh::infrastructure::persistence::postgres::repository
