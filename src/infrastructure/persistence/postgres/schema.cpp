#include "infrastructure/persistence/postgres/schema.hpp"

#include <string_view>

namespace quillmesh::infrastructure::persistence::postgres {
namespace {

// Any fixed number shared by every instance of the service; it only has to
// differ from the advisory locks other software takes in the same database.
constexpr const char* kTakeSchemaLock = "SELECT pg_advisory_xact_lock(7235981046519)";

// The same tables as the embedded engine's, in PostgreSQL's own types. The
// creator of a room must be a stored user, as the embedded engine's trigger
// requires; here that is a foreign key. updated_at follows every update.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id text PRIMARY KEY,
  username text NOT NULL,
  password_hash text NOT NULL,
  created_at timestamptz NOT NULL,
  updated_at timestamptz
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_users_username ON users (username);
CREATE INDEX IF NOT EXISTS ix_users_created_at ON users (created_at);

CREATE TABLE IF NOT EXISTS rooms (
  id text PRIMARY KEY,
  creator_id text NOT NULL,
  status text NOT NULL DEFAULT 'active',
  created_at timestamptz NOT NULL,
  closed_at timestamptz,
  updated_at timestamptz,
  CONSTRAINT chk_rooms_status CHECK (status IN ('active', 'closed')),
  CONSTRAINT fk_rooms_creator_id FOREIGN KEY (creator_id) REFERENCES users (id)
);
CREATE INDEX IF NOT EXISTS ix_rooms_creator_id ON rooms (creator_id);
CREATE INDEX IF NOT EXISTS ix_rooms_status ON rooms (status);
CREATE INDEX IF NOT EXISTS ix_rooms_created_at ON rooms (created_at);

CREATE TABLE IF NOT EXISTS revoked_tokens (
  jti text PRIMARY KEY,
  user_id text NOT NULL,
  expires_at timestamptz NOT NULL,
  revoked_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_revoked_tokens_revoked_at ON revoked_tokens (revoked_at);
CREATE INDEX IF NOT EXISTS ix_revoked_tokens_expires_at ON revoked_tokens (expires_at);

CREATE TABLE IF NOT EXISTS user_tokens_valid_from (
  user_id text PRIMARY KEY,
  valid_from timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_user_tokens_valid_from_valid_from ON user_tokens_valid_from (valid_from);

CREATE TABLE IF NOT EXISTS room_bars (
  room_id text NOT NULL,
  user_id text NOT NULL,
  until timestamptz NOT NULL,
  barred_at timestamptz NOT NULL,
  PRIMARY KEY (room_id, user_id)
);
CREATE INDEX IF NOT EXISTS ix_room_bars_barred_at ON room_bars (barred_at);
CREATE INDEX IF NOT EXISTS ix_rooms_closed_at ON rooms (closed_at);

CREATE OR REPLACE FUNCTION quillmesh_touch_updated_at() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  NEW.updated_at := now();
  RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS trg_users_updated_at ON users;
CREATE TRIGGER trg_users_updated_at BEFORE UPDATE ON users
  FOR EACH ROW EXECUTE FUNCTION quillmesh_touch_updated_at();
DROP TRIGGER IF EXISTS trg_rooms_updated_at ON rooms;
CREATE TRIGGER trg_rooms_updated_at BEFORE UPDATE ON rooms
  FOR EACH ROW EXECUTE FUNCTION quillmesh_touch_updated_at();
)sql";

// One row, true when every object the schema above makes when missing is
// there (the constraints come with their table). Asked first, so that a
// start against a complete schema runs no DDL at all: a role that may only
// read and write the tables starts, and nothing takes the tables' exclusive
// locks while other instances serve.
constexpr const char* kSchemaComplete = R"sql(
SELECT (SELECT count(*) FROM unnest(ARRAY['users', 'rooms', 'ux_users_username', 'ix_users_created_at',
                                          'ix_rooms_creator_id', 'ix_rooms_status', 'ix_rooms_created_at',
                                          'revoked_tokens', 'ix_revoked_tokens_revoked_at',
                                          'ix_revoked_tokens_expires_at', 'user_tokens_valid_from',
                                          'ix_user_tokens_valid_from_valid_from', 'room_bars',
                                          'ix_room_bars_barred_at', 'ix_rooms_closed_at']) AS n
         WHERE to_regclass(n) IS NULL) = 0
   AND (SELECT count(*) FROM pg_trigger
         WHERE NOT tgisinternal
           AND ((tgrelid = to_regclass('users') AND tgname = 'trg_users_updated_at')
             OR (tgrelid = to_regclass('rooms') AND tgname = 'trg_rooms_updated_at'))) = 2
)sql";

constexpr std::string_view kInsufficientPrivilege = "42501";

}  // namespace

base::Status InitSchema(DB* db) {
  if (db == nullptr) return base::fail("database connection is nil");
  auto lease = db->Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto st = (*lease)->Transaction([](Conn& c) -> base::Status {
    if (auto st = c.Script(kTakeSchemaLock); !st) return st;
    auto complete = c.Run(kSchemaComplete, {});
    if (!complete) return std::unexpected(complete.error());
    if (complete->count() == 1 && complete->boolean(0, 0)) return {};
    return c.Script(kSchema);
  });
  if (!st && (*lease)->lastFailure().sqlstate == kInsufficientPrivilege) {
    return base::fail(st.error().message +
                      "; create the tables once as a role that may (the server then needs only to read and write them)");
  }
  return st;
}

}  // namespace quillmesh::infrastructure::persistence::postgres
