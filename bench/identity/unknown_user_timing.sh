#!/usr/bin/env bash
# Sign-in timing by kind of failure: a wrong password for an existing name
# against a name nobody has. Both run one Argon2id verification, so their
# medians should be within noise of each other.
#
#   bench/identity/unknown_user_timing.sh [path/to/quillmesh]   (default: build-release/quillmesh)
#   ROUNDS (default 15) sign-ins of each kind, alternating.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rounds=${ROUNDS:-15}
source "$root/bench/server.sh" "${1:-}"

curl -sf "$base/api/auth/register" -d '{"username":"timing_user","password":"passw0rd"}' >/dev/null
for _ in $(seq "$rounds"); do
  curl -s -o /dev/null -w '%{time_total}\n' "$base/api/auth/login" \
    -d '{"username":"timing_user","password":"wrong0pass"}' >>"$tmp/wrong"
  curl -s -o /dev/null -w '%{time_total}\n' "$base/api/auth/login" \
    -d '{"username":"nobody_here","password":"wrong0pass"}' >>"$tmp/unknown"
done
median() { sort -n "$1" | sed -n "$(( (rounds + 1) / 2 ))p"; }
printf 'wrong password: median %s s\nunknown name:   median %s s\n' "$(median "$tmp/wrong")" "$(median "$tmp/unknown")"
