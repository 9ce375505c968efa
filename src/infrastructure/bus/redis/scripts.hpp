#pragma once
// What the instances keep in Redis and the Lua scripts that change it. Each
// script runs atomically, so the membership hash and the announcement
// published from it always agree, and no two instances ever announce one
// change twice.
//
// Keys and channels, all under one prefix:
//   <p>room:<room>    hash: user id -> "<instance>\n<connection>\n<user name>"
//   <p>rooms:<inst>   set of rooms where the instance has (or had) members
//   <p>instances      set of instances that hold or held members
//   <p>hb:<inst>      the instance's claim on its name: a random token of the
//                     instance's own, renewed every 2 s, expires after 10 s;
//                     marked when the instance reads concatenated relays
//   <p>clock          when (Redis's clock, ms) a heartbeat or reaper last ran
//   <p>awake          since when they have run without a gap
//   <p>r:<room>       channel: the room's join and leave announcements
//   <p>i:<inst>       channel: relayed messages for the instance's members
//
// An announcement is a kind byte ('J' join, 'L' leave, 'R' removed by the
// reaper) followed by fields, each as "<length>:<bytes>": the user, its
// name, the instance and connection that caused it (for 'R', that held the
// entry), then user id and hash value of every entry left in the room.
#include <string>
#include <string_view>

namespace quillmesh::infrastructure::bus::redis {

inline constexpr std::string_view kPrefix = "qm:";

inline std::string roomKey(std::string_view room) { return std::string(kPrefix) + "room:" + std::string(room); }
inline std::string roomsOfKey(std::string_view inst) { return std::string(kPrefix) + "rooms:" + std::string(inst); }
inline std::string instancesKey() { return std::string(kPrefix) + "instances"; }
inline std::string heartbeatKey(std::string_view inst) { return std::string(kPrefix) + "hb:" + std::string(inst); }
inline std::string roomChannel(std::string_view room) { return std::string(kPrefix) + "r:" + std::string(room); }
inline std::string instanceChannel(std::string_view inst) { return std::string(kPrefix) + "i:" + std::string(inst); }

#define QM_BUS_LUA_COMMON                                                        \
  "local function f(s) return #s .. ':' .. s end\n"                             \
  "local function owner(v) return string.sub(v, 1, string.find(v, '\\n', 1, true) - 1) end\n" \
  "local function announce(channel, kind, hash, user, name, inst, conn)\n"      \
  "  local msg = {kind, f(user), f(name), f(inst), f(conn)}\n"                  \
  "  local all = redis.call('HGETALL', hash)\n"                                 \
  "  for i = 1, #all, 2 do\n"                                                   \
  "    msg[#msg + 1] = f(all[i]); msg[#msg + 1] = f(all[i + 1])\n"              \
  "  end\n"                                                                     \
  "  redis.call('PUBLISH', channel, table.concat(msg))\n"                       \
  "end\n"                                                                       \
  "local function now()\n"                                                      \
  "  local t = redis.call('TIME')\n"                                            \
  "  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"       \
  "end\n"                                                                       \
  "local function tick(prefix, gap)\n"                                          \
  "  local t = now()\n"                                                         \
  "  local last = tonumber(redis.call('GET', prefix .. 'clock'))\n"             \
  "  if not last or t - last > gap then redis.call('SET', prefix .. 'awake', t) end\n" \
  "  redis.call('SET', prefix .. 'clock', t)\n"                                 \
  "  return t\n"                                                                \
  "end\n"                                                                       \
  "local function forget(prefix, room, inst)\n"                                 \
  "  for _, v in ipairs(redis.call('HVALS', prefix .. 'room:' .. room)) do\n"   \
  "    if owner(v) == inst then return end\n"                                   \
  "  end\n"                                                                     \
  "  redis.call('SREM', prefix .. 'rooms:' .. inst, room)\n"                    \
  "end\n"

// What the join script answers when the room holds its limit already.
inline constexpr long long joinRoomFull = 0;

// KEYS: room hash, the instance's room set, the instance set.
// ARGV: room, user, user name, instance, connection, room channel, the
// room's limit of members ("0" for none).
// The entry is the new connection's whoever held it; every instance that
// holds the old one closes it when the announcement reaches it. A user
// without an entry is refused (joinRoomFull, nothing announced, nothing
// changed) when the room holds its limit; the count and the entry are taken
// in one script, so two instances can never both admit the last place.
inline constexpr std::string_view joinScript = QM_BUS_LUA_COMMON
    "local limit = tonumber(ARGV[7]) or 0\n"
    "if limit > 0 and redis.call('HEXISTS', KEYS[1], ARGV[2]) == 0 and redis.call('HLEN', KEYS[1]) >= limit then\n"
    "  return 0\n"
    "end\n"
    "redis.call('HSET', KEYS[1], ARGV[2], ARGV[4] .. '\\n' .. ARGV[5] .. '\\n' .. ARGV[3])\n"
    "redis.call('SADD', KEYS[2], ARGV[1])\n"
    "redis.call('SADD', KEYS[3], ARGV[4])\n"
    "announce(ARGV[6], 'J', KEYS[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5])\n"
    "return 1\n";

// What the leave script answers when another connection holds the entry.
inline constexpr long long leaveHeldByOther = 2;

// KEYS: room hash. ARGV: room, user, user name, instance, connection, room
// channel, key prefix. Deletes the user's entry only when it holds this
// instance's connection, and announces the leave; also announced when there
// was no entry. An entry another connection holds (the user came back
// elsewhere) stays, unannounced, and the answer is leaveHeldByOther.
inline constexpr std::string_view leaveScript = QM_BUS_LUA_COMMON
    "local old = redis.call('HGET', KEYS[1], ARGV[2])\n"
    "if old then\n"
    "  local mine = ARGV[4] .. '\\n' .. ARGV[5] .. '\\n'\n"
    "  if string.sub(old, 1, #mine) ~= mine then return 2 end\n"
    "  redis.call('HDEL', KEYS[1], ARGV[2])\n"
    "  forget(ARGV[7], ARGV[1], owner(old))\n"
    "end\n"
    "announce(ARGV[6], 'L', KEYS[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5])\n"
    "return old and 1 or 0\n";

// Heartbeats and reapers tick a clock kept on Redis's own time; a gap longer
// than this between two ticks means Redis itself was stopped or out of
// everyone's reach, not that one instance went silent.
inline constexpr std::string_view clockGapMs = "4000";

// KEYS: the instance's claim. ARGV: its token, the claim's lifetime (ms).
// Takes the name when it is free or already this instance's (1), refuses
// when another process holds it (0).
inline constexpr std::string_view claimScript =
    "local v = redis.call('GET', KEYS[1])\n"
    "if v and v ~= ARGV[1] then return 0 end\n"
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])\n"
    "return 1\n";

