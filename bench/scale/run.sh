#!/usr/bin/env bash
# Tens of thousands of joined members, mostly idle, with a few pairs talking:
#
#   one        one instance (SQLite) at each N of N_LIST: RSS per idle joined
#              connection, connect and join rate, server CPU for the idle
#              members, the active pairs' round trip with and without them,
#              the kernel's TCP memory, and what connections past the
#              server's descriptor limit get; then the fit over N; then the
#              same idle members against the floor (bench_scale pongs).
#   reference  the same against the Node ws relay of bench/ws/reference.
#   six        TOTAL members over INSTANCES instances sharing one Redis and
#              one PostgreSQL, a third of the rooms split over two instances:
#              RSS per member with Redis, round trips within and across
#              instances, Redis CPU and commands for the idle members, join
#              rate, and the time for everyone to leave while GET /ping is
#              timed on every instance.
#   all        one, reference and six, then the tables of all three.
#
#   bench/scale/run.sh one|reference|six|all [path/to/quillmesh] [path/to/bench_scale]
#
# Environment: N_LIST ("5000 10000 19000"), TOTAL (100000), INSTANCES (6),
# PER_PROCESS (19000 members at most per load process), PAIRS (50), RATE
# (20 offers a second per pair), SIZE (1500), PER_ROOM (10), PING_PERIOD
# (25 s), WINDOW (10 s per round-trip window), IDLE_WINDOW (30 s of idle
# CPU), EMPTY_WINDOW (10 s of Redis with no members), SETTLE (3 s),
# PROBE (auto: past-the-limit probe when the server has at most PROBE_MAX
# (2000) descriptors left; 0 never; 1 always), PROBE_EXTRA (300
# connections beyond the limit), SERVER_NOFILE (the servers' descriptor
# limit; default the hard limit), KEEP=dir keeps the raw results there,
# PERF=path records a perf profile of the servers over each idle window
# (path.<case>).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
what=${1:-all}
server=${2:-$root/build-release/quillmesh}
tool=${3:-$root/build-release/bench/bench_scale}
n_list=${N_LIST:-5000 10000 19000}
total=${TOTAL:-100000}
instances=${INSTANCES:-6}
per_process=${PER_PROCESS:-19000}
pairs=${PAIRS:-50}
rate=${RATE:-20}
size=${SIZE:-1500}
per_room=${PER_ROOM:-10}
ping_period=${PING_PERIOD:-25}
window=${WINDOW:-10}
idle_window=${IDLE_WINDOW:-30}
empty_window=${EMPTY_WINDOW:-10}
settle=${SETTLE:-3}
# Our server's event loops by default on this machine: one per core, at least two.
floor_threads=${FLOOR_THREADS:-$(($(nproc) > 2 ? $(nproc) : 2))}
probe=${PROBE:-auto}
probe_max=${PROBE_MAX:-2000}
probe_extra=${PROBE_EXTRA:-300}
secret='Bench-Secret-0123456789-abcdefghijkl'
build_hint="cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMESH_BENCH=ON && ninja -C build-release quillmesh bench_scale"
case $what in one | reference | six | all) ;; *) sed -n '2,30p' "$0" >&2; exit 2 ;; esac
[[ -x $server ]] || { echo "server binary missing: $build_hint" >&2; exit 1; }
[[ -x $tool ]] || { echo "bench_scale missing: $build_hint" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
server_nofile=${SERVER_NOFILE:-$(ulimit -Hn)}
page=$(getconf PAGESIZE)

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
declare -A ctl tpid
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n ${KEEP:-} ]] && mkdir -p "$KEEP" && cp "$tmp"/results "$tmp"/*.out "$tmp"/*.log "$KEEP"/ 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
results=$tmp/results
: >"$results"
redis_sock=
log() { echo "[$(date +%T)] $*" >&2; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ns() { date +%s%N; }
record() { echo "$case_label $1 $2" >>"$results"; }

# ---- load processes, driven through a FIFO on their standard input --------

spawn() {  # name mode args...
  local name=$1 fd
  shift
  rm -f "$tmp/$name.ctl" "$tmp/$name.out"
  mkfifo "$tmp/$name.ctl"
  exec {fd}<>"$tmp/$name.ctl"
  "$tool" "$@" <"$tmp/$name.ctl" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=($!)
  tpid[$name]=$!
  ctl[$name]=$fd
}
tell() { echo "$2" >&"${ctl[$1]}"; }
await() {  # name key [seconds]: until the process has printed the key
  local name=$1 key=$2 limit=${3:-120} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -q "^$key " "$tmp/$name.out" 2>/dev/null && return 0
    if ! kill -0 "${tpid[$name]}" 2>/dev/null; then
      grep -q "^$key " "$tmp/$name.out" 2>/dev/null && return 0
      echo "$name ended before printing $key: $(cat "$tmp/$name.err")" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$name: no $key within ${limit}s" >&2
  return 1
}
value() { awk -v k="$2" '$1 == k { v = $2 } END { print v }' "$tmp/$1.out"; }
finish() {  # name: asks it to end and waits for it
  tell "$1" exit 2>/dev/null || true
  wait "${tpid[$1]}" 2>/dev/null || true
  eval "exec ${ctl[$1]}>&-"
}

# ---- servers and what the kernel says about them ----------------------------

cpu_ns() {  # pids...: CPU time of every thread, in nanoseconds
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{ s += $1 } END { printf "%.0f\n", s }'
}
rss_kib() {
  local p
  for p in "$@"; do awk '/^VmRSS:/ { print $2 }' /proc/"$p"/status; done | awk '{ s += $1 } END { print s + 0 }'
}
sockstat() {  # field of the TCP line: inuse, orphan, tw, alloc, mem (pages)
  awk -v f="$1" '$1 == "TCP:" { for (i = 2; i < NF; i += 2) if ($i == f) print $(i + 1) }' /proc/net/sockstat
}
# Bytes of the kernel's socket objects (the TCP socket, its inode, its epoll
# entry), which sockstat does not count: its "mem" is buffered data only.
socket_slab_b() {
  awk '$1 == "TCP" || $1 == "sock_inode_cache" || $1 == "eventpoll_epi" { s += $2 * $4 } END { printf "%.0f\n", s }' \
    /proc/slabinfo 2>/dev/null || echo 0
}
metric() {  # metrics port, name: its value, or nothing when the instance does not answer
  curl -sf "http://127.0.0.1:$1/metrics" | awk -v k="$2" '$1 == k { print $2 + 0 }' || true
}
wait_http() {
  local i
  for i in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2
  return 1
}
start_ours() {  # log-name port flags... -> spid
  local name=$1 port=$2
  shift 2
  (
    ulimit -n "$server_nofile"
    QUILLMESH_MODE=release JWT_SECRET=$secret exec "$server" -addr "127.0.0.1:$port" "$@" >/dev/null 2>"$tmp/$name.log"
  ) &
  spid=$!
  pids+=($spid)
  wait_http "$port"
}
start_reference() {  # port -> spid
  if [[ ! -d $root/bench/ws/reference/node_modules/ws ]]; then
    (cd "$root/bench/ws/reference" && npm install --no-audit --no-fund >/dev/null)
  fi
  (
    ulimit -n "$server_nofile"
    JWT_SECRET=$secret exec node "$root/bench/ws/reference/server.js" "$1" 2>"$tmp/reference.log"
  ) &
  spid=$!
  pids+=($spid)
  wait_http "$1"
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
make_rooms() {  # port count file: as one signed-up user, through the REST API
  local creds='{"username":"bencher","password":"passw0rd"}' token
  curl -sf "http://127.0.0.1:$1/api/auth/register" -d "$creds" >/dev/null
  token=$(curl -sf "http://127.0.0.1:$1/api/auth/login" -d "$creds" | sed 's/.*"token":"\([^"]*\)".*/\1/')
  "$tool" rooms --port "$1" --token "$token" --count "$2" >"$3"
}

