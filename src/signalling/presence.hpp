#pragma once
// The join and leave announcements, encoded once for every member of a room.
#include <string>
#include <vector>

#include "signalling/client.hpp"

namespace quillmesh::signalling {

// A member as the announcements list it.
struct ParticipantBrief {
  std::string UserID;
  std::string Username;
};

enum class Presence { Join, Leave };

// The broadcast of userID (named username) joining or leaving roomID, with
// the participants as they stand after the change: compact JSON, keys in this
// order, an empty list as [].
Message presenceMessage(Presence kind, const std::string& roomID, const std::string& userID,
                        const std::string& username, const std::vector<ParticipantBrief>& participants);

// The answer to a join that would take the room past its member limit, sent
// to the joining connection only.
Message roomFullMessage();

}  // namespace quillmesh::signalling
