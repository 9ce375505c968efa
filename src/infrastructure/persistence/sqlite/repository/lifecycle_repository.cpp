/*
 * Keeps the records that end access to accounts and rooms in SQLite and reads them back: revoked
 * tokens, valid-from instants per user, closed rooms and room bars. Public methods make one DB
 * call or run one transaction on the shared handle, apart from the two loaders, which run several
 * queries in turn and gather the rows into one LifecycleChanges. Instants pass through utc on the
 * way in and requiredTime on the way out, except for whole rooms, which LoadRoom maps. The first
 * error ends a call and is returned in place of any rows already read. The tables must exist
 * before the first call.
 */
#include "infrastructure/persistence/sqlite/repository/lifecycle_repository.hpp"

#include <string>

#include "infrastructure/persistence/sqlite/repository/row_mapping.hpp"

namespace quillmesh::infrastructure::persistence::sqlite::repository {

namespace {

using domain::entities::Room;
using domain::repositories::LifecycleChanges;
using domain::repositories::Revocation;
using domain::repositories::RoomBar;
using domain::repositories::TokensValidFrom;

// Stored instants are UTC text, which sorts in time order; every bound
// instant is taken to UTC first so that comparisons in SQL hold.
base::Time utc(base::Time t) {
  t.offset = 0;
  return t;
}

base::Result<base::Time> requiredTime(const Row& row, int i) {
  auto t = row.time(i);
  if (!t) return std::unexpected(t.error());
  return t->value_or(base::Time{});
}

class LifecycleRepository final : public domain::repositories::LifecycleRepository {
 public:
  explicit LifecycleRepository(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  base::Status RevokeToken(const Revocation& r, const base::Time& at) override {
    // The first revocation of a jti wins: a repeated call succeeds but leaves the stored
    // expires_at and revoked_at alone, so ChangesSince does not report the token afresh.
    return db_->Exec(
        "INSERT INTO `revoked_tokens` (`jti`,`user_id`,`expires_at`,`revoked_at`) VALUES (?,?,?,?) "
        "ON CONFLICT(`jti`) DO NOTHING",
        {std::string_view(r.tokenID), std::string_view(r.userID), utc(r.expiresAt), utc(at)});
  }

  base::Status ChangePassword(std::string_view userID, std::string_view passwordHash,
                              const base::Time& since) override {
    // Both writes commit or roll back together, so a new hash is never stored without its
    // valid_from.
    return db_->Transaction([&](Conn& c) -> base::Status {
      if (auto st = c.Exec("UPDATE `users` SET `password_hash` = ? WHERE `id` = ?", {passwordHash, userID}); !st)
        return st;
      // One row per user: a later change overwrites valid_from, even with an earlier instant.
      return c.Exec(
          "INSERT INTO `user_tokens_valid_from` (`user_id`,`valid_from`) VALUES (?,?) "
          "ON CONFLICT(`user_id`) DO UPDATE SET `valid_from` = excluded.`valid_from`",
          {userID, utc(since)});
    });
  }

  base::Result<LifecycleChanges> LoadTokenState(const base::Time& now) override {
    LifecycleChanges out;
    // A token whose expires_at equals now is still loaded, in step with Prune, which deletes only
    // strictly earlier ones.
    if (auto st = readRevocations("WHERE `expires_at` >= ?", now, out); !st) return std::unexpected(st.error());
    // These rows carry no expiry, so the whole table is read. Closed rooms and bars are not filled
    // in by this method.
    if (auto st = readValidFrom("", std::nullopt, out); !st) return std::unexpected(st.error());
    return out;
  }

  base::Result<LifecycleChanges> ChangesSince(const base::Time& since) override {
    // The four queries are separate calls, not one transaction, so a write that lands between them
    // can show up in one list and not in another. Bounds are inclusive: with since at 10:00:05, a
    // row stamped 10:00:05 is returned, so a caller passing the last instant it saw can get that
    // row again.
    LifecycleChanges out;
    if (auto st = readRevocations("WHERE `revoked_at` >= ?", since, out); !st) return std::unexpected(st.error());
    if (auto st = readValidFrom("WHERE `valid_from` >= ?", since, out); !st) return std::unexpected(st.error());
    auto st = db_->Query("SELECT `id`,`closed_at` FROM `rooms` WHERE `closed_at` >= ? AND `status` = 'closed'",
                         {utc(since)}, [&](const Row& row) -> base::Status {
                           auto at = requiredTime(row, 1);
                           if (!at) return std::unexpected(at.error());
                           out.closedRooms.push_back({std::string(row.text(0)), *at});
                           return {};
                         });
    if (!st) return std::unexpected(st.error());
    st = db_->Query("SELECT `room_id`,`user_id`,`until`,`barred_at` FROM `room_bars` WHERE `barred_at` >= ?",
                    {utc(since)}, [&](const Row& row) -> base::Status {
                      auto until = requiredTime(row, 2);
                      if (!until) return std::unexpected(until.error());
                      auto at = requiredTime(row, 3);
                      if (!at) return std::unexpected(at.error());
                      out.bars.push_back({std::string(row.text(0)), std::string(row.text(1)), *until, *at});
                      return {};
                    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  base::Result<int64_t> Prune(const base::Time& now) override {
    int64_t n = 0;
    auto st = db_->Transaction([&](Conn& c) -> base::Status {
      // Exec reports no row count, so the rows are counted first, with the same condition and in
      // the same transaction as the delete.
      if (auto st = c.Query("SELECT count(*) FROM `revoked_tokens` WHERE `expires_at` < ?", {utc(now)},
                            [&](const Row& row) -> base::Status {
                              n = row.int64(0);
                              return {};
                            });
          !st)
        return st;
      if (auto st = c.Exec("DELETE FROM `revoked_tokens` WHERE `expires_at` < ?", {utc(now)}); !st) return st;
      // Bars that ran out are deleted too but stay out of the result: 3 old tokens and 2 old bars
      // return 3.
      return c.Exec("DELETE FROM `room_bars` WHERE `until` < ?", {utc(now)});
    });
    if (!st) return std::unexpected(st.error());
    return n;
  }

  base::Result<std::optional<Room>> CloseRoom(std::string_view roomID, const base::Time& at) override {
    std::optional<Room> found;
    auto st = db_->Transaction([&](Conn& c) -> base::Status {
      // The status test keeps the closed_at of the first closing; closing a closed room changes
      // nothing and still succeeds.
      if (auto st = c.Exec("UPDATE `rooms` SET `status` = 'closed', `closed_at` = ? WHERE `id` = ? AND `status` <> "
                           "'closed'",
                           {utc(at), roomID});
          !st)
        return st;
      // Runs after the update in the same transaction, so it sees the closed state. An unknown
      // roomID leaves found empty, which is returned as nullopt without an error.
      return c.Query("SELECT * FROM `rooms` WHERE id = ? LIMIT 1", {roomID}, [&](const Row& row) -> base::Status {
        auto r = LoadRoom(row);
        if (!r) return std::unexpected(r.error());
        found = std::move(*r);
        return {};
      });
    });
    if (!st) return std::unexpected(st.error());
    return found;
  }

  base::Status BarFromRoom(const RoomBar& bar, const base::Time& at) override {
    // A second bar for the same room and user replaces the first, even when its until is earlier,
    // and the new barred_at lets ChangesSince pick it up.
    return db_->Exec(
        "INSERT INTO `room_bars` (`room_id`,`user_id`,`until`,`barred_at`) VALUES (?,?,?,?) "
        "ON CONFLICT(`room_id`,`user_id`) DO UPDATE SET `until` = excluded.`until`, `barred_at` = "
        "excluded.`barred_at`",
        {std::string_view(bar.roomID), std::string_view(bar.userID), utc(bar.until), utc(at)});
  }

  base::Result<std::optional<base::Time>> BarredUntil(std::string_view roomID, std::string_view userID) override {
    // The stored instant is returned even when it has passed, so the caller compares it with the
    // clock. The primary key allows one row per pair; no row gives nullopt.
    std::optional<base::Time> until;
    auto st = db_->Query("SELECT `until` FROM `room_bars` WHERE `room_id` = ? AND `user_id` = ?", {roomID, userID},
                         [&](const Row& row) -> base::Status {
                           auto t = requiredTime(row, 0);
                           if (!t) return std::unexpected(t.error());
                           until = *t;
                           return {};
                         });
    if (!st) return std::unexpected(st.error());
    return until;
  }

 private:
  // The where text is pasted into the SQL and must hold exactly one placeholder, for t. Rows are
  // appended as they are read, so out may be partly filled after an error; both callers then drop
  // it.
  base::Status readRevocations(const std::string& where, const base::Time& t, LifecycleChanges& out) {
    return db_->Query("SELECT `jti`,`user_id`,`expires_at`,`revoked_at` FROM `revoked_tokens` " + where, {utc(t)},
                      [&](const Row& row) -> base::Status {
                        auto exp = requiredTime(row, 2);
                        if (!exp) return std::unexpected(exp.error());
                        auto at = requiredTime(row, 3);
                        if (!at) return std::unexpected(at.error());
                        out.revocations.push_back({std::string(row.text(0)), std::string(row.text(1)), *exp, *at});
                        return {};
                      });
  }

  base::Status readValidFrom(const std::string& where, std::optional<base::Time> t, LifecycleChanges& out) {
    // RowFn only refers to this callable, so it has to live until the query below returns.
    auto onRow = [&](const Row& row) -> base::Status {
      auto since = requiredTime(row, 1);
      if (!since) return std::unexpected(since.error());
      out.validFrom.push_back({std::string(row.text(0)), *since});
      return {};
    };
    const std::string sql = "SELECT `user_id`,`valid_from` FROM `user_tokens_valid_from` " + where;
    // The where text must hold a placeholder exactly when t is set.
    if (t) return db_->Query(sql, {utc(*t)}, onRow);
    return db_->Query(sql, {}, onRow);
  }

  std::shared_ptr<DB> db_;
};

}  // namespace

std::unique_ptr<domain::repositories::LifecycleRepository> NewLifecycleRepository(std::shared_ptr<DB> db) {
  return std::make_unique<LifecycleRepository>(std::move(db));
}

}  // namespace quillmesh::infrastructure::persistence::sqlite::repository
