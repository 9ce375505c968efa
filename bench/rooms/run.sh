#!/usr/bin/env bash
# Room endpoints under keep-alive load, next to /health in the same run:
#   GET /api/rooms/:id/validate for an existing room and GET /api/rooms/my
#   with a valid token, 64 connections each, printed as ratios to /health.
#
#   bench/rooms/run.sh [path/to/quillmesh]   (default: build-release/quillmesh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
server=${1:-$root/build-release/quillmesh}
duration=${DURATION:-10s}
[[ -x $server ]] || { echo "build the server first: cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-release quillmesh" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: scripts/setup.sh installs it" >&2; exit 1; }

tmp=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() { [[ -n ${pid:-} ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

QUILLMESH_MODE=release JWT_SECRET='Bench-Secret-0123456789-abcdefghijkl' \
  "$server" -addr "127.0.0.1:$port" -db "$tmp/bench.db${DB_PARAMS:-}" >"$tmp/access.log" 2>"$tmp/server.log" &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -sf "$base/health" >/dev/null && break; sleep 0.1; done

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
