#!/usr/bin/env bash
# Room endpoints under keep-alive load, next to /health in the same run:
#   GET /api/rooms/:id/validate for an existing room and GET /api/rooms/my
#   with a valid token, 64 connections each (wrk, 2 threads), as ratios of
#   requests per second to /health;
#   the server's CPU per request (user + system from /proc/<pid>/stat over
#   each wrk run) of /health and of /api/rooms/my, and the CPU of the
#   listing's two statements through the raw SQLite API on the same database
#   file (bench_rooms), alternating ROUNDS times. The listing's floor is
#   /health plus the two raw statements; the ratio to it is printed.
#
#   bench/rooms/run.sh [path/to/quillmesh] [path/to/bench_rooms]
#     (defaults: build-release/quillmesh, build-release/bench/bench_rooms)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
duration=${DURATION:-8s}
rounds=${ROUNDS:-3}
raw_tool=${2:-$root/build-release/bench/bench_rooms}
command -v wrk >/dev/null || { echo "wrk is missing: scripts/setup.sh installs it" >&2; exit 1; }
[[ -x $raw_tool ]] || { echo "bench_rooms missing: build it with -DQUILLMESH_BENCH=ON" >&2; exit 1; }
source "$root/bench/server.sh" "${1:-}" "${DB_PARAMS:-}"

creds='{"username":"bencher","password":"passw0rd"}'
curl -sf "$base/api/auth/register" -d "$creds" >/dev/null
token=$(curl -sf "$base/api/auth/login" -d "$creds" | sed 's/.*"token":"\([^"]*\)".*/\1/')
for _ in $(seq 30); do curl -sf -X POST "$base/api/rooms/create" -H "Authorization: Bearer $token" >/dev/null; done
room=$(curl -sf -X POST "$base/api/rooms/create" -H "Authorization: Bearer $token" | sed 's/.*"id":"\([^"]*\)".*/\1/')
creator=$(curl -sf -H "Authorization: Bearer $token" "$base/api/rooms/my" | sed 's/.*"creator_id":"\([^"]*\)".*/\1/')

hz=$(getconf CLK_TCK)
ticks() { sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'; }
rate() { wrk -t2 -c64 -d"$duration" "$@" | awk '/Requests\/sec/ {print $2}'; }
cpu_per_request() {  # wrk arguments -> "requests_per_s us_per_request"
  local before after
  before=$(ticks)
  wrk -t2 -c64 -d"$duration" "$@" >"$tmp/wrk.out"
  after=$(ticks)
  awk -v c=$((after - before)) -v hz="$hz" '
    /requests in/ { n = $1 } /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.2f\n", rps, c / hz * 1e6 / n }' "$tmp/wrk.out"
}

validate=$(rate "$base/api/rooms/$room/validate")
for ((i = 1; i <= rounds; i++)); do
  echo "health $(cpu_per_request "$base/health")"
  echo "my $(cpu_per_request -H "Authorization: Bearer $token" "$base/api/rooms/my")"
  echo "raw 0 $("$raw_tool" --db "$tmp/bench.db" --creator "$creator" --seconds 3 | awk '$1 == "raw_us_per_listing" { print $2 }')"
done | tee "$tmp/results" | awk '{ printf "round: %-7s %8s req/s %8s us CPU\n", $1, $2, $3 }'

awk -v v="$validate" '
  { n[$1]++; rps[$1] += $2; cpu[$1] += $3; per[$1, n[$1]] = $3 }
  END {
    h = cpu["health"] / n["health"]; m = cpu["my"] / n["my"]; r = cpu["raw"] / n["raw"]
    printf "GET /health %8.0f req/s %7.2f us CPU per request\n", rps["health"] / n["health"], h
    printf "GET /api/rooms/my %8.0f req/s %7.2f us CPU per request\n", rps["my"] / n["my"], m
    printf "raw count + page statements %7.2f us CPU per listing\n", r
    printf "GET /api/rooms/:id/validate %8.0f req/s\n", v
    min = 1e9; max = 0
    for (i = 1; i <= n["my"]; i++) { x = per["my", i] / (per["health", i] + per["raw", i]); if (x < min) min = x; if (x > max) max = x }
    printf "my / (health + raw statements) CPU = %.2f (rounds %.2f-%.2f; target <= 1.2)\n", m / (h + r), min, max
    printf "validate / health req/s = %.2f (target >= 0.6)\n", v / (rps["health"] / n["health"])
  }' "$tmp/results"