# Starts the members of one instance in processes of at most PER_PROCESS,
# from room $next_room on; appends the process names to member_procs.
spawn_members() {  # port port2 count
  local port=$1 port2=$2 left=$3 chunk
  while ((left > 0)); do
    chunk=$((left < per_process ? left : per_process))
    spawn "members$member_seq" members --port "$port" --port2 "$port2" --span-every 3 --secret "$secret" \
      --rooms "$tmp/rooms" --first-room "$next_room" --members "$chunk" --per-room "$per_room" \
      --ping-period "$ping_period" --seconds 7200
    member_procs+=("members$member_seq")
    member_seq=$((member_seq + 1))
    next_room=$((next_room + (chunk + per_room - 1) / per_room))
    left=$((left - chunk))
  done
}
# Waits for every members process to be connected and records the joins and
# the rate over all of them (first connect to last join).
await_members() {  # seconds
  local p joined=0 failed=0 first= last=0 v
  for p in "${member_procs[@]}"; do await "$p" ready "$1"; done
  for p in "${member_procs[@]}"; do
    joined=$((joined + $(value "$p" joined)))
    failed=$((failed + $(value "$p" failed)))
    v=$(value "$p" first_connect_ns)
    [[ -z $first || $v -lt $first ]] && first=$v
    v=$(value "$p" last_join_ns)
    ((v > last)) && last=$v
  done
  record joined "$joined"
  record failed "$failed"
  record join_rate "$(awk -v n="$joined" -v a="$first" -v b="$last" 'BEGIN { printf "%.0f", (b > a ? n / ((b - a) / 1e9) : 0) }')"
  members_joined=$joined
  for v in failed_timeout failed_refused failed_connect failed_closed failed_http failed_local; do
    record "$v" "$(for p in "${member_procs[@]}"; do value "$p" $v; done | awk '{ s += $1 } END { print s + 0 }')"
  done
}
members_report() {  # label: pings, pongs and losses summed over the processes
  local p k
  for p in "${member_procs[@]}"; do tell "$p" "report $1"; done
  for p in "${member_procs[@]}"; do await "$p" "$1_reported" 30; done
  for k in pings_sent pongs lost_after_join; do
    record "$1_$k" "$(for p in "${member_procs[@]}"; do value "$p" "$1_$k"; done | awk '{ s += $1 } END { print s + 0 }')"
  done
  record "$1_at_ns" "$(value "${member_procs[0]}" "$1_at_ns")"
  record "$1_pong_rtt_p99_ms" "$(for p in "${member_procs[@]}"; do value "$p" "$1_pong_rtt_p99_ms"; done | sort -g | tail -1)"
}
pairs_window() {  # label: ends the pairs' current window under that label and records it
  tell pairs "window $1"
  await pairs "$1_done" 30
  local k
  for k in $(awk -v l="$1_" 'index($1, l) == 1 { print $1 }' "$tmp/pairs.out" | sort -u); do
    record "pairs_$k" "$(value pairs "$k")"
  done
}

