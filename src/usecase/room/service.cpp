/*
 * Implements the room operations on top of the room repository, passing its errors on unchanged.
 * Creation fills in the record before storing it, and listing normalises the paging values before
 * querying.
 */
#include "usecase/room/service.hpp"

#include "base/uuid.hpp"

namespace quillmesh::usecase::room {

base::Result<CreateResult> Service::Create(const CreateParams& params) {
  domain::entities::Room room;
  room.ID = base::newUUIDv4();  // throws when the random source fails
  room.CreatorID = params.CreatorID;
  room.Status = domain::entities::RoomStatusActive;
  room.CreatedAt = base::Time::nowUTC();
  if (auto st = rooms_.Create(&room); !st) return std::unexpected(st.error());
  return CreateResult{std::move(room)};
}

base::Result<ValidateResult> Service::Validate(const ValidateParams& params) {
  auto found = rooms_.GetByID(params.RoomID);
  if (!found) return std::unexpected(found.error());
  ValidateResult result;
  // A room that does not exist is a successful answer with Valid false; only a failed lookup is an
  // error.
  result.Valid = found->has_value();
  result.Room = std::move(*found);
  return result;
}

base::Result<ListMyResult> Service::ListMy(const ListMyParams& params) {
  int64_t page = params.Page <= 0 ? 1 : params.Page;
  // Limits of 0, 50 and 500 become 10, 50 and 100.
  int64_t limit = params.Limit <= 0 ? 10 : (params.Limit > 100 ? 100 : params.Limit);
  auto listed = rooms_.ListByCreator(params.CreatorID, page, limit);
  if (!listed) return std::unexpected(listed.error());
  ListMyResult result;
  result.Rooms = std::move(listed->rooms);
  // Reports the values actually used, not those requested.
  result.Pagination.Page = page;
  result.Pagination.Limit = limit;
  // A total of 21 with limit 10 gives 2 + 1 = 3 pages.
  result.Pagination.Total = listed->total;
  // Rounded up without overflowing near the top of the range.
  result.Pagination.TotalPages = listed->total / limit + (listed->total % limit != 0 ? 1 : 0);
  return result;
}

}  // namespace quillmesh::usecase::room
