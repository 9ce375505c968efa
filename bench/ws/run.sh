#!/usr/bin/env bash
# Signalling load figures for this server, the reference relay on the ws
# package (bench/ws/reference) and the floor forwarder (bench_ws forward: bytes
# between fixed pairs of sockets, no WebSocket, no JSON), measured the same
# way one after the other:
#   relay: 50 pairs in 50 rooms, 8 offers of 1.5 KB in flight per side, each
#          answered, 10 s; then one pair with one offer in flight. Twice: with
#          the client coalescing what it has queued into one write ("batched")
#          and with every message in its own send ("single", as browsers do);
#          Single sends also measure the floor re-arming each read, as an
#          event loop on Asio's epoll reactor must;
#   idle:  10,000 joined connections from 8 loopback source addresses;
#   cross: the batched relay figures again with the rooms shared by two
#          instances through a Redis of the script's own, each pair split over
#          both (CPU summed over both instances and Redis), beside ours on one;
#          and the floor of that topology beside the floor of one relay: two
#          forwarders that each pass their side to a third, which pairs them;
#          then two forwarders through Redis itself, on one loop a side and
#          on as many loops a side as an instance of ours runs.
# Each measurement starts a fresh server process.
# ONLY=cross runs just the batched relay of ours and of the floor, each on one
# relay and across two; ours across two is skipped when redis-server is missing.
#
#   bench/ws/run.sh [path/to/quillmesh] [path/to/bench_ws]
#     (defaults: build-release/quillmesh and build-release/bench/bench_ws)
# Environment: SECONDS_RUN (default 10), CONNS (default 10000), PAIRS (default 50),
# SKIP_IDLE=1 leaves out the idle measurement; BASELINE=path/to/another/quillmesh
# measures that build's relay figures too, between ours and the floor.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
server=${1:-$root/build-release/quillmesh}
tool=${2:-$root/build-release/bench/bench_ws}
run_seconds=${SECONDS_RUN:-10}
conns=${CONNS:-10000}
pairs=${PAIRS:-50}
secret='Bench-Secret-0123456789-abcdefghijkl'
build_hint="cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMESH_BENCH=ON && ninja -C build-release quillmesh bench_ws"
[[ -x $server ]] || { echo "server binary missing: $build_hint" >&2; exit 1; }
[[ -x $tool ]] || { echo "bench_ws missing: $build_hint" >&2; exit 1; }
command -v node >/dev/null || { echo "node is missing: scripts/setup.sh installs it" >&2; exit 1; }
if [[ ! -d $root/bench/ws/reference/node_modules/ws ]]; then
  (cd "$root/bench/ws/reference" && npm install --no-audit --no-fund >/dev/null)
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# Server and load tool are separate processes: each holds one end of every connection.
[[ $(ulimit -n) -ge $((conns + 256)) ]] || ulimit -n $((conns + 256))

tmp=$(mktemp -d)
pid=
others=()  # second instance and Redis of the cross measurement
stop() {
  for p in $pid "${others[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pid=
  others=()
}
trap 'stop; rm -rf "$tmp"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits until each named log in $tmp says "listening" (the floor tools and
# the reference print it once their port is open).
await_listening() {
  local log
  for log in "$@"; do
    for _ in $(seq 100); do grep -q listening "$tmp/$log.log" 2>/dev/null && break; sleep 0.1; done
  done
}
# Redis of our own on a Unix socket in the temporary directory; its pid goes
# to others.
source "$root/bench/services.sh"
start_redis() {
  start_own_redis "$tmp"
  others+=($redispid)
}

# Starts a server ("ours" or "reference") and sets pid, port and room_token.
start() {
  port=$(free_port)
  room_token=
  if [[ $1 == ours || $1 == baseline ]]; then
    local bin=$server
    [[ $1 == baseline ]] && bin=$BASELINE
    rm -f "$tmp"/bench.db*
    QUILLMESH_MODE=release JWT_SECRET=$secret "$bin" -addr "127.0.0.1:$port" -db "$tmp/bench.db" \
      >/dev/null 2>"$tmp/server.log" &
    pid=$!
    local base="http://127.0.0.1:$port"
    for _ in $(seq 100); do curl -sf "$base/health" >/dev/null && break; sleep 0.1; done
    local creds='{"username":"bencher","password":"passw0rd"}'
    curl -sf "$base/api/auth/register" -d "$creds" >/dev/null
    room_token=$(curl -sf "$base/api/auth/login" -d "$creds" | sed 's/.*"token":"\([^"]*\)".*/\1/')
  elif [[ $1 == floor || $1 == rearmfloor ]]; then
    local rearm=0
    [[ $1 == rearmfloor ]] && rearm=1
    "$tool" forward --port "$port" --rearm "$rearm" >"$tmp/floor.log" &
    pid=$!
    await_listening floor
  else
    JWT_SECRET=$secret node "$root/bench/ws/reference/server.js" "$port" 2>"$tmp/reference.log" &
    pid=$!
    await_listening reference
  fi
}

