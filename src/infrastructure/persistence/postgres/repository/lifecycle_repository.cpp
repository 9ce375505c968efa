/*
 * Keeps revoked tokens, per-user token cut-off times, room closings and room bars in PostgreSQL,
 * stamping the rows so that later changes can be found by time. LoadTokenState reads the token
 * state that still matters at a given instant, and ChangesSince then picks up what was stamped
 * from a given instant on, closings and bars included. Writes refuse an id PostgreSQL cannot hold,
 * while lookups by such an id answer with nothing found. The object holds only the shared DB
 * handle, so its state lives in the tables.
 */
#include "infrastructure/persistence/postgres/repository/lifecycle_repository.hpp"

#include <string>

#include "infrastructure/persistence/postgres/repository/row_mapping.hpp"

namespace quillmesh::infrastructure::persistence::postgres::repository {

namespace {

using domain::entities::Room;
using domain::repositories::LifecycleChanges;
using domain::repositories::Revocation;
using domain::repositories::RoomBar;

// A NULL instant becomes a default-constructed Time, so callers cannot tell the two apart.
base::Time at(const Rows& rows, int row, int col) { return rows.time(row, col).value_or(base::Time{}); }

class LifecycleRepository final : public domain::repositories::LifecycleRepository {
 public:
  explicit LifecycleRepository(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  base::Status RevokeToken(const Revocation& r, const base::Time& when) override {
    if (!Storable(r.tokenID) || !Storable(r.userID)) return base::fail("revoke token: id is not storable text");
    // Revoking the same token again succeeds and changes nothing: the first row keeps its
    // revoked_at, so ChangesSince does not report the token as newly revoked.
    return db_->Write(
        "INSERT INTO revoked_tokens (jti, user_id, expires_at, revoked_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (jti) DO NOTHING",
        {std::string_view(r.tokenID), std::string_view(r.userID), r.expiresAt, when});
  }

  base::Status ChangePassword(std::string_view userID, std::string_view passwordHash,
                              const base::Time& since) override {
    if (!Storable(userID)) return base::fail("change password: id is not storable text");
    auto lease = db_->Acquire();
    if (!lease) return std::unexpected(lease.error());
    // The new hash and the token cut-off commit together; apart, a failure between them could
    // leave the password changed while valid_from still had its old value.
    return (*lease)->Transaction([&](Conn& c) -> base::Status {
      auto r = c.Run("UPDATE users SET password_hash = $1 WHERE id = $2", {passwordHash, userID});
      if (!r) return std::unexpected(r.error());
      // One row per user: the latest call replaces valid_from, even with an earlier instant.
      auto v = c.Run(
          "INSERT INTO user_tokens_valid_from (user_id, valid_from) VALUES ($1, $2) "
          "ON CONFLICT (user_id) DO UPDATE SET valid_from = excluded.valid_from",
          {userID, since});
      if (!v) return std::unexpected(v.error());
      return {};
    });
  }

  // Fills only revocations and validFrom; closedRooms and bars stay empty. A token expiring
  // exactly at now is still loaded, and Prune, which deletes strictly below its own now, keeps
  // that row too.
  base::Result<LifecycleChanges> LoadTokenState(const base::Time& now) override {
    LifecycleChanges out;
    if (auto st = readRevocations("expires_at >= $1", now, out); !st) return std::unexpected(st.error());
    auto rows = db_->Read("SELECT user_id, valid_from FROM user_tokens_valid_from", {});
    if (!rows) return std::unexpected(rows.error());
    for (int i = 0; i < rows->count(); ++i) out.validFrom.push_back({std::string(rows->text(i, 0)), at(*rows, i, 1)});
    return out;
  }

  // The bounds are inclusive, so a row stamped exactly at since is returned, and a caller passing
  // overlapping instants sees some rows again. The four reads are separate statements, not one
  // snapshot, and the first failure discards what was gathered.
  base::Result<LifecycleChanges> ChangesSince(const base::Time& since) override {
    LifecycleChanges out;
    if (auto st = readRevocations("revoked_at >= $1", since, out); !st) return std::unexpected(st.error());
    auto rows = db_->Read("SELECT user_id, valid_from FROM user_tokens_valid_from WHERE valid_from >= $1", {since});
    if (!rows) return std::unexpected(rows.error());
    for (int i = 0; i < rows->count(); ++i) out.validFrom.push_back({std::string(rows->text(i, 0)), at(*rows, i, 1)});
    auto closed = db_->Read("SELECT id, closed_at FROM rooms WHERE closed_at >= $1 AND status = 'closed'", {since});
    if (!closed) return std::unexpected(closed.error());
    for (int i = 0; i < closed->count(); ++i)
      out.closedRooms.push_back({std::string(closed->text(i, 0)), at(*closed, i, 1)});
    auto bars = db_->Read("SELECT room_id, user_id, until, barred_at FROM room_bars WHERE barred_at >= $1", {since});
    if (!bars) return std::unexpected(bars.error());
    for (int i = 0; i < bars->count(); ++i)
      out.bars.push_back(
          {std::string(bars->text(i, 0)), std::string(bars->text(i, 1)), at(*bars, i, 2), at(*bars, i, 3)});
    return out;
  }

  base::Result<int64_t> Prune(const base::Time& now) override {
    // The DELETE sits in a WITH clause so that the statement yields one row holding the number of
    // tokens removed; Write would return only a status.
    auto rows = db_->Read("WITH gone AS (DELETE FROM revoked_tokens WHERE expires_at < $1 RETURNING 1) "
                          "SELECT count(*) FROM gone",
                          {now});
    if (!rows) return std::unexpected(rows.error());
    if (auto st = db_->Write("DELETE FROM room_bars WHERE until < $1", {now}); !st) return std::unexpected(st.error());
    // Counts removed tokens only, not the bars: 3 expired tokens and 2 expired bars give 3.
    return rows->count() > 0 ? rows->int64(0, 0) : 0;
  }

  base::Result<std::optional<Room>> CloseRoom(std::string_view roomID, const base::Time& when) override {
    // No stored room can have such an id, so this is the same answer as for an unknown room, not
    // an error.
    if (!Storable(roomID)) return std::optional<Room>{};
    static const std::string sql = std::string("SELECT ") + kRoomColumns + " FROM rooms WHERE id = $1";
    // The status condition keeps the first closed_at: closing at 10:00 and again at 11:00 leaves
    // 10:00, and the read below returns the room with that time.
    if (auto st = db_->Write(
            "UPDATE rooms SET status = 'closed', closed_at = $1 WHERE id = $2 AND status <> 'closed'",
            {ToStoredPrecision(when), roomID});
        !st)
      return std::unexpected(st.error());
    auto rows = db_->Read(sql, {roomID});
    if (!rows) return std::unexpected(rows.error());
    if (rows->count() == 0) return std::optional<Room>{};
    return std::optional<Room>(LoadRoom(*rows, 0));
  }

  base::Status BarFromRoom(const RoomBar& bar, const base::Time& when) override {
    if (!Storable(bar.roomID) || !Storable(bar.userID)) return base::fail("bar from room: id is not storable text");
    // A new bar replaces the old one even when shorter: until 12:00 followed by until 11:00 leaves
    // 11:00. Refreshing barred_at makes ChangesSince report the replacement.
    return db_->Write(
        "INSERT INTO room_bars (room_id, user_id, until, barred_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (room_id, user_id) DO UPDATE SET until = excluded.until, barred_at = excluded.barred_at",
        {std::string_view(bar.roomID), std::string_view(bar.userID), bar.until, when});
  }

  // Returns the stored end even when it has passed, since expired bars stay until Prune runs; the
  // caller has to compare it with the clock.
  base::Result<std::optional<base::Time>> BarredUntil(std::string_view roomID, std::string_view userID) override {
    if (!Storable(roomID) || !Storable(userID)) return std::optional<base::Time>{};
    auto rows = db_->Read("SELECT until FROM room_bars WHERE room_id = $1 AND user_id = $2", {roomID, userID});
    if (!rows) return std::unexpected(rows.error());
    if (rows->count() == 0) return std::optional<base::Time>{};
    return std::optional<base::Time>(at(*rows, 0, 0));
  }

 private:
  // The condition is pasted into the SQL text, so it must be fixed text using $1 as its only
  // parameter, which t fills. Rows are appended to out.
  base::Status readRevocations(const std::string& where, const base::Time& t, LifecycleChanges& out) {
    auto rows = db_->Read("SELECT jti, user_id, expires_at, revoked_at FROM revoked_tokens WHERE " + where, {t});
    if (!rows) return std::unexpected(rows.error());
    for (int i = 0; i < rows->count(); ++i)
      out.revocations.push_back(
          {std::string(rows->text(i, 0)), std::string(rows->text(i, 1)), at(*rows, i, 2), at(*rows, i, 3)});
    return {};
  }

  std::shared_ptr<DB> db_;
};

}  // namespace

std::unique_ptr<domain::repositories::LifecycleRepository> NewLifecycleRepository(std::shared_ptr<DB> db) {
  return std::make_unique<LifecycleRepository>(std::move(db));
}

}  // namespace quillmesh::infrastructure::persistence::postgres::repository
