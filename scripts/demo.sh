#!/usr/bin/env bash
# Try a call on this machine in one command: builds the server (Release, like
# scripts/run.sh), then starts it and an nginx of its own as the current user
# on free loopback ports, with their own configuration and temporary
# directory. nginx serves web/ and the client library and passes the API and
# the WebSocket to the server, as deploy/nginx.conf does in production.
#
#   scripts/demo.sh [server flags...]
#
# Environment: DEMO_PORT (the page's port; default the first free one from
# 8000), DEMO_SERVER (a built server binary: no build). The accounts and rooms
# live in the temporary directory and go with it.
#
# Ctrl-C or SIGTERM stops both processes; so does either of them exiting.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
die() { echo "demo.sh: $*" >&2; exit 1; }

if [[ -n ${DEMO_SERVER:-} ]]; then
  server=$DEMO_SERVER
else
  if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v nginx >/dev/null \
     || [ ! -e /usr/include/argon2.h ]; then
    "$root/scripts/setup.sh"
  fi
  cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$root/build-release" quillmesh
  server=$root/build-release/quillmesh
fi
[[ -x $server ]] || die "server binary not found or not executable: $server"
command -v nginx >/dev/null || die "nginx is not installed (scripts/setup.sh installs it)"
command -v curl >/dev/null || die "curl is not installed (scripts/setup.sh installs it)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmesh-demo.XXXXXX")
server_pid=''
nginx_pid=''

# shellcheck source=scripts/lib/local_services.sh
source "$root/scripts/lib/local_services.sh"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_pid "$nginx_pid" 5
  stop_pid "$server_pid" 8
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
# The terminal's Ctrl-C reaches both children too; they are stopped by pid
# all the same, and a stop asked for is not a failure.
trap 'echo; echo "demo.sh: stopping"; exit 0' INT TERM

# Browsers try localhost over IPv6 first: where the machine has ::1, nginx
# listens there too, and a port is free only when it is free on both.
ipv6=''
grep -qs '^0\{31\}1 ' /proc/net/if_inet6 && ipv6=1

# Something listens on this loopback port.
taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
  [[ -n $ipv6 ]] && (exec 3<>"/dev/tcp/::1/$1") 2>/dev/null
}

free_port() { # first port to try
  local p
  for ((p = $1; p < $1 + 1000; p++)); do
    taken "$p" || { echo "$p"; return 0; }
  done
  return 1
}

if [[ -n ${DEMO_PORT:-} ]]; then
  [[ $DEMO_PORT =~ ^[0-9]+$ ]] && ((DEMO_PORT > 0 && DEMO_PORT < 65536)) || die "DEMO_PORT must be a port number"
  taken "$DEMO_PORT" && die "port $DEMO_PORT is in use"
  web_port=$DEMO_PORT
else
  web_port=$(free_port 8000) || die "no free port from 8000 on"
fi
api_port=$(free_port $((web_port + 1))) || die "no free port for the server"

show_logs() {
  for f in server.err nginx-error.log; do
    [[ -s $tmp/$f ]] || continue
    echo "---- last lines of $f" >&2
    tail -n 20 "$tmp/$f" >&2
  done
}

wait_http() { # url, what, pid
  for ((i = 0; i < 100; i++)); do
    curl -fsS -o /dev/null --max-time 2 "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { show_logs; die "$2 exited during start-up"; }
    sleep 0.1
  done
  show_logs
  die "$2 did not answer $1 within 10 s"
}

# A secret of this run's own: the accounts die with the run anyway.
secret="$(head -c 32 /dev/urandom | base64 | tr -d '\n/+=')Aa1"
JWT_SECRET=$secret "$server" -addr "127.0.0.1:$api_port" -db "$tmp/quillmesh.db" "$@" \
  >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
wait_http "http://127.0.0.1:$api_port/health" "the server" "$server_pid"

# The deployment's site file with this run's port, paths and log.
site=$tmp/site.conf
if [[ -n $ipv6 ]]; then v6="s#listen \[::\]:80;#listen [::1]:$web_port;#"; else v6='/listen \[::\]:80;/d'; fi
sed -e "s#^\(\s*\)listen 80;#\1listen 127.0.0.1:$web_port;#" \
    -e "$v6" \
    -e "s#root /usr/share/quillmesh/web;#root $root/web;#" \
    -e "s#alias /usr/share/quillmesh/client/#alias $root/client/#" \
    -e "s#server 127.0.0.1:8080;#server 127.0.0.1:$api_port;#" \
    -e "s#access_log /var/log/nginx/quillmesh.access.log#access_log $tmp/nginx-access.log#" \
    "$root/deploy/nginx.conf" >"$site"
for want in "listen 127.0.0.1:$web_port;" "root $root/web;" "alias $root/client/" \
            "server 127.0.0.1:$api_port;" "access_log $tmp/nginx-access.log"; do
  grep -qF -- "$want" "$site" || die "deploy/nginx.conf no longer has the line this script rewrites into '$want'"
done
start_nginx 512 "$site"
wait_http "http://127.0.0.1:$web_port/health" "nginx" "$nginx_pid"

echo "Open http://localhost:$web_port/ in two windows"
echo "(a private window or another browser for the second person; Ctrl-C stops the demo)"

# Until either stops or we are asked to stop.
status=0
wait -n "$server_pid" "$nginx_pid" || status=$?
kill -0 "$server_pid" 2>/dev/null || { echo "demo.sh: the server stopped" >&2; show_logs; }
kill -0 "$nginx_pid" 2>/dev/null || { echo "demo.sh: nginx stopped" >&2; show_logs; }
exit $((status == 0 ? 1 : status))
