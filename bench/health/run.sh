#!/usr/bin/env bash
# Server CPU per request of GET /ping on our server against nginx with one
# worker answering the same body from `return 200`, both writing an access
# log to a file, keep-alive, on loopback, driven by wrk (64 connections, one
# thread). The two alternate ROUNDS times in one run, so load from elsewhere
# on the machine falls on both alike. CPU is user + system time from
# /proc/<pid>/stat (nginx: master and worker) over each wrk run, divided by
# the requests wrk counted. Prints both, requests per second, and the ratio.
# Ours runs twice: with its default event loops (one per core) and with one
# loop (-io-threads 1), the shape of nginx's one worker; the target is read
# on the second, like against like, and the first is printed beside it.
#
# usage: bench/health/run.sh [path/to/quillmesh]
#   default binary: build-release/quillmesh of this checkout
#   DURATION (default 8s), CONNECTIONS (64), THREADS (1), ROUNDS (3),
#   APP_PORT (18080), NGINX_PORT (18081), URL_PATH (/ping) may be set.
#   BASELINE=path/to/another/quillmesh measures that build too, in the same
#   rounds (on APP_PORT + 2), for before/after figures.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build-release/quillmesh}
duration=${DURATION:-8s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-1}
rounds=${ROUNDS:-3}
app_port=${APP_PORT:-18080}
nginx_port=${NGINX_PORT:-18081}
path=${URL_PATH:-/ping}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no server binary at $bin (build it first, see README.md)" >&2; exit 1; }

work=$(mktemp -d)
app_pid=""
one_pid=""
base_pid=""
nginx_pid=""
cleanup() {
  local p
  for p in "$app_pid" "$one_pid" "$base_pid" "$nginx_pid"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

wait_for() {  # url
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  return 1
}

# --- our servers: fresh secret (three kinds of characters), each with a
# fresh database and its access log in a directory of its own
secret="Bench-$(head -c 32 /dev/urandom | base64 | tr -d '\n/+=')9z"
start_ours() {  # pid-variable binary port dir [flags...]
  local var=$1 binary=$2 port=$3 dir=$4
  shift 4
  mkdir -p "$dir"
  JWT_SECRET=$secret QUILLMESH_MODE=release "$binary" -addr "127.0.0.1:$port" -db "$dir/bench.db" "$@" \
    >"$dir/access.log" 2>"$dir/server.err" &
  printf -v "$var" '%s' $!  # set before the wait, so that cleanup stops it if the wait fails
  wait_for "http://127.0.0.1:$port/health"
}
start_ours app_pid "$bin" "$app_port" "$work"
one_port=$((app_port + 4))
start_ours one_pid "$bin" "$one_port" "$work/one" -io-threads 1
if [ -n "${BASELINE:-}" ]; then
  base_port=$((app_port + 2))
  start_ours base_pid "$BASELINE" "$base_port" "$work/baseline"
fi

# --- nginx in the foreground under the temp dir: one worker, same bodies and
# content type, its access log in a file as ours is
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type "application/json; charset=utf-8";
    location = /health { return 200 '{"message":"服务运行正常","status":"ok"}'; }
    location = /ping { return 200 '{"message":"pong"}'; }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port$path"

ours=$(curl -fsS "http://127.0.0.1:$app_port$path")
theirs=$(curl -fsS "http://127.0.0.1:$nginx_port$path")
if [ "$ours" != "$theirs" ]; then
  echo "bodies differ: ours=$ours nginx=$theirs" >&2
  exit 1
fi

ticks() {  # pid... -> summed utime + stime in clock ticks
  local sum=0 p
  for p in "$@"; do
    sum=$((sum + $(sed 's/.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$sum"
}
hz=$(getconf CLK_TCK)
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }

measure() {  # name url pid... -> "name requests_per_s us_per_request"
  local name=$1 url=$2
  shift 2
  local before after requests
  before=$(ticks "$@")
  wrk -c"$connections" -t"$threads" -d"$duration" "$url" >"$work/wrk.out"
  after=$(ticks "$@")
  requests=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
  awk -v n="$name" -v r="$requests" -v c=$((after - before)) -v hz="$hz" \
    -v rps="$(awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out")" \
    'BEGIN { printf "%s %.0f %.2f\n", n, rps, c / hz * 1e6 / r }'
}

for ((i = 1; i <= rounds; i++)); do
  measure quillmesh "http://127.0.0.1:$app_port$path" "$app_pid"
  measure one-loop "http://127.0.0.1:$one_port$path" "$one_pid"
  measure nginx "http://127.0.0.1:$nginx_port$path" $(nginx_pids)
  if [ -n "$base_pid" ]; then measure baseline "http://127.0.0.1:$base_port$path" "$base_pid"; fi
done | tee "$work/results" | awk '{ printf "round: %-10s %9s req/s %7s us CPU per request\n", $1, $2, $3 }'

awk -v path="$path" '
  $1 == "quillmesh" { q[++nq] = $3 } $1 == "one-loop" { o[++no] = $3 } $1 == "nginx" { g[++ng] = $3 }
  $1 == "baseline" { sb += $3; nb++ }
  END {
    min = 1e9; max = 0; omin = 1e9; omax = 0
    for (i = 1; i <= nq; i++) {
      r = q[i] / g[i]; if (r < min) min = r; if (r > max) max = r
      r = o[i] / g[i]; if (r < omin) omin = r; if (r > omax) omax = r
      sq += q[i]; so += o[i]; sg += g[i]
    }
    printf "GET %s CPU per request: quillmesh %.2f us, one loop %.2f us, nginx (one worker) %.2f us (mean of %d rounds)\n",
      path, sq / nq, so / no, sg / ng, nq
    printf "ratio one loop/nginx: %.2f (rounds %.2f-%.2f; target <= 1.15)\n", so / sg, omin, omax
    printf "ratio default loops/nginx: %.2f (rounds %.2f-%.2f)\n", sq / sg, min, max
    if (nb) printf "baseline %.2f us, ratio baseline/nginx %.2f, quillmesh/baseline %.2f\n", sb / nb, sb / sg * ng / nb, sq / sb * nb / nq
  }' "$work/results"
echo "access-log lines: quillmesh $(wc -l <"$work/access.log"), nginx $(wc -l <"$work/nginx/logs/access.log")"
