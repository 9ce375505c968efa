#pragma once
// What outlives a request in the life of accounts and rooms: revoked tokens,
// the instant before which a user's tokens no longer count, closed rooms and
// the users barred from a room for a while. Every instance sharing the
// database reads the same answers; ChangesSince lets each one learn what
// the others did. Operations block on the database, like every repository.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/entities/room.hpp"

namespace quillmesh::domain::repositories {

// One revoked token, by its "jti"; the entry is useless once the token has
// expired, and is pruned then.
struct Revocation {
  std::string tokenID;
  std::string userID;
  base::Time expiresAt;
  base::Time revokedAt{};  // as ChangesSince reads it
};

// Tokens of userID issued before `since` no longer count.
struct TokensValidFrom {
  std::string userID;
  base::Time since;
};

struct RoomBar {
  std::string roomID;
  std::string userID;
  base::Time until;
  base::Time barredAt{};  // as ChangesSince reads it
};

struct ClosedRoom {
  std::string roomID;
  base::Time closedAt{};  // as ChangesSince reads it
};

// What changed at or after an instant, for the instances that did not make
// the change themselves.
struct LifecycleChanges {
  std::vector<Revocation> revocations;
  std::vector<TokensValidFrom> validFrom;
  std::vector<ClosedRoom> closedRooms;
  std::vector<RoomBar> bars;
};

class LifecycleRepository {
 public:
  virtual ~LifecycleRepository() = default;

  // Idempotent: revoking a revoked token changes nothing.
  virtual base::Status RevokeToken(const Revocation& r, const base::Time& at) = 0;
  // Stores the new password hash and moves the user's valid-from instant to
  // `since`, in one transaction.
  virtual base::Status ChangePassword(std::string_view userID, std::string_view passwordHash,
                                      const base::Time& since) = 0;
  // Every revocation not yet lapsed at `now`, and every valid-from instant.
  virtual base::Result<LifecycleChanges> LoadTokenState(const base::Time& now) = 0;
  // What changed at or after `since`, by the instant each change carries
  // (revoked_at, valid_from, closed_at, barred_at), read through indexes.
  virtual base::Result<LifecycleChanges> ChangesSince(const base::Time& since) = 0;
  // Deletes the revocations lapsed at `now` and the bars that ended; the
  // number of revocations deleted.
  virtual base::Result<int64_t> Prune(const base::Time& now) = 0;

  // Sets status "closed" and closed_at = at, unless the room is closed
  // already (then its first closing instant stays). The room as stored
  // afterwards; absent when there is no such room.
  virtual base::Result<std::optional<entities::Room>> CloseRoom(std::string_view roomID,
                                                                const base::Time& at) = 0;
  // Bars userID from roomID until `until`, replacing an earlier bar.
  virtual base::Status BarFromRoom(const RoomBar& bar, const base::Time& at) = 0;
  // When userID's bar from roomID ends; absent when there is none (an ended
  // bar counts as none only once the caller compares it with the time).
  virtual base::Result<std::optional<base::Time>> BarredUntil(std::string_view roomID,
                                                              std::string_view userID) = 0;
};

}  // namespace quillmesh::domain::repositories
