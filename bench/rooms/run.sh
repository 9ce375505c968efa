#!/usr/bin/env bash
# Room endpoints under keep-alive load, next to /health in the same run:
#   GET /api/rooms/:id/validate for an existing room and GET /api/rooms/my
#   with a valid token, 64 connections each, printed as ratios to /health.
#
#   bench/rooms/run.sh [path/to/quillmesh]   (default: build-release/quillmesh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
duration=${DURATION:-10s}
command -v wrk >/dev/null || { echo "wrk is missing: scripts/setup.sh installs it" >&2; exit 1; }
source "$root/bench/server.sh" "${1:-}" "${DB_PARAMS:-}"

creds='{"username":"bencher","password":"passw0rd"}'
curl -sf "$base/api/auth/register" -d "$creds" >/dev/null
token=$(curl -sf "$base/api/auth/login" -d "$creds" | sed 's/.*"token":"\([^"]*\)".*/\1/')
for _ in $(seq 30); do curl -sf -X POST "$base/api/rooms/create" -H "Authorization: Bearer $token" >/dev/null; done
room=$(curl -sf -X POST "$base/api/rooms/create" -H "Authorization: Bearer $token" | sed 's/.*"id":"\([^"]*\)".*/\1/')

rate() { wrk -t2 -c64 -d"$duration" "$@" | awk '/Requests\/sec/ {print $2}'; }
health=$(rate "$base/health")
validate=$(rate "$base/api/rooms/$room/validate")
mine=$(rate -H "Authorization: Bearer $token" "$base/api/rooms/my")

printf '%-28s %12s req/s\n' "GET /health" "$health" "GET /api/rooms/:id/validate" "$validate" "GET /api/rooms/my" "$mine"
awk -v h="$health" -v v="$validate" -v m="$mine" 'BEGIN {
  printf "validate / health = %.2f (target >= 0.6)\n", v / h
  printf "my / health       = %.2f (target >= 0.4)\n", m / h
}'
