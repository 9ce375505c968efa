#!/usr/bin/env bash
# The REST reads on PostgreSQL against what PostgreSQL itself can serve on
# this machine, at the same concurrency, in one run:
#   - the floor: `bench_repository floor`, the validate statement and the
#     listing's two statements through libpq in pipeline mode over PG_CONNS
#     connections, CONNECTIONS requests in flight;
#   - the server on that PostgreSQL: GET /api/rooms/:id/validate and
#     GET /api/rooms/my under wrk with CONNECTIONS keep-alive connections,
#     its CPU per request (user + system from /proc, every thread) and the
#     CPU of the PostgreSQL processes;
#   - the same server on SQLite, same requests, for CPU per request;
#   - GET /ping on the server on PostgreSQL: what no request can exceed.
# The three alternate ROUNDS times, so load from elsewhere falls on all
# alike; the script prints each round and the ratios of the targets:
# validate req/s / floor statements/s, my req/s / floor pairs/s (>= 0.7),
# and CPU per request on PostgreSQL / on SQLite (<= 1.3).
#
#   bench/repository/pg_floor.sh [path/to/quillmesh] [path/to/bench_repository]
#     (defaults: build-release/quillmesh, build-release/bench/bench_repository)
# Environment: DURATION (8s), ROUNDS (3), CONNECTIONS (64), THREADS (2),
# PG_CONNS (4), ROOMS (31 rooms of one user, as bench/rooms), FLOOR_SYNC
# (batch: one sync per batch of requests; each: one per request).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
server=${1:-$root/build-release/quillmesh}
tool=${2:-$root/build-release/bench/bench_repository}
duration=${DURATION:-8s}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
pg_conns=${PG_CONNS:-4}
rooms=${ROOMS:-31}
floor_sync=${FLOOR_SYNC:-batch}
secret='Bench-Secret-0123456789-abcdefghijkl'
build_hint="cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMESH_BENCH=ON && ninja -C build-release quillmesh bench_repository"
command -v wrk >/dev/null || { echo "wrk is missing: scripts/setup.sh installs it" >&2; exit 1; }
[[ -x $server ]] || { echo "server binary missing: $build_hint" >&2; exit 1; }
[[ -x $tool ]] || { echo "bench_repository missing: $build_hint" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
source "$root/bench/services.sh"
mkdir "$tmp/pg"
start_own_postgres "$tmp/pg"
pids+=($pgpid)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start() {  # port database -> spid
  QUILLMESH_MODE=release JWT_SECRET=$secret "$server" -addr "127.0.0.1:$1" -db "$2" >/dev/null 2>>"$tmp/server.log" &
  spid=$!
  pids+=($spid)
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1/health" >/dev/null && return 0; sleep 0.1; done
  echo "the server on $2 did not start: $(cat "$tmp/server.log")" >&2
  exit 1
}
# One user with ROOMS rooms; sets token, room (the last made) and creator.
populate() {  # port
  local base="http://127.0.0.1:$1" creds='{"username":"bencher","password":"passw0rd"}'
  curl -sf "$base/api/auth/register" -d "$creds" >/dev/null
  token=$(curl -sf "$base/api/auth/login" -d "$creds" | sed 's/.*"token":"\([^"]*\)".*/\1/')
  for _ in $(seq $((rooms - 1))); do curl -sf -X POST "$base/api/rooms/create" -H "Authorization: Bearer $token" >/dev/null; done
  room=$(curl -sf -X POST "$base/api/rooms/create" -H "Authorization: Bearer $token" | sed 's/.*"id":"\([^"]*\)".*/\1/')
  creator=$(curl -sf -H "Authorization: Bearer $token" "$base/api/rooms/my" | sed 's/.*"creator_id":"\([^"]*\)".*/\1/')
}

pg_port=$(free_port)
start "$pg_port" "$pg_uri"
pg_pid=$spid
populate "$pg_port"
pg_token=$token pg_room=$room pg_creator=$creator
lite_port=$(free_port)
start "$lite_port" "$tmp/bench.db"
lite_pid=$spid
populate "$lite_port"
lite_token=$token lite_room=$room

cpu_ns() {  # pids...: CPU time of every thread, in nanoseconds
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{ s += $1 } END { printf "%.0f\n", s }'
}
postgres_pids() { echo "$pgpid" $(ps -o pid= --ppid "$pgpid"); }
# PostgreSQL's processes come and go (backends of the floor tool ending,
# autovacuum workers): each one's CPU is read apart, as "pid ns" lines.
cpu_by_pid() {  # pids...
  local p
  for p in "$@"; do
    cat /proc/"$p"/task/*/schedstat 2>/dev/null | awk -v p="$p" '{ s += $1 } END { if (NR) printf "%s %.0f\n", p, s }'
  done
}
# CPU spent between two cpu_by_pid readings by the processes alive at the
# second: a process that started meanwhile counts whole; one that ended is
# missed (it would otherwise make the sum fall).
cpu_between() {  # first second
  awk 'NR == FNR { a[$1] = $2; next } { s += $2 - ($1 in a ? a[$1] : 0) } END { printf "%.0f\n", s }' \
    <(echo "$1") <(echo "$2")
}
# wrk against one server -> "requests_per_s server_us_per_request postgres_us_per_request"
load() {  # server-pid url [wrk arguments]
  local srv=$1 url=$2 s0 s1 p0 p1
  shift 2
  s0=$(cpu_ns "$srv")
  p0=$(cpu_by_pid $(postgres_pids))
  wrk -t"$threads" -c"$connections" -d"$duration" "$@" "$url" >"$tmp/wrk.out"
  s1=$(cpu_ns "$srv")
  p1=$(cpu_by_pid $(postgres_pids))
  awk -v s=$((s1 - s0)) -v p="$(cpu_between "$p0" "$p1")" '
    /requests in/ { n = $1 } /^Requests\/sec:/ { rps = $2 } /Non-2xx/ { bad = $NF }
    END {
      if (bad + 0 > 0) print "wrk: " bad " answers were not 2xx" > "/dev/stderr"
      printf "%.0f %.2f %.2f\n", rps, s / 1e3 / n, p / 1e3 / n
    }' "$tmp/wrk.out"
}
floor() {  # kind -> "per_s backend_us_per_request"
  local out
  out=$("$tool" floor --conninfo "$pg_uri" --kind "$1" --room "$pg_room" --creator "$pg_creator" \
    --concurrency "$connections" --conns "$pg_conns" --seconds "${duration%s}" --sync "$floor_sync")
  awk -v k="floor_$1" '
    $1 == k "_statements_per_s" { st = $2 } $1 == k "_requests_per_s" || $1 == k "_pairs_per_s" { r = $2 }
    $1 == k "_backend_cpu_us_per_request" { b = $2 } END { print r, st, b }' <<<"$out"
}

for ((i = 1; i <= rounds; i++)); do
  echo "round $i floor_validate $(floor validate)"
  # The cheapest request there is, on the same server and connections: the
  # most any REST request can reach here, whatever its database does.
  echo "round $i pg_ping $(load "$pg_pid" "http://127.0.0.1:$pg_port/ping")"
  echo "round $i pg_validate $(load "$pg_pid" "http://127.0.0.1:$pg_port/api/rooms/$pg_room/validate")"
  echo "round $i lite_validate $(load "$lite_pid" "http://127.0.0.1:$lite_port/api/rooms/$lite_room/validate")"
  echo "round $i floor_my $(floor my)"
  echo "round $i pg_my $(load "$pg_pid" "http://127.0.0.1:$pg_port/api/rooms/my" -H "Authorization: Bearer $pg_token")"
  echo "round $i lite_my $(load "$lite_pid" "http://127.0.0.1:$lite_port/api/rooms/my" -H "Authorization: Bearer $lite_token")"
done | tee "$tmp/results"

awk -v c="$connections" -v pc="$pg_conns" -v sy="$floor_sync" '
  { v[$2, $3] = $4; x[$2, $3] = $5; y[$2, $3] = $6; if ($2 > n) n = $2 }
  function ratio(a, b) { return b + 0 > 0 ? a / b : 0 }
  END {
    printf "\n%d in flight (wrk: %d connections; floor: %d PostgreSQL connections in pipeline mode, %s)\n", c, c, pc, (sy == "each" ? "a sync per request" : "a sync per batch")
    printf "%-6s %-44s %10s %10s %10s %10s\n", "round", "", "floor", "PostgreSQL", "SQLite", "ratio"
    for (i = 1; i <= n; i++) {
      printf "%-6d %-44s %10s %10s %10s %10.2f  (target >= 0.7)\n", i, "validate: req/s, floor statements/s", v[i, "floor_validate"], v[i, "pg_validate"], v[i, "lite_validate"], ratio(v[i, "pg_validate"], v[i, "floor_validate"])
      printf "%-6s %-44s %10s %10s %10s %10.2f  (the ceiling of any request)\n", "", "GET /ping: req/s, floor statements/s", v[i, "floor_validate"], v[i, "pg_ping"], "", ratio(v[i, "pg_ping"], v[i, "floor_validate"])
      printf "%-6s %-44s %10s %10s %10s %10.2f  (target >= 0.7)\n", "", "my: req/s, floor pairs/s", v[i, "floor_my"], v[i, "pg_my"], v[i, "lite_my"], ratio(v[i, "pg_my"], v[i, "floor_my"])
      printf "%-6s %-44s %10s %10s %10s %10.2f  (target <= 1.3)\n", "", "validate: server CPU per request (us)", "", x[i, "pg_validate"], x[i, "lite_validate"], ratio(x[i, "pg_validate"], x[i, "lite_validate"])
      printf "%-6s %-44s %10s %10s %10s %10.2f  (target <= 1.3)\n", "", "my: server CPU per request (us)", "", x[i, "pg_my"], x[i, "lite_my"], ratio(x[i, "pg_my"], x[i, "lite_my"])
      printf "%-6s %-44s %10s %10s\n", "", "validate: PostgreSQL CPU per request (us)", y[i, "floor_validate"], y[i, "pg_validate"]
      printf "%-6s %-44s %10s %10s\n", "", "my: PostgreSQL CPU per request (us)", y[i, "floor_my"], y[i, "pg_my"]
    }
  }' "$tmp/results"
