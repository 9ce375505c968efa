#pragma once
// The join and leave announcements, encoded once for every member of a room.
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/rest/controllers/ws/client.hpp"
#include "interfaces/rest/dto/responses/signalling.hpp"

namespace quillmesh::interfaces::rest::controllers::ws {

enum class Presence { Join, Leave };

// The broadcast of userID (named username) joining or leaving roomID, with
// the participants as they stand after the change.
Message presenceMessage(Presence kind, const std::string& roomID, const std::string& userID,
                        const std::string& username, std::vector<dto::responses::ParticipantBrief> participants);

}  // namespace quillmesh::interfaces::rest::controllers::ws