// KEYS: the instance's claim. ARGV: its token. Gives the name up, if it is
// still this instance's, when the instance stops.
inline constexpr std::string_view releaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end\n"
    "return 0\n";

// How a claim's token ends when its instance reads relays concatenated into
// one message (wire.hpp); instances of earlier builds claim without it, and
// get every relay in a message of its own.
inline constexpr std::string_view readsConcatenatedMark = "+c";

// KEYS: the instance's claim. ARGV: its token, the claim's lifetime (ms), key
// prefix, clock gap (ms), readsConcatenatedMark. Renews the claim only while
// it still holds this instance's token ({1, ...}); a lapsed or taken claim is
// not renewed ({0}): the instance may have been reaped meanwhile and must
// register again. After the 1 come the instances holding members whose
// claims carry the mark.
inline constexpr std::string_view heartbeatScript = QM_BUS_LUA_COMMON
    "tick(ARGV[3], tonumber(ARGV[4]))\n"
    "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return {0} end\n"
    "redis.call('PEXPIRE', KEYS[1], ARGV[2])\n"
    "local out = {1}\n"
    "for _, inst in ipairs(redis.call('SMEMBERS', ARGV[3] .. 'instances')) do\n"
    "  local v = redis.call('GET', ARGV[3] .. 'hb:' .. inst)\n"
    "  if v and #v >= #ARGV[5] and string.sub(v, -#ARGV[5]) == ARGV[5] then out[#out + 1] = inst end\n"
    "end\n"
    "return out\n";

// ARGV: key prefix, an instance to clear now ("" for every instance whose
// claim has lapsed), a claim's lifetime (ms), clock gap (ms). Every entry of
// such an instance is deleted and its removal announced, exactly once since
// the deletion and the announcement are one step. Lapsed claims are acted on
// only once heartbeats have been reaching Redis for a whole claim lifetime:
// after Redis itself stood still, every claim may have lapsed meanwhile, and
// the live instances get that long to renew theirs. Returns the number of
// instances cleared.
inline constexpr std::string_view reapScript = QM_BUS_LUA_COMMON
    "local prefix = ARGV[1]\n"
    "local function reap(inst)\n"
    "  for _, room in ipairs(redis.call('SMEMBERS', prefix .. 'rooms:' .. inst)) do\n"
    "    local hash = prefix .. 'room:' .. room\n"
    "    local all = redis.call('HGETALL', hash)\n"
    "    for i = 1, #all, 2 do\n"
    "      local v = all[i + 1]\n"
    "      if owner(v) == inst then\n"
    "        local rest = string.sub(v, #inst + 2)\n"
    "        local nl = string.find(rest, '\\n', 1, true)\n"
    "        redis.call('HDEL', hash, all[i])\n"
    "        announce(prefix .. 'r:' .. room, 'R', hash, all[i], string.sub(rest, nl + 1), inst,\n"
    "                 string.sub(rest, 1, nl - 1))\n"
    "      end\n"
    "    end\n"
    "  end\n"
    "  redis.call('DEL', prefix .. 'rooms:' .. inst)\n"
    "  redis.call('SREM', prefix .. 'instances', inst)\n"
    "end\n"
    "if ARGV[2] ~= '' then reap(ARGV[2]) return 1 end\n"
    "local t = tick(prefix, tonumber(ARGV[4]))\n"
    "if t - tonumber(redis.call('GET', prefix .. 'awake')) < tonumber(ARGV[3]) then return 0 end\n"
    "local n = 0\n"
    "for _, inst in ipairs(redis.call('SMEMBERS', prefix .. 'instances')) do\n"
    "  if redis.call('EXISTS', prefix .. 'hb:' .. inst) == 0 then reap(inst); n = n + 1 end\n"
    "end\n"
    "return n\n";

#undef QM_BUS_LUA_COMMON

}  // namespace quillmesh::infrastructure::bus::redis
