/*
 * Encodes the hub's JSON messages into shared immutable strings, so a broadcast queues pointers to
 * one text instead of a copy per member.
 */
#include "signalling/presence.hpp"

#include <memory>

#include "json/writer.hpp"

namespace quillmesh::signalling {

Message presenceMessage(Presence kind, const std::string& roomID, const std::string& userID,
                        const std::string& username, const std::vector<ParticipantBrief>& participants) {
  std::string out;
  // An estimate to spare regrowth, not a limit: ids and name of 50 bytes together with two
  // participants reserve 160 + 50 + 160 = 370 bytes, and longer text just makes the string grow.
  out.reserve(160 + roomID.size() + userID.size() + username.size() + participants.size() * 80);
  json::Writer w(out);
  w.beginObject();
  w.key("type").string(kind == Presence::Join ? "join" : "leave");
  w.key("room_id").string(roomID);
  w.key("user_id").string(userID);
  w.key("data").beginObject().key("username").string(username).key("participants").beginArray();
  for (const auto& p : participants) {
    w.beginObject().key("user_id").string(p.UserID).key("username").string(p.Username).endObject();
  }
  w.endArray().endObject();
  w.endObject();
  return std::make_shared<const std::string>(std::move(out));
}

Message roomFullMessage() {
  // Built on the first call, which the language makes safe across threads; later calls only hand
  // out another reference to the same text.
  static const Message full = [] {
    std::string out;
    json::Writer(out)
        .beginObject()
        .key("type")
        .string("error")
        .key("data")
        .beginObject()
        .key("code")
        .string("ROOM_FULL")
        .key("message")
        .string("房间已满")
        .endObject()
        .endObject();
    return std::make_shared<const std::string>(std::move(out));
  }();
  return full;
}

}  // namespace quillmesh::signalling
