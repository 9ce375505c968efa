#!/usr/bin/env bash
# Throughput of GET /health on our server against nginx answering the same
# body, both on loopback, measured with wrk (keep-alive, 64 connections,
# 2 threads). Prints requests per second of each and their ratio.
#
# usage: bench/health/run.sh [path/to/quillmesh]
#   default binary: build-release/quillmesh of this checkout
#   DURATION (default 10s), CONNECTIONS (64), THREADS (2), APP_PORT (18080),
#   NGINX_PORT (18081) may be set in the environment.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build-release/quillmesh}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
app_port=${APP_PORT:-18080}
nginx_port=${NGINX_PORT:-18081}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no server binary at $bin (build it first, see README.md)" >&2; exit 1; }

work=$(mktemp -d)
app_pid=""
nginx_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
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

# --- our server: fresh secret (three kinds of characters) and a fresh database
secret="Bench-$(head -c 32 /dev/urandom | base64 | tr -d '\n/+=')9z"
JWT_SECRET=$secret QUILLMESH_MODE=release "$bin" -addr "127.0.0.1:$app_port" -db "$work/bench.db" \
  >"$work/access.log" 2>"$work/server.err" &
app_pid=$!
wait_for "http://127.0.0.1:$app_port/health"

# --- nginx in the foreground under the temp dir, same body and content type
body='{"message":"服务运行正常","status":"ok"}'
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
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
    location = /health {
      default_type "application/json; charset=utf-8";
      return 200 '$body';
    }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/health"

ours=$(curl -fsS "http://127.0.0.1:$app_port/health")
theirs=$(curl -fsS "http://127.0.0.1:$nginx_port/health")
if [ "$ours" != "$theirs" ]; then
  echo "bodies differ: ours=$ours nginx=$theirs" >&2
  exit 1
fi

rate() {  # url -> requests per second
  wrk -c"$connections" -t"$threads" -d"$duration" "$1" | tee "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out"
}

echo "== quillmesh /health" >&2
app_rps=$(rate "http://127.0.0.1:$app_port/health")
echo "== nginx /health" >&2
nginx_rps=$(rate "http://127.0.0.1:$nginx_port/health")

echo "quillmesh: $app_rps req/s"
echo "nginx:     $nginx_rps req/s"
awk -v a="$app_rps" -v n="$nginx_rps" 'BEGIN { printf "ratio quillmesh/nginx: %.2f\n", a / n }'
echo "access-log lines written: $(wc -l <"$work/access.log")"
