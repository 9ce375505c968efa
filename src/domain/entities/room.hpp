/*
 * A room's record with its status values and table name; ClosedAt and UpdatedAt can be absent,
 * while a CreatedAt never assigned holds the zero instant.
 */
#pragma once
#include <optional>
#include <string>

#include "base/time.hpp"

namespace quillmesh::domain::entities {

using RoomStatus = std::string;
inline constexpr const char* RoomStatusActive = "active";
inline constexpr const char* RoomStatusClosed = "closed";

struct Room {
  std::string ID;
  std::string CreatorID;
  RoomStatus Status;
  base::Time CreatedAt;
  std::optional<base::Time> ClosedAt;
  std::optional<base::Time> UpdatedAt;

  static constexpr const char* TableName() { return "rooms"; }
};

}  // namespace quillmesh::domain::entities
