#!/usr/bin/env bash
# Test of scripts/demo.sh with a built server: it starts, nginx serves the page
# and the client library and passes the API and the WebSocket upgrade on, and
# it stops cleanly leaving no process and no temporary directory, however it
# is ended: SIGTERM, Ctrl-C (SIGINT), or its server dying under it.
#
#   scripts/demo-test.sh [path/to/quillmesh]     (default: build-release/quillmesh)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server=${1:-build-release/quillmesh}
if [[ $server != /* ]]; then
  if [[ -e $server ]]; then server=$PWD/$server; else server=$root/$server; fi
fi
die() { echo "demo-test.sh: $*" >&2; exit 1; }
[[ -x $server ]] || die "server binary not found or not executable: $server"

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-demo-test.XXXXXX")
demo_pid=''
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $demo_pid ]] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$demo_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

alive() { kill -0 "$1" 2>/dev/null; }

# One run of the demo, ended by `how`: TERM, INT or server-dies.
run_case() {
  local how=$1 out=$work/demo-$1.out port pids tmpdir nginx_pid server_pid
  echo "== demo.sh, ended by $how"
  # A job started with & ignores SIGINT unless told otherwise, and so would
  # its shell; Ctrl-C in a terminal reaches a foreground job with its default.
  TMPDIR=$work DEMO_SERVER=$server env --default-signal=INT "$root/scripts/demo.sh" >"$out" 2>&1 &
  demo_pid=$!
  port=''
  for ((i = 0; i < 300; i++)); do
    port=$(sed -n 's#^Open http://localhost:\([0-9]*\)/ in two windows$#\1#p' "$out")
    [[ -n $port ]] && break
    alive "$demo_pid" || { cat "$out" >&2; die "demo.sh exited before it was ready"; }
    sleep 0.1
  done
  [[ -n $port ]] || { cat "$out" >&2; die "demo.sh never said where to open the page"; }
  local web=http://localhost:$port

  # What it started: the server and nginx's master, and nginx's workers.
  server_pid='' nginx_pid=''
  for p in $(pgrep -P "$demo_pid"); do
    if [[ $(cat "/proc/$p/comm" 2>/dev/null) == nginx ]]; then nginx_pid=$p; else server_pid=$p; fi
  done
  [[ -n $server_pid && -n $nginx_pid ]] || die "cannot find the server and nginx under demo.sh"
  pids="$server_pid $nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
  tmpdir=$(ls -d "$work"/quillmesh-demo.* 2>/dev/null | head -n 1)
  [[ -d $tmpdir ]] || die "demo.sh made no temporary directory under TMPDIR"

  # Read whole before looking: grep -q stopping early would fail curl's write.
  local body
  body=$(curl -fsS "$web/") && [[ $body == *'<title>QuillMesh</title>'* ]] || die "the page is not served at $web/"
  body=$(curl -fsS "$web/client/quillmesh.js") && [[ $body == *export* ]] || die "the client library is not served"
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' "$web/client/package.json")
  [[ $code == 404 ]] || die "the library's package files are served too ($code)"
  curl -fsS "$web/health" >/dev/null || die "/health does not reach the server"
  local user="demo_$RANDOM" token room
  curl -fsS -H 'Content-Type: application/json' -d "{\"username\":\"$user\",\"password\":\"secret123\"}" \
    "$web/api/auth/register" >/dev/null || die "signing up through nginx failed"
  token=$(curl -fsS -H 'Content-Type: application/json' -d "{\"username\":\"$user\",\"password\":\"secret123\"}" \
    "$web/api/auth/login" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [[ -n $token ]] || die "signing in through nginx gave no token"
  room=$(curl -fsS -X POST -H "Authorization: Bearer $token" "$web/api/rooms/create" \
    | sed -n 's/.*"id":"\([0-9a-f-]\{36\}\)".*/\1/p')
  [[ -n $room ]] || die "creating a room through nginx gave no id"
  # The upgrade answer, then curl gives up on the open connection.
  curl -s -i --http1.1 --max-time 2 -H 'Connection: Upgrade' -H 'Upgrade: websocket' \
    -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' \
    "$web/api/ws/$room?access_token=$token" >"$work/upgrade" 2>/dev/null || true
  head -n 1 "$work/upgrade" | grep -q ' 101 ' || die "the WebSocket upgrade did not pass nginx: $(head -n 1 "$work/upgrade")"

  local want
  case $how in
    TERM|INT) kill -"$how" "$demo_pid"; want=0 ;;
    server-dies) kill -KILL "$server_pid"; want=nonzero ;;
  esac
  local status=0 waited=0
  for ((i = 0; i < 200; i++)); do alive "$demo_pid" || break; sleep 0.1; done
  alive "$demo_pid" && die "demo.sh still runs 20 s after $how"
  wait "$demo_pid" || status=$?
  demo_pid=''
  if [[ $want == 0 ]]; then
    ((status == 0)) || die "demo.sh exited with $status after $how"
  else
    ((status != 0)) || die "demo.sh exited with 0 when its server died"
  fi
  for p in $pids; do
    alive "$p" && die "process $p ($(tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null)) outlived demo.sh"
  done
  [[ -e $tmpdir ]] && die "demo.sh left its temporary directory $tmpdir"
  grep -q "Open http://localhost:$port/ in two windows" "$out" || die "no start line"
  echo "ok   demo.sh serves the page, the library, the API and the WebSocket; $how stops it cleanly"
}

for how in TERM INT server-dies; do
  run_case "$how"
done
echo "demo-test.sh: passed"
