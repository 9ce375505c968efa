/*
 * Stores and reads rooms through the shared database handle. Inserts run inside a transaction,
 * while reads are plain queries whose row callbacks build Room objects with LoadRoom. The
 * callbacks write into locals of the calling method, which works because Query blocks until it is
 * done. A room that is not there is an empty optional, not an error.
 */
#include "infrastructure/persistence/sqlite/repository/room_repository.hpp"

#include <string>

#include "infrastructure/persistence/sqlite/repository/row_mapping.hpp"

namespace quillmesh::infrastructure::persistence::sqlite::repository {

using domain::entities::Room;
using domain::repositories::RoomPage;

base::Status RoomRepository::Create(Room* room) {
  if (room == nullptr) return base::fail("room 不能为空");
  // Defaults are written into the caller's object before the insert, so they stay there even if
  // the insert fails. ClosedAt gets no default and is stored as NULL when unset.
  if (room->Status.empty()) room->Status = domain::entities::RoomStatusActive;
  if (room->CreatedAt.isZero()) room->CreatedAt = base::Time::nowUTC();
  if (!room->UpdatedAt) room->UpdatedAt = base::Time::nowLocal();
  return db_->Transaction([&](Conn& c) {
    return c.Exec(
        "INSERT INTO `rooms` (`id`,`creator_id`,`status`,`created_at`,`closed_at`,`updated_at`) "
        "VALUES (?,?,?,?,?,?)",
        {std::string_view(room->ID), std::string_view(room->CreatorID),
         std::string_view(room->Status), room->CreatedAt, TimeArg(room->ClosedAt),
         TimeArg(room->UpdatedAt)});
  });
}

// count(*) yields one row even when nothing matches, so an unknown id gives 0 and therefore false.
base::Result<bool> RoomRepository::Exists(std::string_view id) {
  int64_t n = 0;
  auto st = db_->Query("SELECT count(*) FROM `rooms` WHERE id = ?", {id},
                       [&](const Row& row) -> base::Status {
                         n = row.int64(0);
                         return {};
                       });
  if (!st) return std::unexpected(st.error());
  return n > 0;
}

base::Result<std::optional<Room>> RoomRepository::GetByID(std::string_view id) {
  std::optional<Room> found;
  auto st = db_->Query("SELECT * FROM `rooms` WHERE id = ? ORDER BY `rooms`.`id` LIMIT 1", {id},
                       [&](const Row& row) -> base::Status {
                         auto r = LoadRoom(row);
                         if (!r) return std::unexpected(r.error());
                         found = std::move(*r);
                         return {};
                       });
  if (!st) return std::unexpected(st.error());
  return found;
}

base::Result<RoomPage> RoomRepository::ListByCreator(std::string_view creatorID, int64_t page,
                                                     int64_t limit) {
  RoomPage result;
  // The total covers all rooms of the creator, not just one page. It is filled first so that the
  // early return for a far-out page still reports it.
  auto st = db_->Query("SELECT count(*) FROM `rooms` WHERE creator_id = ?", {creatorID},
                       [&](const Row& row) -> base::Status {
                         result.total = row.int64(0);
                         return {};
                       });
  if (!st) return std::unexpected(st.error());

  // Pages count from 1. Page 3 with limit 20 skips (3 - 1) * 20 = 40 rows; a limit of 0 becomes 10
  // and one of 500 becomes 100.
  if (page <= 0) page = 1;
  if (limit <= 0) limit = 10;
  if (limit > 100) limit = 100;
  int64_t offset = 0;
  // A page this far out lies beyond every row that can exist.
  if (__builtin_mul_overflow(page - 1, limit, &offset)) return result;

  // LIMIT and OFFSET go into the text itself; the statement cache keeps the
  // few page shapes that clients actually ask for.
  std::string sql = "SELECT * FROM `rooms` WHERE creator_id = ? ORDER BY created_at DESC LIMIT " +
                    std::to_string(limit);
  // The first page leaves OFFSET out. Only integers are built into the text; creatorID stays a
  // bound parameter.
  if (offset != 0) sql += " OFFSET " + std::to_string(offset);

  st = db_->Query(sql, {creatorID}, [&](const Row& row) -> base::Status {
    auto r = LoadRoom(row);
    if (!r) return std::unexpected(r.error());
    result.rooms.push_back(std::move(*r));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

std::unique_ptr<domain::repositories::RoomRepository> NewRoomRepository(std::shared_ptr<DB> db) {
  return std::make_unique<RoomRepository>(std::move(db));
}

}  // namespace quillmesh::infrastructure::persistence::sqlite::repository