# Redis on a Unix socket in the temporary directory, then two instances
# sharing it and one SQLite file; sets pid, port, port2, room_token, others.
start_cross() {
  rm -f "$tmp"/bench.db*
  start_redis
  port=$(free_port)
  port2=$(free_port)
  QUILLMESH_MODE=release JWT_SECRET=$secret "$server" -addr "127.0.0.1:$port" -db "$tmp/bench.db" \
    -bus "unix://$tmp/redis.sock" -instance bench-1 >/dev/null 2>"$tmp/server.log" &
  pid=$!
  local base="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -sf "$base/health" >/dev/null && break; sleep 0.1; done
  QUILLMESH_MODE=release JWT_SECRET=$secret "$server" -addr "127.0.0.1:$port2" -db "$tmp/bench.db" \
    -bus "unix://$tmp/redis.sock" -instance bench-2 >/dev/null 2>"$tmp/server2.log" &
  others+=($!)
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port2/health" >/dev/null && break; sleep 0.1; done
  local creds='{"username":"bencher","password":"passw0rd"}'
  curl -sf "$base/api/auth/register" -d "$creds" >/dev/null
  room_token=$(curl -sf "$base/api/auth/login" -d "$creds" | sed 's/.*"token":"\([^"]*\)".*/\1/')
}

measure_cross() {
  command -v redis-server >/dev/null || { echo "cross skipped: redis-server missing" >&2; return 0; }
  start_cross
  local extra
  extra=$(IFS=,; echo "${others[*]}")
  "$tool" relay --port "$port" --port2 "$port2" --extra-pids "$extra" --secret "$secret" --pid "$pid" \
    --pairs "$pairs" --seconds "$run_seconds" --room-token "$room_token" | sed "s/^/cross batched /"
  stop
}

# client -> forwarder -> pairing forwarder -> forwarder -> client: the hops of
# a relay across instances, at the floor's cost per hop.
measure_cross_floor() {
  local hub side1 side2
  hub=$(free_port)
  side1=$(free_port)
  side2=$(free_port)
  "$tool" forward --port "$hub" >"$tmp/hub.log" &
  others+=($!)
  "$tool" forward --port "$side2" --upstream "$hub" >"$tmp/side2.log" &
  others+=($!)
  "$tool" forward --port "$side1" --upstream "$hub" >"$tmp/side1.log" &
  pid=$!
  await_listening hub side1 side2
  local extra
  extra=$(IFS=,; echo "${others[*]}")
  "$tool" relay --port "$side1" --port2 "$side2" --extra-pids "$extra" --floor 1 --secret "$secret" --pid "$pid" \
    --pairs "$pairs" --seconds "$run_seconds" | sed "s/^/crossfloor batched /"
  stop
}

# client -> side a -> Redis -> side b -> client: the hops of a relay across
# instances with Redis itself as the broker, at a byte forwarder's cost at
# the ends. With a loop count above 1 each side is laid out as an instance
# of ours: that many loops reading clients, one thread reading Redis.
measure_redis_floor() {
  command -v redis-server >/dev/null || return 0
  local loops=${1:-1} label=redisfloor
  [[ $loops -gt 1 ]] && label=redisfloorloops
  start_redis
  local side1 side2 extra
  side1=$(free_port)
  side2=$(free_port)
  "$tool" forward --port "$side2" --redis "$tmp/redis.sock" --side b --loops "$loops" >"$tmp/side2.log" &
  others+=($!)
  "$tool" forward --port "$side1" --redis "$tmp/redis.sock" --side a --loops "$loops" >"$tmp/side1.log" &
  pid=$!
  await_listening side1 side2
  extra=$(IFS=,; echo "${others[*]}")
  "$tool" relay --port "$side1" --port2 "$side2" --extra-pids "$extra" --floor 1 --secret "$secret" --pid "$pid" \
    --pairs "$pairs" --seconds "$run_seconds" | sed "s/^/$label batched /"
  stop
}
# Event loops per instance of ours: IO_THREADS, else one per core.
our_loops=${IO_THREADS:-0}
[[ $our_loops -gt 0 ]] || our_loops=$(nproc)

