/*
 * Hands out the SQLite store for token and room life cycle behind its domain interface, sharing
 * ownership of db.
 */
#pragma once
#include <memory>

#include "domain/repositories/lifecycle_repository.hpp"
#include "infrastructure/persistence/sqlite/db.hpp"

namespace quillmesh::infrastructure::persistence::sqlite::repository {

std::unique_ptr<domain::repositories::LifecycleRepository> NewLifecycleRepository(std::shared_ptr<DB> db);

}  // namespace quillmesh::infrastructure::persistence::sqlite::repository