# The pairs connect, warm up, and run one window with nothing else connected.
start_pairs() {  # ports
  spawn pairs pairs --ports "$1" --secret "$secret" --rooms "$tmp/rooms" --pairs "$pairs" --rate "$rate" \
    --size "$size" --seconds 7200
  await pairs ready 60
  sleep 1
  pairs_window warm
  sleep "$window"
  pairs_window alone
}
# The servers' CPU over a window with the pairs paused: "empty" before the
# members connect, "idle" with them (and their pings counted).
paused_cpu() {  # empty|idle seconds pids...
  tell pairs pause
  sleep 1
  [[ $1 == idle ]] && members_report idle0
  idle_measure "$@"
  if [[ $1 == idle ]]; then
    members_report idle1
    record_members_cpu
  fi
  tell pairs resume
  pairs_window "paused_$1"
}
# The pairs end; what was still in flight counts as "final".
end_pairs() {
  members_report end
  finish pairs
  local k
  for k in $(awk 'index($1, "final_") == 1 { print $1 }' "$tmp/pairs.out" | sort -u); do record "pairs_$k" "$(value pairs "$k")"; done
}

# ---- one instance -------------------------------------------------------------

run_single() {  # ours|reference N
  local which=$1 n=$2 port mport= i
  case_label="$which-$n"
  log "$case_label: start"
  port=$(free_port)
  local probe_rooms=$(((probe_max + probe_extra + per_room - 1) / per_room))
  local rooms=$((pairs + probe_rooms + (n + per_room - 1) / per_room))
  if [[ $which == ours ]]; then
    mport=$(free_port)
    start_ours server "$port" -db "$tmp/$case_label.db?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)" \
      -metrics-addr "127.0.0.1:$mport"
    make_rooms "$port" "$rooms" "$tmp/rooms"
  else
    start_reference "$port"
    "$tool" rooms --count "$rooms" --random 1 >"$tmp/rooms"
  fi
  local srv=$spid
  record n "$n"

  start_pairs "$port"
  # The server with nothing but the paused pairs: what it spends by itself.
  paused_cpu empty "$empty_window" "$srv"

  local rss0 mem0 inuse0 slab0
  rss0=$(rss_kib "$srv")
  mem0=$(sockstat mem)
  inuse0=$(sockstat inuse)
  slab0=$(socket_slab_b)
  record sockstat_before "$(tr '\n' ' ' </proc/net/sockstat | tr -s ' ' | sed 's/ $//; s/ /_/g')"
  record rss_empty_kib "$rss0"
  member_procs=()
  member_seq=0
  next_room=$((pairs + probe_rooms))
  log "$case_label: $n members connecting"
  spawn_members "$port" 0 "$n"
  await_members $((120 + n / 200))
  sleep "$settle"
  local rss1
  rss1=$(rss_kib "$srv")
  record rss_kib "$rss1"
  local mem1
  mem1=$(sockstat mem)
  record rss_growth_b "$(((rss1 - rss0) * 1024))"
  record rss_per_conn_b "$(((rss1 - rss0) * 1024 / (members_joined > 0 ? members_joined : 1)))"
  record tcp_mem_growth_b "$(((mem1 - mem0) * page))"
  record tcp_mem_per_conn_b "$(((mem1 - mem0) * page / (members_joined > 0 ? members_joined : 1)))"
  record tcp_inuse_growth "$(($(sockstat inuse) - inuse0))"
  local slab1
  slab1=$(socket_slab_b)
  record socket_slab_growth_b "$((slab1 - slab0))"
  record socket_slab_per_conn_b "$(((slab1 - slab0) / (members_joined > 0 ? members_joined : 1)))"
  [[ -n $mport ]] && record sessions "$(metric "$mport" quillmesh_signalling_sessions)"
  record sockstat_after "$(tr '\n' ' ' </proc/net/sockstat | tr -s ' ' | sed 's/ $//; s/ /_/g')"

  # The idle members alone: the pairs hold their offers meanwhile.
  paused_cpu idle "$idle_window" "$srv"
  sleep "$window"
  pairs_window loaded

  if [[ -n $mport ]] && probe_fits "$srv"; then
    probe_limit "$srv" "$port"
  fi

  # Read before the pairs' own connections close and their leaves go out.
  [[ -n $mport ]] && record server_dropped "$(metric "$mport" quillmesh_signalling_messages_dropped_total)"
  end_pairs
  for i in "${member_procs[@]}"; do finish "$i"; done
  stop_pid "$srv"
  log "$case_label: done"
}