measure() {  # which mode [batched|single] -> key value lines prefixed with "which sends"
  local which=$1 mode=$2 sends=${3:-batched}
  start "$which"
  local extra=()
  [[ -n $room_token ]] && extra=(--room-token "$room_token")
  [[ $which == floor || $which == rearmfloor ]] && extra+=(--floor 1)
  [[ $sends == single ]] && extra+=(--single 1)
  if [[ $mode == relay ]]; then
    "$tool" relay --port "$port" --secret "$secret" --pid "$pid" --pairs "$pairs" --seconds "$run_seconds" "${extra[@]}"
  else
    "$tool" idle --port "$port" --secret "$secret" --pid "$pid" --conns "$conns" "${extra[@]}"
  fi | sed "s/^/$which $sends /"
  stop
}

{
  if [[ ${ONLY:-} == cross ]]; then
    measure ours relay batched
    measure floor relay batched
  else
    # Ours and the floor side by side, so that load from elsewhere on the
    # machine falls on both alike; the reference after them.
    for sends in single batched; do
      measure ours relay $sends
      [[ -n ${BASELINE:-} ]] && measure baseline relay $sends
      measure floor relay $sends
      [[ $sends == single ]] && measure rearmfloor relay $sends
      measure reference relay $sends
    done
    if [[ ${SKIP_IDLE:-0} != 1 ]]; then
      measure ours idle
      measure reference idle
    fi
  fi
  measure_cross
  measure_cross_floor
  measure_redis_floor
  [[ $our_loops -gt 1 ]] && measure_redis_floor "$our_loops"
} | tee "$tmp/results"

