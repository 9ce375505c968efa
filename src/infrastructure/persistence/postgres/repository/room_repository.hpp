/*
 * Declares the PostgreSQL implementation of the room repository interface and the factory that
 * hands it out as that interface.
 */
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "domain/repositories/room_repository.hpp"
#include "infrastructure/persistence/postgres/db.hpp"

namespace quillmesh::infrastructure::persistence::postgres::repository {

class RoomRepository final : public domain::repositories::RoomRepository {
 public:
  explicit RoomRepository(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Writes the defaults and the shortened instants back into *room; a null room gives an error.
  base::Status Create(domain::entities::Room* room) override;
  base::Result<bool> Exists(std::string_view id) override;
  // An empty optional means no such room; an error means the read failed.
  base::Result<std::optional<domain::entities::Room>> GetByID(std::string_view id) override;
  // page <= 0 reads page 1; limit <= 0 means 10, above 100 means 100.
  base::Result<domain::repositories::RoomPage> ListByCreator(std::string_view creatorID,
                                                             int64_t page,
                                                             int64_t limit) override;

 private:
  // Shared ownership keeps the pool alive for as long as the repository exists.
  std::shared_ptr<DB> db_;
};

std::unique_ptr<domain::repositories::RoomRepository> NewRoomRepository(std::shared_ptr<DB> db);

}  // namespace quillmesh::infrastructure::persistence::postgres::repository