# The floor for the idle members at N: the same members against
# `bench_scale pongs`, which answers their upgrade, join and pings on as many
# threads as our server has event loops, and does nothing else.
run_floor() {  # N
  local n=$1 port i
  case_label="floor-$n"
  log "$case_label: start"
  port=$(free_port)
  (
    ulimit -n "$server_nofile"
    exec "$tool" pongs --port "$port" --threads "$floor_threads" --seconds 7200 >"$tmp/floor.out" 2>"$tmp/floor.err"
  ) &
  local srv=$!
  pids+=("$srv")
  tpid[floor]=$srv
  await floor listening 30
  record n "$n"
  "$tool" rooms --count $(((n + per_room - 1) / per_room)) --random 1 >"$tmp/rooms"
  sleep 1  # past the start-up's page faults
  idle_measure empty "$empty_window" "$srv"
  member_procs=()
  member_seq=0
  next_room=0
  log "$case_label: $n members connecting"
  spawn_members "$port" 0 "$n"
  await_members $((120 + n / 200))
  sleep "$settle"
  members_report idle0
  idle_measure idle "$idle_window" "$srv"
  members_report idle1
  record_members_cpu
  for i in "${member_procs[@]}"; do finish "$i"; done
  stop_pid "$srv"
  log "$case_label: done"
}

probe_fits() {  # server pid: whether the probe runs at this N
  local limit open
  limit=$(awk '/^Max open files/ { print $4 }' /proc/"$1"/limits)
  open=$(ls /proc/"$1"/fd | wc -l)
  probe_conns=$((limit - open + probe_extra))
  record server_fd_limit "$limit"
  record server_fds_open "$open"
  [[ $probe == 1 ]] || { [[ $probe == auto ]] && ((probe_conns <= probe_max + probe_extra && limit - open <= probe_max)); }
}

# Past the limit: PROBE_EXTRA more connections than the server has
# descriptors left, while the pairs go on; then they are released and a
# fresh connection shows when the server accepts again.
probe_limit() {  # server pid, port
  log "$case_label: $probe_conns connections past the descriptor limit"
  local errors0
  errors0=$(grep -c "Accept error" "$tmp/server.log" || true)
  pairs_window preprobe
  spawn probe probe --port "$2" --secret "$secret" --rooms "$tmp/rooms" --first-room "$pairs" \
    --conns "$probe_conns" --per-room "$per_room" --wait 5 --seconds 600
  await probe probe_classified 60
  record server_fds_at_limit "$(ls /proc/"$1"/fd | wc -l)"
  pairs_window atlimit
  record accept_errors_logged "$(($(grep -c "Accept error" "$tmp/server.log" || true) - errors0))"
  tell probe release
  await probe probe_released 30
  local k
  for k in $(awk 'index($1, "probe_") == 1 { print $1 }' "$tmp/probe.out" | sort -u); do record "$k" "$(value probe "$k")"; done
  finish probe
  record health_after_probe "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$2/health")"
}

# ---- six instances --------------------------------------------------------------

run_six() {
  command -v redis-server >/dev/null || { echo "redis-server missing: scripts/setup.sh installs it" >&2; return 1; }
  case_label=six
  log "six: PostgreSQL, Redis and $instances instances"
  source "$root/bench/services.sh"
  mkdir -p "$tmp/pg" "$tmp/redis"
  start_own_postgres "$tmp/pg"
  pids+=($pgpid)
  start_own_redis "$tmp/redis"
  pids+=($redispid)
  local sock=$tmp/redis/redis.sock k ports=() mports=() srvs=()
  redis_sock=$sock
  for ((k = 1; k <= instances; k++)); do
    ports+=("$(free_port)")
    mports+=("$(free_port)")
    start_ours "instance$k" "${ports[-1]}" -db "$pg_uri" -bus "unix://$sock" -instance "scale-$k" \
      -metrics-addr "127.0.0.1:${mports[-1]}"
    srvs+=("$spid")
  done
  local port_list
  port_list=$(IFS=,; echo "${ports[*]}")
  record n "$total"
  record instances "$instances"
  # Each instance's share rounds up to whole rooms of its own.
  make_rooms "${ports[0]}" $((pairs + (total / instances + 1 + per_room - 1) / per_room * instances)) "$tmp/rooms"

  start_pairs "$port_list"
  # Redis with the instances running and no members: what the heartbeats
  # and reapers cost by themselves.
  paused_cpu empty "$empty_window" "${srvs[@]}"

  local rss0 redis0
  rss0=$(rss_kib "${srvs[@]}")
  redis0=$(rss_kib "$redispid")
  record rss_empty_kib "$rss0"
  record redis_rss_empty_kib "$redis0"
  record redis_used_memory_empty "$(redis-cli -s "$sock" info memory | awk -F: '/^used_memory:/ { print $2 + 0 }')"
  member_procs=()
  member_seq=0
  next_room=$pairs
  log "six: $total members connecting"
  local share
  for ((k = 0; k < instances; k++)); do
    share=$((total / instances + (k < total % instances ? 1 : 0)))
    spawn_members "${ports[k]}" "${ports[(k + 1) % instances]}" "$share"
  done
  await_members $((300 + total / 200))
  sleep "$settle"
  local rss1 redis1
  rss1=$(rss_kib "${srvs[@]}")
  redis1=$(rss_kib "$redispid")
  record rss_kib "$rss1"
  record redis_rss_kib "$redis1"
  record redis_used_memory "$(redis-cli -s "$sock" info memory | awk -F: '/^used_memory:/ { print $2 + 0 }')"
  record rss_per_member_b "$(((rss1 - rss0) * 1024 / (members_joined > 0 ? members_joined : 1)))"
  record rss_per_member_with_redis_b "$(((rss1 + redis1 - rss0 - redis0) * 1024 / (members_joined > 0 ? members_joined : 1)))"
  record sessions_by_instance "$(for k in "${mports[@]}"; do metric "$k" quillmesh_signalling_sessions; done | paste -sd/)"

  paused_cpu idle "$idle_window" "${srvs[@]}"
  sleep "$window"
  pairs_window loaded
  record server_dropped "$(for k in "${mports[@]}"; do metric "$k" quillmesh_signalling_messages_dropped_total; done | awk '{ s += $1 } END { print s + 0 }')"
  end_pairs

  # Everyone leaves at once while GET /ping is timed on every instance.
  spawn pinger pinger --ports "$port_list" --interval-ms 10 --seconds 3600
  await pinger ready 10
  sleep 2
  tell pinger "window before"
  await pinger before_done 10
  log "six: everyone leaves"
  local t0 t1 p
  t0=$(now_ns)
  for p in "${member_procs[@]}"; do tell "$p" exit; done
  local deadline=$((SECONDS + 300))
  until all_left "$sock" "${mports[@]}"; do
    ((SECONDS < deadline)) || { log "six: members still registered after 300 s"; break; }
    sleep 0.05
  done
  t1=$(now_ns)
  record leave_s "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')"
  tell pinger "window leave"
  await pinger leave_done 10
  for k in $(awk '$1 ~ /^(before|leave)_ping_/ { print $1 }' "$tmp/pinger.out" | sort -u); do record "$k" "$(value pinger "$k")"; done
  record redis_room_keys_after "$(redis-cli -s "$sock" --scan --pattern 'qm:room:*' | wc -l)"
  finish pinger
  for p in "${member_procs[@]}"; do wait "${tpid[$p]}" 2>/dev/null || true; done
  for k in "${srvs[@]}"; do stop_pid "$k"; done
  log "six: done"
}