echo
awk -v loops="$our_loops" '
  { v[$1 " " $2 " " $3] = $4 }
  function get(which, sends, key) { return v[which " " sends " " key] }
  function cross(label, key, unit,   a, b, f, g) {
    a = get("ours", "batched", key); b = get("cross", "batched", key)
    f = get("floor", "batched", key); g = get("crossfloor", "batched", key)
    printf "%-40s %10s %10s %-6s", label, a, b, unit
    if (a + 0 > 0) printf " two/one %5.2f", b / a
    if (f + 0 > 0 && g + 0 > 0) printf "   floor %8s %8s two/one %5.2f", f, g, g / f
    printf "\n"
  }
  # One floor beside another (the floor through Redis beside the one relay
  # floor; the floor through Redis with our loops beside it with one), and
  # our two instances against the second.
  function versus(label, key, unit, first, second, ratio,   b, f, g) {
    b = get("cross", "batched", key); f = get(first, "batched", key); g = get(second, "batched", key)
    printf "%-40s %10s %10s %-6s", label, f, g, unit
    if (f + 0 > 0) printf " %s %5.2f", ratio, g / f
    if (b + 0 > 0 && g + 0 > 0) printf "   ours two inst. / it %5.2f", b / g
    printf "\n"
  }
  function viaRedis(label, key, unit) { versus(label, key, unit, "floor", "redisfloor", "floor two/one") }
  function loopsRow(label, key, unit) { versus(label, key, unit, "redisfloor", "redisfloorloops", "loops/one") }
  function row(label, key, unit, sends,   a, b, f) {
    a = get("ours", sends, key); b = get("reference", sends, key); f = get("floor", sends, key)
    printf "%-40s %10s %10s %10s %-6s", label, a, b, f, unit
    if (f + 0 > 0) printf " ours/floor %5.2f  ref/floor %5.2f", a / f, b / f
    else if (b + 0 > 0) printf " ours/ref %5.2f", a / b
    printf "\n"
  }
  END {
    for (i = 1; i <= 2; i++) {
      sends = i == 1 ? "single" : "batched"
      printf "\n%-40s %10s %10s %10s\n", "client sends: " sends, "quillmesh", "ws (node)", "floor"
      row("relay delivered", "loaded_msgs_per_s", "msg/s", sends)
      row("relay server CPU per message", "loaded_cpu_us_per_msg", "us", sends)
      row("relay server CPU", "loaded_server_cpu_percent", "%", sends)
      row("relay RTT p50", "loaded_rtt_p50_ms", "ms", sends)
      row("relay RTT p99", "loaded_rtt_p99_ms", "ms", sends)
      row("unloaded server CPU per message", "unloaded_cpu_us_per_msg", "us", sends)
      row("unloaded RTT p50", "unloaded_rtt_p50_ms", "ms", sends)
      row("unloaded RTT p99", "unloaded_rtt_p99_ms", "ms", sends)
      r1 = get("rearmfloor", sends, "loaded_cpu_us_per_msg"); r2 = get("rearmfloor", sends, "unloaded_cpu_us_per_msg")
      r3 = get("rearmfloor", sends, "unloaded_rtt_p50_ms")
      if (r1 + 0 > 0 && r2 + 0 > 0 && r3 + 0 > 0)
        printf "%-40s %10s %10s %10s   ours/it %5.2f %5.2f %5.2f   (floor re-arming after each read, as on Asio: loaded CPU/msg, unloaded CPU/msg, unloaded RTT p50)\n",
          "  floor with a re-arm per read", r1, r2, r3, get("ours", sends, "loaded_cpu_us_per_msg") / r1,
          get("ours", sends, "unloaded_cpu_us_per_msg") / r2, get("ours", sends, "unloaded_rtt_p50_ms") / r3
      if (get("baseline", sends, "loaded_cpu_us_per_msg") != "")
        printf "%-40s %10s %10s %10s   (baseline build: loaded CPU/msg, unloaded CPU/msg, unloaded RTT p50)\n", "  baseline",
          get("baseline", sends, "loaded_cpu_us_per_msg"), get("baseline", sends, "unloaded_cpu_us_per_msg"),
          get("baseline", sends, "unloaded_rtt_p50_ms")
    }
    if (get("ours", "batched", "idle_connections") != "") {
      printf "\n"
      row("idle joined connections", "idle_connections", "", "batched")
      row("idle RSS per connection", "idle_rss_per_conn_bytes", "bytes", "batched")
    }
    if (get("cross", "batched", "loaded_cpu_us_per_msg") != "" || get("crossfloor", "batched", "loaded_cpu_us_per_msg") != "") {
      printf "\n%-40s %10s %10s\n", "rooms over Redis (batched)", "one inst.", "two inst."
      cross("relay delivered", "loaded_msgs_per_s", "msg/s")
      cross("relay server CPU per message", "loaded_cpu_us_per_msg", "us")
      printf "%-40s %10s %21s   floor %17s\n", "  by process (first, broker, second)", "",
        get("cross", "batched", "loaded_cpu_us_per_msg_each"), get("crossfloor", "batched", "loaded_cpu_us_per_msg_each")
      cross("relay RTT p50", "loaded_rtt_p50_ms", "ms")
      cross("relay RTT p99", "loaded_rtt_p99_ms", "ms")
      cross("unloaded RTT p50", "unloaded_rtt_p50_ms", "ms")
      cross("unloaded RTT p99", "unloaded_rtt_p99_ms", "ms")
      cross("join latency p50 (loaded run)", "loaded_join_p50_ms", "ms")
      cross("join latency p50 (one pair)", "unloaded_join_p50_ms", "ms")
    }
    if (get("redisfloor", "batched", "loaded_cpu_us_per_msg") != "") {
      printf "\n%-40s %10s %10s\n", "floor through Redis (batched)", "one relay", "via Redis"
      viaRedis("relay server CPU per message", "loaded_cpu_us_per_msg", "us")
      printf "%-40s %10s %21s\n", "  by process (first, Redis, second)", "",
        get("redisfloor", "batched", "loaded_cpu_us_per_msg_each")
      viaRedis("relay RTT p50", "loaded_rtt_p50_ms", "ms")
      viaRedis("unloaded RTT p50", "unloaded_rtt_p50_ms", "ms")
      viaRedis("unloaded RTT p99", "unloaded_rtt_p99_ms", "ms")
    }
    if (get("redisfloorloops", "batched", "loaded_cpu_us_per_msg") != "") {
      printf "\n%-40s %10s %10s\n", "floor through Redis, " loops " loops a side", "one loop", loops " loops"
      loopsRow("relay server CPU per message", "loaded_cpu_us_per_msg", "us")
      printf "%-40s %10s %21s\n", "  by process (first, Redis, second)", "",
        get("redisfloorloops", "batched", "loaded_cpu_us_per_msg_each")
      loopsRow("relay RTT p50", "loaded_rtt_p50_ms", "ms")
      loopsRow("unloaded RTT p50", "unloaded_rtt_p50_ms", "ms")
    }
    printf "\nTargets (single sends): loaded CPU/msg ours/floor <= 1.4, unloaded CPU/msg ours/floor <= 1.1,"
    printf " unloaded RTT p50 ours/floor <= 1.2\n"
    printf "Targets across instances: CPU/msg two/one <= 3, unloaded RTT p50 two/one <= 2\n"
  }' "$tmp/results"
