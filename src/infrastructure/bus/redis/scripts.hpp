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
//   <p>hb:<inst>      heartbeat, renewed every 2 s, expires after 10 s
//   <p>r:<room>       channel: the room's join and leave announcements
//   <p>i:<inst>       channel: relayed messages for the instance's members
//
// An announcement is a kind byte ('J' or 'L') followed by fields, each as
// "<length>:<bytes>": the user, its name, the instance and connection that
// caused it, then user id and hash value of every entry left in the room.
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
  "local function forget(prefix, room, inst)\n"                                 \
  "  for _, v in ipairs(redis.call('HVALS', prefix .. 'room:' .. room)) do\n"   \
  "    if owner(v) == inst then return end\n"                                   \
  "  end\n"                                                                     \
  "  redis.call('SREM', prefix .. 'rooms:' .. inst, room)\n"                    \
  "end\n"

// KEYS: room hash, the instance's room set, the instance set.
// ARGV: room, user, user name, instance, connection, room channel.
// The entry is the new connection's whoever held it; every instance that
// holds the old one closes it when the announcement reaches it.
inline constexpr std::string_view joinScript = QM_BUS_LUA_COMMON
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

// ARGV: key prefix, and an instance to clear now ("" for every instance whose
// heartbeat has expired). Every entry of such an instance is deleted and its
// leave announced, exactly once since the deletion and the announcement are
// one step. Returns the number of instances cleared.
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
    "        announce(prefix .. 'r:' .. room, 'L', hash, all[i], string.sub(rest, nl + 1), inst,\n"
    "                 string.sub(rest, 1, nl - 1))\n"
    "      end\n"
    "    end\n"
    "  end\n"
    "  redis.call('DEL', prefix .. 'rooms:' .. inst)\n"
    "  redis.call('SREM', prefix .. 'instances', inst)\n"
    "end\n"
    "if ARGV[2] ~= '' then reap(ARGV[2]) return 1 end\n"
    "local n = 0\n"
    "for _, inst in ipairs(redis.call('SMEMBERS', prefix .. 'instances')) do\n"
    "  if redis.call('EXISTS', prefix .. 'hb:' .. inst) == 0 then reap(inst); n = n + 1 end\n"
    "end\n"
    "return n\n";

#undef QM_BUS_LUA_COMMON

}  // namespace quillmesh::infrastructure::bus::redis