record_members_cpu() {  # the idle window's CPU less the empty one's
  record members_cpu_ms_per_s "$(awk -v c="$case_label" '$1 == c && $2 == "idle_cpu_ms_per_s" { i = $3 }
    $1 == c && $2 == "empty_cpu_ms_per_s" { e = $3 } END { printf "%.3f", i - e }' "$results")"
}
# CPU per second over a window, of the servers given and, across
# instances, of Redis, with the commands Redis ran.
idle_measure() {  # label seconds pids...
  local label=$1 secs=$2 c0 r0=0 q0=0 t0 c1 r1=0 q1=0 t1
  shift 2
  c0=$(cpu_ns "$@")
  [[ -n $redis_sock ]] && r0=$(cpu_ns "$redispid") && q0=$(redis_commands)
  t0=$(now_ns)
  if [[ -n ${PERF:-} && $label == idle ]]; then
    # A profile of the idle window only, for finding where the members' CPU goes.
    perf record -q -g -F 1999 -o "$PERF.$case_label" -p "$(IFS=,; echo "$*")" -- sleep "$secs" >/dev/null 2>&1 || true
  else
    sleep "$secs"
  fi
  c1=$(cpu_ns "$@")
  [[ -n $redis_sock ]] && r1=$(cpu_ns "$redispid") && q1=$(redis_commands)
  t1=$(now_ns)
  local t=$((t1 - t0))
  record "${label}_cpu_ms_per_s" "$(awk -v c=$((c1 - c0)) -v t=$t 'BEGIN { printf "%.3f", c / t * 1000 }')"
  [[ -n $redis_sock ]] || return 0
  record "${label}_redis_cpu_ms_per_s" "$(awk -v c=$((r1 - r0)) -v t=$t 'BEGIN { printf "%.3f", c / t * 1000 }')"
  # Less the INFO call that reads the count.
  record "${label}_redis_commands_per_s" "$(awk -v q=$((q1 - q0 - 1)) -v t=$t 'BEGIN { printf "%.1f", q / t * 1e9 }')"
}
redis_commands() { redis-cli -s "$redis_sock" info stats | awk -F: '/^total_commands_processed:/ { print $2 + 0 }'; }

