/*
 * Exercises registration, login and current-user lookup of the account service against in-memory
 * stores. A Fixture wires a Service to a user store that already holds alice, and tests steer the
 * outcome by setting an injected error or editing her record. Results are reduced to one string,
 * so a table row can name success and failure alike. Rows that share a Fixture also share its
 * store, so a name accepted in one row is taken for the rows after it. One login test builds its
 * own Service around a recording password verifier.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "usecase/user/password.hpp"
#include "usecase/user/service.hpp"

namespace quillmesh::usecase::user {
namespace {

using domain::entities::User;

// Keeps users by name and fails on demand: once lookupError or createError is set, calls of that
// kind return it until the test resets it.
class FakeUsers : public domain::repositories::UserRepository {
 public:
  // The transparent comparator lets find take a string_view without first building a std::string.
  std::map<std::string, User, std::less<>> byName;
  std::optional<base::Error> lookupError;
  std::optional<base::Error> createError;
  // Counts attempts, not successes: Create increments it before either of its failure returns.
  int creates = 0;

  base::Status Create(User* u) override {
    ++creates;
    if (createError) return std::unexpected(*createError);
    // Same message and code as the name-index row in StoreFailures, so a duplicate looks alike
    // whether injected or real.
    if (byName.contains(u->Username)) return base::fail("UNIQUE constraint failed: users.username", 2067);
    byName[u->Username] = *u;
    return {};
  }
  base::Result<std::optional<User>> GetByID(std::string_view id) override {
    if (lookupError) return std::unexpected(*lookupError);
    // The map is keyed by name, so an ID needs a scan. The comparison is exact, letter case
    // included.
    for (const auto& [name, u] : byName) {
      if (u.ID == id) return u;
    }
    return std::nullopt;
  }
  base::Result<std::optional<User>> GetByUsername(std::string_view name) override {
    if (lookupError) return std::unexpected(*lookupError);
    if (auto it = byName.find(name); it != byName.end()) return it->second;
    return std::nullopt;
  }
};

// The Service needs a room store to be built, but account calls have no business there; each
// method fails, so a stray call cannot pass as a plausible answer.
class FakeRooms : public domain::repositories::RoomRepository {
 public:
  base::Status Create(domain::entities::Room*) override { return base::fail("unused"); }
  base::Result<bool> Exists(std::string_view) override { return base::fail("unused"); }
  base::Result<std::optional<domain::entities::Room>> GetByID(std::string_view) override {
    return base::fail("unused");
  }
  base::Result<domain::repositories::RoomPage> ListByCreator(std::string_view, int64_t, int64_t) override {
    return base::fail("unused");
  }
};

// "password" under a cheap cost setting, so login cases do not each pay 64 MiB.
constexpr const char* kCheapHash =
    "$argon2id$v=19$m=64,t=1,p=2$c29tZXNhbHQ$fulyYjWJJvMORDFTPUq4Eatpl3lItiixI9xM9B6eb10";
constexpr const char* kAliceID = "0b6f2c1e-4d3a-4c2b-9a8e-1f2d3c4b5a69";

// Member order matters: svc is initialised from users and rooms, so they must be declared first,
// which also means they are destroyed after it.
struct Fixture {
  FakeUsers users;
  FakeRooms rooms;
  std::unique_ptr<Service> svc = NewService(users, rooms);

  Fixture() {
    User alice;
    alice.ID = kAliceID;
    alice.Username = "alice";
    alice.PasswordHash = kCheapHash;
    alice.CreatedAt = base::Time::fromUnixNanos(1'700'000'000'123'000'000);
    users.byName["alice"] = alice;
  }
};

// Folds a result into one comparable string: "ok" on success, otherwise the error message, which
// carries the service's code or the store's own text.
template <class T>
std::string codeOf(const base::Result<T>& r) {
  return r ? "ok" : r.error().message;
}

TEST(UserServiceRegister, AccountRules) {
  // With "a1" appended this is 22 characters but 62 bytes. Its refusal, next to 50 ASCII bytes
  // passing and 51 failing, shows that the password length is counted in bytes.
  const std::string chinese20 =
      "密码密码密码密码密码密码密码密码密码密码";  // 20 characters, 60 bytes
  struct Case {
    std::string username;
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {"ab", "abc123", "INVALID_USERNAME"},
      {"bob", "abc123", "ok"},
      {std::string(20, 'z'), "abc123", "ok"},
      {std::string(21, 'z'), "abc123", "INVALID_USERNAME"},
      {"1abc", "abc123", "INVALID_USERNAME"},
      {"_abc", "abc123", "INVALID_USERNAME"},
      {"ab-c", "abc123", "INVALID_USERNAME"},
      {"ab c", "abc123", "INVALID_USERNAME"},
      {"abé", "abc123", "INVALID_USERNAME"},
      {"carol", "abc12", "INVALID_PASSWORD"},
      {"dave", "a1" + std::string(48, 'x'), "ok"},
      {"erin", "a1" + std::string(49, 'x'), "INVALID_PASSWORD"},
      {"frank", "abcdefgh", "INVALID_PASSWORD"},
      {"grace", "12345678", "INVALID_PASSWORD"},
      {"heidi", chinese20 + "a1", "INVALID_PASSWORD"},
      {"1x", "x", "INVALID_USERNAME"},           // both wrong: the name is reported
      {"alice", "short", "INVALID_PASSWORD"},    // taken name, bad password
      {"alice", "abc123", "USERNAME_EXISTS"},
      {"Alice", "abc123", "ok"},                 // names are case-sensitive
  };
  Fixture f;
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(f.svc->Register({c.username, c.password})), c.want) << c.username << " / " << c.password;
  }
  // The four are bob, the 20 z's, dave and Alice. The taken name alice is absent from the count,
  // so the lookup stopped it before Create was tried.
  EXPECT_EQ(f.users.creates, 4);  // only the accepted registrations reached the store
}

TEST(UserServiceRegister, RuleHelpersOnBytes) {
  EXPECT_TRUE(isValidPassword("密码 a1"));       // any other bytes are allowed
  EXPECT_TRUE(isValidPassword(" a 1 ! "));
  // Six characters of three bytes each make 18 bytes, so length is not what fails here.
  EXPECT_FALSE(isValidPassword("ａｂｃ１２３"));  // full-width letters and digits are not ASCII
  EXPECT_TRUE(isValidUsername("A_9"));
  EXPECT_FALSE(isValidUsername("Abc\n"));
  // The explicit length keeps the NUL inside the string. Without it the literal would end at "ab",
  // which is refused for being too short and would prove nothing about the NUL.
  EXPECT_FALSE(isValidUsername(std::string("ab\0c", 4)));
}

TEST(UserServiceRegister, StoresANewUser) {
  Fixture f;
  const auto before = base::Time::nowUTC();
  auto r = f.svc->Register({"newbie", "s3cret"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Message, "注册成功");
  ASSERT_EQ(r->UserID.size(), 36u);
  EXPECT_TRUE(base::isLenientUUID(r->UserID));
  EXPECT_EQ(r->UserID, base::toLowerASCII(r->UserID));
  // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version digit; 4 means
  // a random UUID.
  EXPECT_EQ(r->UserID[14], '4');

  const User& stored = f.users.byName.at("newbie");
  EXPECT_EQ(stored.ID, r->UserID);
  EXPECT_EQ(stored.CreatedAt.offset, 0);
  EXPECT_GE(stored.CreatedAt, before);
  ASSERT_TRUE(r->CreatedAt.has_value());
  EXPECT_EQ(*r->CreatedAt, stored.CreatedAt);
  EXPECT_FALSE(stored.UpdatedAt.has_value());
  // The stored hash is checked by verifying the password against it, and value_or(false) makes a
  // verification error fail the test as a mismatch does.
  EXPECT_EQ(verifyPasswordArgon2(stored.PasswordHash, "s3cret").value_or(false), true);
}

// Only a clash on the username becomes USERNAME_EXISTS; other store errors keep their own message.
// The lookup finds no racer in each row, so the error comes from Create.
TEST(UserServiceRegister, StoreFailures) {
  struct Case {
    const char* name;
    base::Error createError;
    std::string want;
  };
  const Case cases[] = {
      // Another registration of the same name won the race to the unique index.
      {"unique index on the name", base::Error("UNIQUE constraint failed: users.username", 2067), "USERNAME_EXISTS"},
      {"primary key clash", base::Error("UNIQUE constraint failed: users.id", 1555),
       "UNIQUE constraint failed: users.id"},
      {"disk full", base::Error("database or disk is full", 13), "database or disk is full"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.users.createError = c.createError;
    EXPECT_EQ(codeOf(f.svc->Register({"racer", "abc123"})), c.want) << c.name;
  }

  Fixture f;
  // Here the lookup itself fails: the error must come through with its code, and nothing may be
  // created on an unanswered lookup.
  f.users.lookupError = base::Error("database is locked", 5);
  auto r = f.svc->Register({"racer", "abc123"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "database is locked");
  EXPECT_EQ(r.error().sqliteCode, 5);
  EXPECT_EQ(f.users.creates, 0);
}

TEST(UserServiceLogin, Outcomes) {
  struct Case {
    std::string username;
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {"alice", "password", "ok"},
      {"alice", "passwore", "INVALID_CREDENTIALS"},
      {"Alice", "password", "INVALID_CREDENTIALS"},
      {"nobody", "password", "INVALID_CREDENTIALS"},
      {"x!", "password", "INVALID_CREDENTIALS"},  // breaks the registration rules: just unknown
      {"", "password", "INVALID_REQUEST_BODY"},
      {"alice", "", "INVALID_REQUEST_BODY"},
  };
  Fixture f;
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(f.svc->Login({c.username, c.password})), c.want) << c.username << " / " << c.password;
  }

  auto ok = f.svc->Login({"alice", "password"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->User.ID, kAliceID);
  EXPECT_EQ(ok->User.Username, "alice");
  EXPECT_EQ(ok->User.CreatedAt, f.users.byName["alice"].CreatedAt);
  EXPECT_EQ(ok->Token, "");
  EXPECT_EQ(ok->ExpiresIn, 0);

  // Argon2 needs at least one pass, so t=0 makes this hash unusable. The caller sees the same
  // answer as for a wrong password. This edit spoils alice's record, so it has to follow the
  // successful logins.
  f.users.byName["alice"].PasswordHash = "$argon2id$v=19$m=64,t=0,p=2$c29tZXNhbHQ$AAAA";
  EXPECT_EQ(codeOf(f.svc->Login({"alice", "password"})), "INVALID_CREDENTIALS");

  f.users.lookupError = base::Error("disk I/O error", 10);
  EXPECT_EQ(codeOf(f.svc->Login({"alice", "password"})), "disk I/O error");
}

TEST(UserServiceLogin, UnknownNamesAreCheckedAgainstTheDummyHash) {
  // Every sign-in past the body checks runs exactly one verification; for a
  // name nobody has, against the dummy hash, and its outcome is ignored.
  struct Call {
    std::string hash, password;
  };
  struct Case {
    std::string username;
    std::string password;
    bool verifierSays;
    std::string wantHash;  // empty: no verification
    std::string want;
  };
  const std::string dummy(dummyPasswordHash());
  const Case cases[] = {
      {"nobody", "password", false, dummy, "INVALID_CREDENTIALS"},
      {"nobody", "password", true, dummy, "INVALID_CREDENTIALS"},  // a dummy "match" lets nobody in
      {"x!", "abc", false, dummy, "INVALID_CREDENTIALS"},
      {"alice", "passwore", false, kCheapHash, "INVALID_CREDENTIALS"},
      {"alice", "password", true, kCheapHash, "ok"},
      {"", "password", false, "", "INVALID_REQUEST_BODY"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<Call> calls;
    Service svc(f.users, f.rooms, [&](std::string_view hash, std::string_view password) -> base::Result<bool> {
      // The arguments are views, so they are copied to outlast the call.
      calls.push_back({std::string(hash), std::string(password)});
      return c.verifierSays;
    });
    EXPECT_EQ(codeOf(svc.Login({c.username, c.password})), c.want) << c.username;
    if (c.wantHash.empty()) {
      EXPECT_TRUE(calls.empty()) << c.username;
      continue;
    }
    // Must be an ASSERT: it ends the test before calls[0] is read from an empty vector.
    ASSERT_EQ(calls.size(), 1u) << c.username;
    EXPECT_EQ(calls[0].hash, c.wantHash) << c.username;
    EXPECT_EQ(calls[0].password, c.password) << c.username;
  }
}

TEST(UserServiceGetCurrentUser, Outcomes) {
  Fixture f;
  EXPECT_EQ(codeOf(f.svc->GetCurrentUser("")), "NO_USER_ID");
  // This is alice's ID in upper case: IDs are matched exactly, without folding case.
  EXPECT_EQ(codeOf(f.svc->GetCurrentUser("0B6F2C1E-4D3A-4C2B-9A8E-1F2D3C4B5A69")), "USER_NOT_FOUND");
  auto me = f.svc->GetCurrentUser(kAliceID);
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->ID, kAliceID);
  EXPECT_EQ(me->Username, "alice");
  EXPECT_EQ(me->CreatedAt, f.users.byName["alice"].CreatedAt);
  f.users.lookupError = base::Error("disk I/O error", 10);
  EXPECT_EQ(codeOf(f.svc->GetCurrentUser(kAliceID)), "disk I/O error");
}

}  // namespace
}  // namespace quillmesh::usecase::user
