#pragma once
// The life cycle of accounts and rooms: signing out, changing the password,
// closing a room and removing a member from it. Operations block (database,
// Argon2id); handlers run them on a pool. Business failures are errors whose
// text is the code.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/entities/room.hpp"
#include "domain/repositories/lifecycle_repository.hpp"
#include "domain/repositories/room_repository.hpp"
#include "domain/repositories/user_repository.hpp"

namespace quillmesh::usecase::lifecycle {

struct PasswordChange {
  std::string UserID;
  std::string CurrentPassword;
  std::string NewPassword;
};

class Service {
 public:
  Service(domain::repositories::UserRepository& users, domain::repositories::RoomRepository& rooms,
          domain::repositories::LifecycleRepository& lifecycle)
      : users_(users), rooms_(rooms), lifecycle_(lifecycle) {}

  base::Status Revoke(const domain::repositories::Revocation& r);
  // "INVALID_PASSWORD" (the new one breaks the rules), "USER_NOT_FOUND",
  // "INVALID_CREDENTIALS" (the current one does not verify). On success the
  // user's tokens issued before `since` stop counting.
  base::Status ChangePassword(const PasswordChange& change, const base::Time& since);
  // "NOT_FOUND", "FORBIDDEN" (not the creator). Closing a closed room
  // answers the room as it is.
  base::Result<domain::entities::Room> CloseRoom(std::string_view userID, std::string_view roomID);
  // "NOT_FOUND", "FORBIDDEN", "INVALID_USER_ID" (the creator or the caller
  // named). Bars targetID from the room until `until`.
  base::Status RemoveMember(std::string_view userID, std::string_view roomID, std::string_view targetID,
                            const base::Time& until);
  // Whether userID may not enter roomID at `now`.
  base::Result<bool> Barred(std::string_view roomID, std::string_view userID, const base::Time& now);

 private:
  base::Result<domain::entities::Room> ownedRoom(std::string_view userID, std::string_view roomID);

  domain::repositories::UserRepository& users_;
  domain::repositories::RoomRepository& rooms_;
  domain::repositories::LifecycleRepository& lifecycle_;
};

}  // namespace quillmesh::usecase::lifecycle