all_left() {  # redis-socket metrics-ports...: no session on any instance, no room held in Redis
  local sock=$1 k held
  shift
  # One curl for all instances keeps each poll short; every instance must answer.
  held=$(curl -sf $(for k in "$@"; do echo "http://127.0.0.1:$k/metrics"; done) |
    awk -v want=$# '$1 == "quillmesh_signalling_sessions" { n++; s += $2 } END { print (n == want ? s : -1) }') || return 1
  ((held == 0)) || return 1
  held=$(for ((k = 1; k <= instances; k++)); do echo "SCARD qm:rooms:scale-$k"; done | redis-cli -s "$sock" |
    awk '{ s += $1 } END { print s + 0 }')
  ((held == 0))
}

# ---- the tables ---------------------------------------------------------------

report() {
  awk -v nlist="$n_list" -v total="$total" '
    { k = $1 " " $2; v[k] = $3; if (!($1 in seen)) { seen[$1] = 1 } }
    function g(c, key) { return v[c " " key] }
    function has(c) { return (c " n") in v }
    function ratio(a, b) { return b + 0 > 0 ? sprintf("%.2f", a / b) : "-" }
    function kib(b) { return sprintf("%.2f", b / 1024) }
    function row(label, key, fmt,   i, c) {
      printf "%-46s", label
      for (i = 1; i <= cnt; i++) { c = which "-" ns[i]; printf " %12s", (c " " key) in v ? sprintf(fmt, g(c, key)) : "-" }
      printf "\n"
    }
        # Server CPU for the idle members as a percentage of one core, per 20,000.
    function idlepct(c) { return g(c, "joined") > 0 ? members_cpu(c) / 10 * 20000 / g(c, "joined") : 0 }
    # Server CPU with the idle members less the same server without them.
    function members_cpu(c) { return g(c, "members_cpu_ms_per_s") }
    function pings_per_s(c,   t) {
      t = (g(c, "idle1_at_ns") - g(c, "idle0_at_ns")) / 1e9
      return t > 0 ? (g(c, "idle1_pings_sent") - g(c, "idle0_pings_sent")) / t : 0
    }
    # Offers never answered, over every window of the run.
    function drops(c,   k, s) {
      s = 0
      for (k in v) if (index(k, c " pairs_") == 1 && k ~ /_dropped$/) s += v[k]
      return s
    }
    # Least squares of y on n over the single-instance runs of one server.
    function fit(label, key, unit,   i, c, x, y, sx, sy, sxx, sxy, syy, m, b, a, r2, lo, hi, per) {
      m = 0; sx = sy = sxx = sxy = syy = 0; lo = 1e18; hi = 0
      for (i = 1; i <= cnt; i++) {
        c = which "-" ns[i]
        if (!has(c) || g(c, "joined") <= 0) continue
        x = g(c, "joined"); y = g(c, key)
        m++; sx += x; sy += y; sxx += x * x; sxy += x * y; syy += y * y
        per = y / x; if (per < lo) lo = per; if (per > hi) hi = per
      }
      if (m < 2) return
      b = (m * sxy - sx * sy) / (m * sxx - sx * sx); a = (sy - b * sx) / m
      r2 = (m * sxy - sx * sy) ^ 2 / ((m * sxx - sx * sx) * (m * syy - sy * sy) + 1e-300)
      printf "  %-30s = %.4g + %.4g x N  (R^2 %.4f); per connection %.4g to %.4g %s, spread max/min %.2f\n",
        label, a, b, r2, lo, hi, unit, (lo > 0 ? hi / lo : 0)
    }
    # Figures computed from several keys, by name, for drow.
    function derived(c, what) {
      if (what == "members_cpu") return members_cpu(c)
      if (what == "idlepct") return idlepct(c)
      if (what == "pings") return pings_per_s(c)
      if (what == "drops") return drops(c)
      if (what == "p99ratio") return ratio(g(c, "pairs_loaded_within_rtt_p99_ms"), g(c, "pairs_alone_within_rtt_p99_ms"))
    }
    function drow(label, what, fmt,   i, c) {
      printf "%-46s", label
      for (i = 1; i <= cnt; i++) { c = which "-" ns[i]; printf " %12s", has(c) ? sprintf(fmt, derived(c, what)) : "-" }
      printf "\n"
    }
    function single(title,   i) {
      printf "\n%s\n%-46s", title, "members N"
      for (i = 1; i <= cnt; i++) printf " %12s", ns[i]
      printf "\n"
      row("members joined", "joined", "%d")
      row("  failed", "failed", "%d")
      row("connect and join rate (/s)", "join_rate", "%.0f")
      row("server RSS, empty (KiB)", "rss_empty_kib", "%d")
      row("server RSS with the members (KiB)", "rss_kib", "%d")
      row("RSS per idle joined connection (B)", "rss_per_conn_b", "%d")
      row("kernel TCP memory per connection, both ends (B)", "tcp_mem_per_conn_b", "%d")
      row("kernel TCP sockets in use, growth", "tcp_inuse_growth", "%d")
      row("kernel socket objects per connection, both ends (B)", "socket_slab_per_conn_b", "%d")
      row("server CPU, nothing connected but the pairs (ms/s)", "empty_cpu_ms_per_s", "%.3f")
      row("server CPU with the idle members (ms/s)", "idle_cpu_ms_per_s", "%.3f")
      drow("  spent on the idle members (ms/s)", "members_cpu", "%.3f")
      drow("  as % of one core per 20k members", "idlepct", "%.3f")
      drow("pings in the idle window (/s)", "pings", "%.0f")
      row("pong round trip p99 of the members (ms)", "end_pong_rtt_p99_ms", "%.3f")
      row("members lost after joining", "end_lost_after_join", "%d")
      row("pairs RTT p50, no idle load (ms)", "pairs_alone_within_rtt_p50_ms", "%.3f")
      row("pairs RTT p50, idle members (ms)", "pairs_loaded_within_rtt_p50_ms", "%.3f")
      row("pairs RTT p99, no idle load (ms)", "pairs_alone_within_rtt_p99_ms", "%.3f")
      row("pairs RTT p99, idle members (ms)", "pairs_loaded_within_rtt_p99_ms", "%.3f")
      drow("pairs RTT p99, with/without idle members", "p99ratio", "%s")
      drow("pairs offers dropped (all windows)", "drops", "%d")
      row("server messages dropped (metric)", "server_dropped", "%d")
      if (which == "ours") {
        printf "fit over N (least squares):\n"
        fit("server RSS growth (B)", "rss_growth_b", "B")
        fit("kernel socket objects (B)", "socket_slab_growth_b", "B")
        fit("kernel TCP buffers, sockstat (B)", "tcp_mem_growth_b", "B")
        fit("server CPU for idle members (ms/s)", "members_cpu_ms_per_s", "ms/s")
        printf "  (growth above the empty server; CPU with the pairs paused, less the empty server)\n"
      }
    }
    END {
      cnt = split(nlist, ns, " ")
      which = "ours"
      if (has("ours-" ns[cnt])) {
        single("One instance: quillmesh")
        c = "ours-" ns[cnt]
        if (g(c, "probe_conns") != "") {
          printf "\npast the descriptor limit at N = %s (limit %s, %s open before):\n", ns[cnt], g(c, "server_fd_limit"), g(c, "server_fds_open")
          for (k in v) if (index(k, c " probe_") == 1 && k != c " probe_classified" && k != c " probe_released")
            printf "  %-40s %s\n", substr(k, length(c) + 2), v[k]
          printf "  %-40s %s\n", "Accept errors logged", g(c, "accept_errors_logged")
          printf "  %-40s %s ms p99, %s dropped\n", "pairs while at the limit", g(c, "pairs_atlimit_within_rtt_p99_ms"), g(c, "pairs_atlimit_within_dropped")
          printf "  %-40s %s\n", "GET /health after the release", g(c, "health_after_probe")
        }
        b4 = g(c, "sockstat_before"); af = g(c, "sockstat_after"); gsub(/_/, " ", b4); gsub(/_/, " ", af)
        printf "\n/proc/net/sockstat at N = %s, before the members and with them:\n  %s\n  %s\n", ns[cnt], b4, af
        printf "\ntargets at N = %s          measured    target   measured/target\n", ns[cnt]
        printf "  RSS per idle joined connection   %8s KiB  2.5 KiB  %s\n", kib(g(c, "rss_per_conn_b")), ratio(g(c, "rss_per_conn_b") / 1024, 2.5)
        printf "  pairs p99 with/without idle      %8s      1.5      %s\n", ratio(g(c, "pairs_loaded_within_rtt_p99_ms"), g(c, "pairs_alone_within_rtt_p99_ms")), ratio(ratio(g(c, "pairs_loaded_within_rtt_p99_ms"), g(c, "pairs_alone_within_rtt_p99_ms")), 1.5)
        printf "  idle CPU, %% of a core per 20k    %8.3f      2        %s\n", idlepct(c), ratio(idlepct(c), 2)
        f = "floor-" ns[cnt]
        if (has(f))
          printf "    the floor, bench_scale pongs %7.3f      2        %s; ours/floor %s\n", idlepct(f), ratio(idlepct(f), 2), ratio(members_cpu(c), members_cpu(f))
        printf "  connect and join (/s)            %8s      5000     %s (at least)\n", g(c, "join_rate"), ratio(g(c, "join_rate"), 5000)
        printf "  offers dropped among the pairs   %8s      0\n", drops(c)
      }
      if (has("floor-" ns[cnt])) {
        printf "\nThe floor for the idle members (bench_scale pongs: upgrade, join and pong only)\n%-46s", "members N"
        for (i = 1; i <= cnt; i++) printf " %12s", ns[i]
        printf "\n"
        which = "floor"
        row("members joined", "joined", "%d")
        row("connect and join rate (/s)", "join_rate", "%.0f")
        row("CPU, nothing connected (ms/s)", "empty_cpu_ms_per_s", "%.3f")
        row("CPU with the idle members (ms/s)", "idle_cpu_ms_per_s", "%.3f")
        drow("  spent on the idle members (ms/s)", "members_cpu", "%.3f")
        drow("  as % of one core per 20k members", "idlepct", "%.3f")
        drow("pings in the idle window (/s)", "pings", "%.0f")
        row("pong round trip p99 of the members (ms)", "idle1_pong_rtt_p99_ms", "%.3f")
        printf "CPU per ping, ours / floor:"
        for (i = 1; i <= cnt; i++) {
          a = "ours-" ns[i]; b = "floor-" ns[i]
          if (has(a) && has(b) && pings_per_s(a) > 0 && pings_per_s(b) > 0)
            printf "  N = %s: %.1f / %.1f us (%s)", ns[i], members_cpu(a) / pings_per_s(a) * 1000, members_cpu(b) / pings_per_s(b) * 1000,
              ratio(members_cpu(a) / pings_per_s(a), members_cpu(b) / pings_per_s(b))
        }
        printf "\n"
      }
      which = "reference"
      if (has("reference-" ns[cnt])) {
        single("One instance: the Node ws reference")
        printf "\nquillmesh / reference at each N:"
        for (i = 1; i <= cnt; i++) {
          a = "ours-" ns[i]; b = "reference-" ns[i]
          if (!has(a) || !has(b)) continue
          printf "\n  N = %s: RSS per connection %s, join rate %s, idle CPU %s, pairs p99 under idle load %s",
            ns[i], ratio(g(a, "rss_per_conn_b"), g(b, "rss_per_conn_b")), ratio(g(a, "join_rate"), g(b, "join_rate")),
            ratio(members_cpu(a), members_cpu(b)),
            ratio(g(a, "pairs_loaded_within_rtt_p99_ms"), g(b, "pairs_loaded_within_rtt_p99_ms"))
        }
        printf "\n"
      }
      c = "six"
      if (has(c)) {
        printf "\n%s members over %s instances, one Redis, one PostgreSQL\n", g(c, "n"), g(c, "instances")
        printf "  %-52s %s (failed %s)\n", "members joined", g(c, "joined"), g(c, "failed")
        printf "  %-52s %s\n", "sessions by instance", g(c, "sessions_by_instance")
        printf "  %-52s %s\n", "connect and join rate across instances (/s)", g(c, "join_rate")
        printf "  %-52s %s KiB, with Redis %s KiB\n", "RSS per member, instances", kib(g(c, "rss_per_member_b")), kib(g(c, "rss_per_member_with_redis_b"))
        printf "  %-52s %s -> %s KiB (used_memory %s -> %s B)\n", "Redis RSS", g(c, "redis_rss_empty_kib"), g(c, "redis_rss_kib"), g(c, "redis_used_memory_empty"), g(c, "redis_used_memory")
        printf "  %-52s %s ms/s, %% of a core per 20k members %.3f\n", "instances CPU spent on the idle members", members_cpu(c), idlepct(c)
        printf "  %-52s %s ms/s (no members: %s)\n", "Redis CPU, idle members", g(c, "idle_redis_cpu_ms_per_s"), g(c, "empty_redis_cpu_ms_per_s")
        printf "  %-52s %s /s (no members: %s; members pinged %.0f /s)\n", "Redis commands, idle members", g(c, "idle_redis_commands_per_s"), g(c, "empty_redis_commands_per_s"), pings_per_s(c)
        printf "  %-52s %s / %s ms (no idle load %s / %s)\n", "pairs RTT p50 / p99 within an instance", g(c, "pairs_loaded_within_rtt_p50_ms"), g(c, "pairs_loaded_within_rtt_p99_ms"), g(c, "pairs_alone_within_rtt_p50_ms"), g(c, "pairs_alone_within_rtt_p99_ms")
        printf "  %-52s %s / %s ms (no idle load %s / %s)\n", "pairs RTT p50 / p99 across instances", g(c, "pairs_loaded_across_rtt_p50_ms"), g(c, "pairs_loaded_across_rtt_p99_ms"), g(c, "pairs_alone_across_rtt_p50_ms"), g(c, "pairs_alone_across_rtt_p99_ms")
        printf "  %-52s %s (server metric %s)\n", "pairs offers dropped", drops(c), g(c, "server_dropped")
        printf "  %-52s %s s\n", "all members gone after the clients exit", g(c, "leave_s")
        printf "  %-52s %s / %s ms (before: %s / %s), failed %s\n", "GET /ping p50 / p99 while they leave", g(c, "leave_ping_p50_ms"), g(c, "leave_ping_p99_ms"), g(c, "before_ping_p50_ms"), g(c, "before_ping_p99_ms"), g(c, "leave_ping_failed")
        printf "  %-52s", "  p99 by instance while they leave (ms)"
        for (i = 1; i <= g(c, "instances"); i++) printf " %s", g(c, "leave_ping_p99_ms_" i)
        printf "\n  %-52s %s\n", "Redis room keys left", g(c, "redis_room_keys_after")
        printf "\n  targets                                  measured    target   measured/target\n"
        printf "  RSS per member with Redis              %8s KiB  4 KiB    %s\n", kib(g(c, "rss_per_member_with_redis_b")), ratio(g(c, "rss_per_member_with_redis_b") / 1024, 4)
        w = ratio(g(c, "pairs_loaded_within_rtt_p99_ms"), g(c, "pairs_alone_within_rtt_p99_ms")); x = ratio(g(c, "pairs_loaded_across_rtt_p99_ms"), g(c, "pairs_alone_across_rtt_p99_ms"))
        printf "  pairs p99 with/without idle, within  %8s      1.5      %s\n", w, ratio(w, 1.5)
        printf "  pairs p99 with/without idle, across  %8s      1.5      %s\n", x, ratio(x, 1.5)
        printf "  idle CPU of instances, %% core / 20k  %8.3f      2        %s\n", idlepct(c), ratio(idlepct(c), 2)
        printf "  GET /ping p99 while leaving          %8s ms   100 ms   %s\n", g(c, "leave_ping_p99_ms"), ratio(g(c, "leave_ping_p99_ms"), 100)
        printf "  offers dropped among the pairs       %8s      0\n", drops(c)
      }
    }' "$results"
}

if [[ $what == one || $what == all ]]; then
  for n in $n_list; do run_single ours "$n"; done
  for n in $n_list; do run_floor "$n"; done
fi
if [[ $what == reference || $what == all ]]; then for n in $n_list; do run_single reference "$n"; done; fi
if [[ $what == six || $what == all ]]; then run_six; fi
report
