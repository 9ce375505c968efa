#pragma once
// The room payloads of the REST answers, written as JSON text ready to be
// placed under "data".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "domain/entities/room.hpp"

namespace quillmesh::interfaces::rest::dto::responses {

struct Room {
  std::string ID;
  std::string CreatorID;
  std::string Status;
  std::optional<base::Time> CreatedAt;
  std::optional<base::Time> ClosedAt;
};

struct PageMeta {
  int64_t Page = 0, Limit = 0, Total = 0, TotalPages = 0;
};

// Takes the entity's strings: pass it moved when it is not needed after.
Room NewRoomFromEntity(domain::entities::Room room);

// {"room":R}
std::string CreateRoomData(const Room& room);
// {"valid":true,"room":R} or {"valid":false}
std::string ValidateRoomData(bool valid, const std::optional<Room>& room);
// {"rooms":[R,...],"pagination":{...}}
std::string RoomsListData(const std::vector<Room>& rooms, const PageMeta& meta);

}  // namespace quillmesh::interfaces::rest::dto::responses
