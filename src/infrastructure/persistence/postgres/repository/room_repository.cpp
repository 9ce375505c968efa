/*
 * Stores rooms as rows of the rooms table and reads them back through the shared pool. Create
 * settles the defaults and time precision in the caller's object before inserting it, while the
 * lookups turn rows into entities with LoadRoom. An id that PostgreSQL cannot hold is answered as
 * not found without a query, and a database failure comes back as an error, so callers can tell
 * the two apart.
 */
#include "infrastructure/persistence/postgres/repository/room_repository.hpp"

#include <string>

#include "infrastructure/persistence/postgres/repository/row_mapping.hpp"

namespace quillmesh::infrastructure::persistence::postgres::repository {

using domain::entities::Room;
using domain::repositories::RoomPage;

base::Status RoomRepository::Create(Room* room) {
  if (room == nullptr) return base::fail("room 不能为空");
  if (room->Status.empty()) room->Status = domain::entities::RoomStatusActive;
  if (room->CreatedAt.isZero()) room->CreatedAt = base::Time::nowUTC();
  if (!room->UpdatedAt) room->UpdatedAt = base::Time::nowLocal();
  // Cut before the insert, so the caller's object holds the same instants a later load returns.
  // The object keeps these changes even when the write fails.
  room->CreatedAt = ToStoredPrecision(room->CreatedAt);
  room->UpdatedAt = ToStoredPrecision(*room->UpdatedAt);
  if (room->ClosedAt) room->ClosedAt = ToStoredPrecision(*room->ClosedAt);
  return db_->Write(
      "INSERT INTO rooms (id, creator_id, status, created_at, closed_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      {std::string_view(room->ID), std::string_view(room->CreatorID),
       std::string_view(room->Status), room->CreatedAt, TimeArg(room->ClosedAt),
       TimeArg(room->UpdatedAt)});
}

base::Result<bool> RoomRepository::Exists(std::string_view id) {
  if (!Storable(id)) return false;
  auto rows = db_->Read("SELECT count(*) FROM rooms WHERE id = $1", {id});
  if (!rows) return std::unexpected(rows.error());
  return rows->count() > 0 && rows->int64(0, 0) > 0;
}

base::Result<std::optional<Room>> RoomRepository::GetByID(std::string_view id) {
  if (!Storable(id)) return std::optional<Room>{};
  static const std::string sql =
      std::string("SELECT ") + kRoomColumns + " FROM rooms WHERE id = $1 LIMIT 1";
  auto rows = db_->Read(sql, {id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->count() == 0) return std::optional<Room>{};
  return std::optional<Room>(LoadRoom(*rows, 0));
}

// The total and the rows come from two separate reads, so a room created in between can show in
// one and not the other.
base::Result<RoomPage> RoomRepository::ListByCreator(std::string_view creatorID, int64_t page,
                                                     int64_t limit) {
  RoomPage result;
  if (!Storable(creatorID)) return result;
  auto counted = db_->Read("SELECT count(*) FROM rooms WHERE creator_id = $1", {creatorID});
  if (!counted) return std::unexpected(counted.error());
  result.total = counted->count() > 0 ? counted->int64(0, 0) : 0;

  // Limits are settled before the offset is derived from them: page 3 with limit 500 becomes limit
  // 100, offset 200.
  if (page <= 0) page = 1;
  if (limit <= 0) limit = 10;
  if (limit > 100) limit = 100;
  int64_t offset = 0;
  // A page this far out lies beyond every row that can exist.
  if (__builtin_mul_overflow(page - 1, limit, &offset)) return result;

  // Limit and offset are parameters, so the text stays the same for every page and a connection
  // can reuse its prepared statement.
  static const std::string sql = std::string("SELECT ") + kRoomColumns +
                                 " FROM rooms WHERE creator_id = $1 ORDER BY created_at DESC "
                                 "LIMIT $2 OFFSET $3";
  auto rows = db_->Read(sql, {creatorID, limit, offset});
  if (!rows) return std::unexpected(rows.error());
  for (int i = 0; i < rows->count(); ++i) result.rooms.push_back(LoadRoom(*rows, i));
  return result;
}

std::unique_ptr<domain::repositories::RoomRepository> NewRoomRepository(std::shared_ptr<DB> db) {
  return std::make_unique<RoomRepository>(std::move(db));
}

}  // namespace quillmesh::infrastructure::persistence::postgres::repository
