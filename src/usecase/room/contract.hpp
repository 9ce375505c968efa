/*
 * Defines the abstract interface for creating, listing and checking rooms, with a parameter and a
 * result struct for each operation. Callers depend on Contract alone, and failures come back
 * through base::Result.
 */
#pragma once
// The room use case. Operations block on the database; handlers run them on
// the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "domain/entities/room.hpp"

namespace quillmesh::usecase::room {

struct CreateParams {
  std::string CreatorID;
};
struct CreateResult {
  domain::entities::Room Room;
};
struct ValidateParams {
  std::string RoomID;
};
struct ValidateResult {
  bool Valid = false;
  // Service fills this only when Valid is true.
  std::optional<domain::entities::Room> Room;
};
struct ListMyParams {
  std::string CreatorID;
  // Service reads zero or less as unset, for Limit too, and substitutes its defaults.
  int64_t Page = 0;
  int64_t Limit = 0;
};
struct Pagination {
  int64_t Page = 0, Limit = 0, Total = 0, TotalPages = 0;
};
struct ListMyResult {
  std::vector<domain::entities::Room> Rooms;
  ::quillmesh::usecase::room::Pagination Pagination;
};

class Contract {
 public:
  virtual ~Contract() = default;
  virtual base::Result<CreateResult> Create(const CreateParams& params) = 0;
  virtual base::Result<ListMyResult> ListMy(const ListMyParams& params) = 0;
  virtual base::Result<ValidateResult> Validate(const ValidateParams& params) = 0;
};

}  // namespace quillmesh::usecase::room
