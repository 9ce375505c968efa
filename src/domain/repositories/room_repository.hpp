/*
 * Abstract storage interface for rooms and for one page of a creator's rooms. Failures come back
 * through base::Status or base::Result, so an empty optional from GetByID can mean that no such
 * room exists, apart from any error.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "domain/entities/room.hpp"

namespace quillmesh::domain::repositories {

struct RoomPage {
  std::vector<entities::Room> rooms;  // newest first
  int64_t total = 0;
};

class RoomRepository {
 public:
  virtual ~RoomRepository() = default;
  // Fills Status, CreatedAt and UpdatedAt defaults on the caller's record.
  virtual base::Status Create(entities::Room* room) = 0;
  virtual base::Result<bool> Exists(std::string_view id) = 0;
  virtual base::Result<std::optional<entities::Room>> GetByID(std::string_view id) = 0;
  virtual base::Result<RoomPage> ListByCreator(std::string_view creatorID, int64_t page, int64_t limit) = 0;
};

}  // namespace quillmesh::domain::repositories
