/*
 * Compares presenceMessage()'s JSON byte for byte with the expected text, covering field order,
 * escaping and the participant list.
 */
#include <gtest/gtest.h>

#include "signalling/presence.hpp"

namespace sig = quillmesh::signalling;

TEST(Presence, EncodesTheAnnouncementOnceWithTheWholeList) {
  struct Case {
    sig::Presence kind;
    std::string room, user, name;
    std::vector<sig::ParticipantBrief> participants;
    std::string want;
  };
  const Case cases[] = {
      {sig::Presence::Join, "R", "U", "alice", {{"U", "alice"}, {"V", "bob"}},
       R"({"type":"join","room_id":"R","user_id":"U","data":{"username":"alice","participants":[{"user_id":"U","username":"alice"},{"user_id":"V","username":"bob"}]}})"},
      {sig::Presence::Leave, "", "U", "<a&b>", {},
       R"({"type":"leave","room_id":"","user_id":"U","data":{"username":"\u003ca\u0026b\u003e","participants":[]}})"},
      {sig::Presence::Join, "R", "U", "a\"b\\c\n\x01\xe2\x80\xa8", {},
       R"({"type":"join","room_id":"R","user_id":"U","data":{"username":"a\"b\\c\n\u0001\u2028","participants":[]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*sig::presenceMessage(c.kind, c.room, c.user, c.name, c.participants), c.want) << c.name;
  }
}
