/*
 * Puts ownership and password checks in front of the lifecycle repository, which does the writes.
 * Closing a room or removing a member first goes through ownedRoom, which stops anyone but the
 * room's creator; a password change verifies the current password before a new hash is stored. The
 * service holds only references, so the repositories must outlive it.
 */
#include "usecase/lifecycle/service.hpp"

#include "usecase/user/password.hpp"
#include "usecase/user/service.hpp"

namespace quillmesh::usecase::lifecycle {

base::Status Service::Revoke(const domain::repositories::Revocation& r) {
  return lifecycle_.RevokeToken(r, base::Time::nowUTC());
}

base::Status Service::ChangePassword(const PasswordChange& change, const base::Time& since) {
  // Checked first: a new password that breaks the rules costs no hash.
  if (!user::isValidPassword(change.NewPassword)) return base::fail("INVALID_PASSWORD");
  auto user = users_.GetByID(change.UserID);
  if (!user) return std::unexpected(user.error());
  // Verified even for a user that is gone, against the fixed hash, so the
  // answer takes the same time either way.
  const std::string_view stored = *user ? std::string_view((*user)->PasswordHash) : user::dummyPasswordHash();
  auto ok = user::verifyPasswordArgon2(stored, change.CurrentPassword);
  if (!*user) return base::fail("USER_NOT_FOUND");
  // An unusable stored string or an empty current password makes ok an error, answered with the
  // same code as a mismatch.
  if (!ok || !*ok) return base::fail("INVALID_CREDENTIALS");
  auto hash = user::hashPasswordArgon2(change.NewPassword);
  if (!hash) return std::unexpected(hash.error());
  return lifecycle_.ChangePassword(change.UserID, *hash, since);
}

base::Result<domain::entities::Room> Service::ownedRoom(std::string_view userID, std::string_view roomID) {
  auto room = rooms_.GetByID(roomID);
  if (!room) return std::unexpected(room.error());
  if (!*room) return base::fail("NOT_FOUND");
  if ((*room)->CreatorID != userID) return base::fail("FORBIDDEN");
  return std::move(**room);
}

base::Result<domain::entities::Room> Service::CloseRoom(std::string_view userID, std::string_view roomID) {
  auto room = ownedRoom(userID, roomID);
  if (!room) return room;
  auto closed = lifecycle_.CloseRoom(roomID, base::Time::nowUTC());
  if (!closed) return std::unexpected(closed.error());
  // The repository may answer with no room even though ownedRoom found one, so this is checked
  // before the double dereference.
  if (!*closed) return base::fail("NOT_FOUND");
  return std::move(**closed);
}

base::Status Service::RemoveMember(std::string_view userID, std::string_view roomID, std::string_view targetID,
                                   const base::Time& until) {
  auto room = ownedRoom(userID, roomID);
  if (!room) return std::unexpected(room.error());
  // Past ownedRoom, userID equals CreatorID, so the creator can never be barred from their own
  // room.
  if (targetID == userID || targetID == room->CreatorID) return base::fail("INVALID_USER_ID");
  return lifecycle_.BarFromRoom({std::string(roomID), std::string(targetID), until, {}}, base::Time::nowUTC());
}

base::Result<bool> Service::Barred(std::string_view roomID, std::string_view userID, const base::Time& now) {
  auto until = lifecycle_.BarredUntil(roomID, userID);
  if (!until) return std::unexpected(until.error());
  // No stored bar means false. The end is exclusive: with until at 100 ns, a now of 99 is barred
  // and 100 is not.
  return *until && now.unixNanos() < (*until)->unixNanos();
}

}  // namespace quillmesh::usecase::lifecycle
