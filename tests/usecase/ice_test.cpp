/*
 * Checks how TURN credentials are computed and how the ICE server list is built from the settings.
 * The credential function is first pinned to fixed HMAC-SHA1 answers, and the list cases then rely
 * on it. Time is passed in as a number, so expiry values and credentials are exact.
 */
#include <gtest/gtest.h>

#include "usecase/ice/service.hpp"

namespace quillmesh::usecase::ice {
namespace {

TEST(TurnCredential, KnownAnswers) {
  // HMAC-SHA1 vector of RFC 2202 (case 2), as padded base64.
  EXPECT_EQ(turnCredential("Jefe", "what do ya want for nothing?").value(), "7/ogkrQdA2RRlHpI4FJavBTpdNk=");
  // python3: base64.b64encode(hmac.new(b"north-sea-secret",
  //   b"1700043200:6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f", hashlib.sha1).digest())
  EXPECT_EQ(turnCredential("north-sea-secret", "1700043200:6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f").value(),
            "J0BLHdukv9ulbM2a4rxCm1f9Wo5=");
}

TEST(IceServers, ListFollowsTheSettings) {
  constexpr const char* kUser = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
  constexpr int64_t kNow = 1700000000;
  const std::vector<std::string> turn = {"turn:turn.example.com:3478?transport=udp",
                                         "turns:turn.example.com:5349?transport=tcp"};
  const std::vector<std::string> stun = {"stun:stun.example.com:3478"};

  {  // TURN and STUN: TURN first, with credentials good for the ttl.
    // The username is the expiry time and the user: 1700000000 + 43200 (12 hours) gives
    // 1700043200. Its credential is therefore the second known answer above.
    const Service s(Settings{"north-sea-secret", turn, stun, std::chrono::hours(12)});
    const auto list = s.ForUser(kUser, kNow).value();
    EXPECT_EQ(list.ttlSeconds, 43200);
    ASSERT_EQ(list.servers.size(), 2u);
    EXPECT_EQ(list.servers[0].urls, turn);
    EXPECT_EQ(list.servers[0].username, "1700043200:6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f");
    EXPECT_EQ(list.servers[0].credential, "J0BLHdukv9ulbM2a4rxCm1f9Wo5=");
    EXPECT_EQ(list.servers[1].urls, stun);
    EXPECT_EQ(list.servers[1].username, "");
    EXPECT_EQ(list.servers[1].credential, "");
  }
  {  // TURN alone, another ttl and user: another credential.
    // With no STUN URLs there is no second entry, not an empty one. The expiry is 1700000000 + 90.
    const Service s(Settings{"north-sea-secret", turn, {}, std::chrono::seconds(90)});
    const auto list = s.ForUser("another-user", kNow).value();
    EXPECT_EQ(list.ttlSeconds, 90);
    ASSERT_EQ(list.servers.size(), 1u);
    EXPECT_EQ(list.servers[0].username, "1700000090:another-user");
    EXPECT_EQ(list.servers[0].credential, turnCredential("north-sea-secret", "1700000090:another-user").value());
  }
  {  // STUN alone.
    // An empty secret is no error when there are no TURN URLs to sign for.
    const Service s(Settings{"", {}, stun, std::chrono::hours(1)});
    const auto list = s.ForUser(kUser, kNow).value();
    ASSERT_EQ(list.servers.size(), 1u);
    EXPECT_EQ(list.servers[0].urls, stun);
  }
  {  // Nothing configured: an empty list.
    // The ttl is still reported with no servers, and default settings make it 12 hours.
    const Service s(Settings{});
    const auto list = s.ForUser(kUser, kNow).value();
    EXPECT_TRUE(list.servers.empty());
    EXPECT_EQ(list.ttlSeconds, 43200);
  }
}

}  // namespace
}  // namespace quillmesh::usecase::ice
