#pragma once
// The messages instances exchange through Redis, as bytes: announcements
// (made by the scripts in scripts.hpp) and relays. Views point into the
// message they were read from.
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::infrastructure::bus::redis {

struct Entry {
  std::string_view user, instance, connection, name;
};

struct Announcement {
  char kind = 0;  // 'J' join, 'L' leave, 'R' removed by the reaper
  std::string_view user, name, instance, connection;
  std::vector<Entry> entries;  // the room after the change
};

// False for anything malformed.
bool parseAnnouncement(std::string_view message, Announcement& out);

// A relayed message for one member: the room, the target user, the sending
// connection when the message comes back to its own instance ("" otherwise),
// and the encoded message as it goes to the client. A message on an
// instance's channel is one relay or several concatenated; instances of
// builds before the concatenation read only one.
struct Relay {
  std::string_view room, target, loopConnection, payload;
};
std::string encodeRelay(std::string_view room, std::string_view target, std::string_view loopConnection,
                        std::string_view payload);
// Takes the first relay off in; false when in does not start with a whole one.
bool takeRelay(std::string_view& in, Relay& out);

}  // namespace quillmesh::infrastructure::bus::redis
