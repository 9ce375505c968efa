#include "usecase/user/service.hpp"

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "usecase/user/password.hpp"

namespace quillmesh::usecase::user {

namespace {

// SQLite's extended result code for a violated UNIQUE constraint. The users
// table has exactly one unique index besides its primary key (which reports
// SQLITE_CONSTRAINT_PRIMARYKEY instead): the one on the user name.
constexpr int kSqliteConstraintUnique = 2067;

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

MeResult meOf(const domain::entities::User& u) { return MeResult{u.ID, u.Username, u.CreatedAt}; }

}  // namespace

bool isValidUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 20 || !isLetter(name[0])) return false;
  for (const char c : name.substr(1)) {
    if (!isLetter(c) && !isDigit(c) && c != '_') return false;
  }
  return true;
}

bool isValidPassword(std::string_view password) {
  if (password.size() < 6 || password.size() > 50) return false;
  bool letter = false, digit = false;
  for (const char c : password) {
    letter = letter || isLetter(c);
    digit = digit || isDigit(c);
  }
  return letter && digit;
}

base::Result<RegisterResult> Service::Register(const RegisterParams& params) {
  if (!isValidUsername(params.Username)) return base::fail("INVALID_USERNAME");
  if (!isValidPassword(params.Password)) return base::fail("INVALID_PASSWORD");

  auto existing = userRepo_.GetByUsername(params.Username);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return base::fail("USERNAME_EXISTS");

  auto hash = hashPasswordArgon2(params.Password);
  if (!hash) return std::unexpected(hash.error());

  domain::entities::User u;
  u.ID = base::newUUIDv4();
  u.Username = params.Username;
  u.PasswordHash = std::move(*hash);
  u.CreatedAt = base::Time::nowUTC();
  if (auto st = userRepo_.Create(&u); !st) {
    // Another registration of the same name got in between our lookup and
    // this insert; the unique index refused ours.
    if (st.error().sqliteCode == kSqliteConstraintUnique) return base::fail("USERNAME_EXISTS");
    return std::unexpected(st.error());
  }
  return RegisterResult{"注册成功", u.ID, u.CreatedAt};
}

base::Result<LoginResult> Service::Login(const LoginParams& params) {
  if (params.Username.empty() || params.Password.empty()) return base::fail("INVALID_REQUEST_BODY");
  auto found = userRepo_.GetByUsername(params.Username);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    // Same work as a wrong password, so the answer's timing does not tell
    // whether the name exists; the outcome is ignored.
    (void)verify_(dummyPasswordHash(), params.Password);
    return base::fail("INVALID_CREDENTIALS");
  }
  const auto& u = **found;
  auto ok = verify_(u.PasswordHash, params.Password);
  if (!ok || !*ok) return base::fail("INVALID_CREDENTIALS");
  LoginResult r;
  r.User = meOf(u);
  return r;
}

base::Result<MeResult> Service::GetCurrentUser(std::string_view userID) {
  if (userID.empty()) return base::fail("NO_USER_ID");
  auto found = userRepo_.GetByID(userID);
  if (!found) return std::unexpected(found.error());
  if (!*found) return base::fail("USER_NOT_FOUND");
  return meOf(**found);
}

std::unique_ptr<Service> NewService(domain::repositories::UserRepository& users,
                                    domain::repositories::RoomRepository& rooms) {
  return std::make_unique<Service>(users, rooms);
}

}  // namespace quillmesh::usecase::user
