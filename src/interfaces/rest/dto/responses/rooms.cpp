/*
 * Writes room payloads as JSON text for the success envelope. Entities are first converted to the
 * response Room, and the payload builders then share writeRoom, so a room looks the same in each
 * of them.
 */
#include "interfaces/rest/dto/responses/rooms.hpp"

#include "json/writer.hpp"

namespace quillmesh::interfaces::rest::dto::responses {

namespace {

void writeRoom(json::Writer& w, const Room& r) {
  w.beginObject().key("id").string(r.ID).key("creator_id").string(r.CreatorID).key("status").string(r.Status);
  // A time that is not set leaves its key out instead of writing null, so a room without a closing
  // time has no "closed_at".
  if (r.CreatedAt) w.key("created_at").time(*r.CreatedAt);
  if (r.ClosedAt) w.key("closed_at").time(*r.ClosedAt);
  w.endObject();
}

}  // namespace

Room NewRoomFromEntity(domain::entities::Room room) {
  return Room{std::move(room.ID), std::move(room.CreatorID), std::move(room.Status), room.CreatedAt, room.ClosedAt};
}

std::string CreateRoomData(const Room& room) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("room");
  writeRoom(w, room);
  w.endObject();
  return out;
}

std::string ValidateRoomData(bool valid, const std::optional<Room>& room) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("valid").boolean(valid);
  // valid and room are written independently; the caller keeps them consistent.
  if (room) {
    w.key("room");
    writeRoom(w, *room);
  }
  w.endObject();
  return out;
}

std::string RoomsListData(const std::vector<Room>& rooms, const PageMeta& meta) {
  std::string out;
  // Only a size estimate: 20 rooms reserve 128 + 3840 = 3968 bytes, and longer text simply makes
  // the string grow.
  out.reserve(128 + rooms.size() * 192);  // a room takes about 170 bytes
  json::Writer w(out);
  w.beginObject().key("rooms").beginArray();
  for (const auto& r : rooms) writeRoom(w, r);
  w.endArray().key("pagination").beginObject();
  w.key("page").int64(meta.Page).key("limit").int64(meta.Limit);
  w.key("total").int64(meta.Total).key("total_pages").int64(meta.TotalPages);
  w.endObject().endObject();
  return out;
}

}  // namespace quillmesh::interfaces::rest::dto::responses
