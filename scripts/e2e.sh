#!/usr/bin/env bash
# Browser end-to-end test: starts the server and nginx (with the site file of
# deploy/nginx.conf) on free loopback ports and runs the scenarios of
# tests/e2e/e2e.mjs (headless Chromium users with fake cameras) against them.
#
#   scripts/e2e.sh [path/to/quillmesh]     (default: build/quillmesh)
#
# As root, with unshare available, the whole run happens in private network
# and PID namespaces: only a loopback interface exists, and every process
# started here ends with the run whatever happens. Otherwise it runs on the
# host's loopback and the trap below does the cleaning.
#
# Environment: CHROMIUM (browser binary, default /usr/bin/chromium),
# E2E_KEEP=1 keeps the temporary directory (logs) for a look,
# E2E_NO_NAMESPACE=1 runs on the host's loopback even as root,
# E2E_SCREENSHOTS=DIR where the screenshots go (default: e2e-screenshots next
# to the server binary, emptied first), E2E_ONLY=name,... runs only the
# scenarios whose names contain one of these, E2E_INSTANCES=2 runs two servers
# sharing a PostgreSQL and a Redis of the run's own, behind nginx on two
# ports, each pinned to one server, and the call across them, then a removal
# and an end told across them (the two users
# then sit on different instances); and on a third port both behind one
# upstream (deploy/nginx-instances.conf), for a call that rides out a rolling
# restart of the two.
# Exit status: that of the test; 1 when the setup fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server=${1:-build/quillmesh}
if [[ $server != /* ]]; then
  if [[ -e $server ]]; then server=$PWD/$server; else server=$root/$server; fi
fi

die() { echo "e2e.sh: $*" >&2; exit 1; }

[[ -x $server ]] || die "server binary not found or not executable: $server"
command -v node >/dev/null || die "node is not installed (scripts/setup.sh installs it)"
command -v nginx >/dev/null || die "nginx is not installed (scripts/setup.sh installs it)"
command -v curl >/dev/null || die "curl is not installed (scripts/setup.sh installs it)"
export CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
[[ -x $CHROMIUM ]] || die "Chromium not found at $CHROMIUM (scripts/setup.sh installs it)"

# Install the test's own dependencies before a private network namespace
# would cut off the registry.
if [[ ! -d $root/tests/e2e/node_modules/playwright-core ]]; then
  (cd "$root/tests/e2e" && npm ci --no-audit --no-fund --prefer-offline) \
    || die "npm ci in tests/e2e failed"
fi

if [[ -z ${QM_E2E_ISOLATED:-} && -z ${E2E_NO_NAMESPACE:-} && $(id -u) -eq 0 ]] && command -v unshare >/dev/null \
   && unshare --net --pid --fork --mount-proc true 2>/dev/null; then
  QM_E2E_ISOLATED=1 exec unshare --net --pid --fork --kill-child --mount-proc \
    bash "${BASH_SOURCE[0]}" "$server"
fi
if [[ -n ${QM_E2E_ISOLATED:-} ]]; then
  ip link set lo up 2>/dev/null || die "cannot bring up the loopback interface in the namespace"
fi

instances=${E2E_INSTANCES:-1}
[[ $instances == 1 || $instances == 2 ]] || die "E2E_INSTANCES must be 1 or 2"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qm-e2e.XXXXXX")
# Screenshots of the main screens (and of every page when a scenario fails)
# are kept after the run for CI to collect: E2E_SCREENSHOTS, or a fresh
# directory next to the server binary's build directory.
if [[ -n ${E2E_SCREENSHOTS:-} ]]; then
  shots=$E2E_SCREENSHOTS
else
  shots=$(dirname "$server")/e2e-screenshots
  ((instances == 2)) && shots+=-two-instances
  rm -rf "$shots"
fi
mkdir -p "$shots" || die "cannot create the screenshot directory $shots"
server_pid=''
server2_pid=''
pg_pid=''
pg_dir=''
redis_pid=''
nginx_pid=''
test_pid=''

# Servers the test itself started again (its rolling restart and outage
# scenarios), one pid a line: stopped here too, whatever became of the test.
restarted_pids=''

# shellcheck source=scripts/lib/local_services.sh
source "$root/scripts/lib/local_services.sh"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # SIGTERM lets the test close its browsers itself.
  stop_pid "$test_pid" 15
  stop_pid "$nginx_pid" 5
  stop_pid "$server_pid" 8
  stop_pid "$server2_pid" 8
  if [[ -s $restarted_pids ]]; then
    while read -r pid; do stop_pid "$pid" 8; done <"$restarted_pids"
  fi
  stop_pid "$redis_pid" 5
  stop_pid "$pg_pid" 10
  [[ -n $pg_dir ]] && rm -rf "$pg_dir"
  stop_pid "$turn_pid" 5
  if [[ -n ${E2E_KEEP:-} ]]; then
    echo "e2e.sh: kept $tmp"
  else
    rm -rf "$tmp"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

show_logs() {
  for f in server.out server.err server2.err redis.log nginx-error.log turn/turnserver.log; do
    [[ -s $tmp/$f ]] || continue
    echo "---- last lines of $f" >&2
    tail -n 40 "$tmp/$f" >&2
  done
}

# Free loopback ports, chosen by the kernel.
read -r api_port web_port api_port2 web_port2 web_port3 < <(node -e '
  const net = require("net");
  const grab = () => new Promise((ok) => { const s = net.createServer(); s.listen(0, "127.0.0.1", () => ok(s)); });
  Promise.all([grab(), grab(), grab(), grab(), grab()]).then((ss) => {
    console.log(ss.map((s) => s.address().port).join(" "));
    ss.forEach((s) => s.close());
  });')
[[ -n $api_port && -n $web_port && -n $web_port2 && -n $web_port3 ]] || die "could not find free ports"

# A fresh secret: random, 32+ characters, with upper case, lower case and digits.
secret="$(head -c 32 /dev/urandom | base64 | tr -d '\n/+=')Aa1"

wait_http() { # url, what
  for ((i = 0; i < 100; i++)); do
    if curl -fsS -o /dev/null --max-time 2 "$1" 2>/dev/null; then return 0; fi
    if [[ -n $server_pid ]] && ! kill -0 "$server_pid" 2>/dev/null; then
      show_logs; die "the server exited during start-up"
    fi
    sleep 0.1
  done
  show_logs
  die "$2 did not answer $1 within 10 s"
}

db=$tmp/quillmesh.db
bus_flags=()
# With two instances: a PostgreSQL and a Redis of the run's own, which both
# servers share.
start_backing() {
  # PostgreSQL of the run's own: initdb refuses root, so as root it runs as
  # the postgres user in a directory of its own.
  local pg_bin as_pg
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [[ -x $pg_bin/initdb ]] || die "PostgreSQL server binaries not found (scripts/setup.sh installs them)"
  command -v redis-server >/dev/null || die "redis-server is not installed (scripts/setup.sh installs it)"
  pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-e2e-pg.XXXXXX")
  as_pg=()
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$pg_dir"
    as_pg=(runuser -u postgres --)
  fi
  "${as_pg[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U qm -E UTF8 --no-locale --no-sync \
    >"$tmp/initdb.log" 2>&1 || die "initdb failed: $(tail -n 5 "$tmp/initdb.log")"
  "${as_pg[@]}" "$pg_bin/postgres" -D "$pg_dir/data" -k "$pg_dir" -c listen_addresses= -c fsync=off \
    >"$tmp/postgres.log" 2>&1 &
  pg_pid=$!
  for ((i = 0; i < 100; i++)); do [[ -S $pg_dir/.s.PGSQL.5432 ]] && break; sleep 0.1; done
  [[ -S $pg_dir/.s.PGSQL.5432 ]] || die "PostgreSQL did not start: $(tail -n 5 "$tmp/postgres.log")"
  db="postgresql:///postgres?host=$pg_dir&user=qm"
  redis-server --port 0 --unixsocket "$tmp/redis.sock" --unixsocketperm 700 --save "" --appendonly no \
    --dir "$tmp" >"$tmp/redis.log" 2>&1 &
  redis_pid=$!
  for ((i = 0; i < 100; i++)); do [[ -S $tmp/redis.sock ]] && break; sleep 0.1; done
  [[ -S $tmp/redis.sock ]] || die "Redis did not start"
  # Above nginx's fail_timeout in the recipe, as a rolling restart needs.
  bus_flags=(-bus "unix://$tmp/redis.sock" -instance e2e-1 -drain-delay 2s)
}

# The server's command line, kept so the test can start it again after it
# has taken the server away on purpose.
server_argv=()
server2_argv=()
# Extra server flags (the TURN settings when a relay runs).
server_extra=()

start_server() {
  server_argv=("$server" -addr "127.0.0.1:$api_port" -db "$db" "${bus_flags[@]}" "${server_extra[@]}")
  JWT_SECRET=$secret "${server_argv[@]}" >"$tmp/server.out" 2>"$tmp/server.err" &
  server_pid=$!
  wait_http "http://127.0.0.1:$api_port/health" "the server"
  if ((instances == 2)); then
    server2_argv=("$server" -addr "127.0.0.1:$api_port2" -db "$db" -bus "unix://$tmp/redis.sock" -instance e2e-2
                  -drain-delay 2s)
    JWT_SECRET=$secret "${server2_argv[@]}" >"$tmp/server2.out" 2>"$tmp/server2.err" &
    server2_pid=$!
    wait_http "http://127.0.0.1:$api_port2/health" "the second server"
  fi
}

# nginx: the deployment's site file with this run's ports, paths and web root.
start_sites() {
  local site=$tmp/site.conf
  sed -e "s#^\(\s*\)listen 80;#\1listen 127.0.0.1:$web_port;#" \
      -e '/listen \[::\]:80;/d' \
      -e "s#root /usr/share/quillmesh/web;#root $root/web;#" \
      -e "s#alias /usr/share/quillmesh/client/#alias $root/client/#" \
      -e "s#server 127.0.0.1:8080;#server 127.0.0.1:$api_port;#" \
      -e "s#access_log /var/log/nginx/quillmesh.access.log#access_log $tmp/nginx-access.log#" \
      "$root/deploy/nginx.conf" >"$site"
  for want in "listen 127.0.0.1:$web_port;" "root $root/web;" "alias $root/client/" "server 127.0.0.1:$api_port;" \
              "access_log $tmp/nginx-access.log"; do
    grep -qF -- "$want" "$site" || die "deploy/nginx.conf no longer has the line this script rewrites into '$want'"
  done
  # The second instance's site: the same file on the second pair of ports,
  # its names made distinct so that both fit in one http block.
  local site2=$tmp/site2.conf
  if ((instances == 2)); then
    sed -e "s#listen 127.0.0.1:$web_port;#listen 127.0.0.1:$web_port2;#" \
        -e "s#server 127.0.0.1:$api_port;#server 127.0.0.1:$api_port2;#" \
        -e 's#quillmesh_api#quillmesh_api2#g' -e 's#quillmesh_connection#quillmesh_connection2#g' \
        -e 's#quillmesh_noquery#quillmesh_noquery2#g' "$site" >"$site2"
  fi
  # Both servers behind one pair of upstreams, as deployed: the recipe with
  # this run's ports and its names made distinct.
  local site3=$tmp/site3.conf
  if ((instances == 2)); then
    sed -e "s#^\(\s*\)listen 80;#\1listen 127.0.0.1:$web_port3;#" \
        -e '/listen \[::\]:80;/d' \
        -e "s#root /usr/share/quillmesh/web;#root $root/web;#" \
        -e "s#alias /usr/share/quillmesh/client/#alias $root/client/#" \
        -e "s#server 127.0.0.1:8081 #server 127.0.0.1:$api_port #" \
        -e "s#server 127.0.0.1:8082 #server 127.0.0.1:$api_port2 #" \
        -e "s#access_log /var/log/nginx/quillmesh.access.log#access_log $tmp/nginx-access3.log#" \
        -e 's#quillmesh_api#quillmesh_api3#g' -e 's#quillmesh_ws#quillmesh_ws3#g' \
        -e 's#quillmesh_connection#quillmesh_connection3#g' -e 's#quillmesh_noquery#quillmesh_noquery3#g' \
        "$root/deploy/nginx-instances.conf" >"$site3"
    for want in "listen 127.0.0.1:$web_port3;" "root $root/web;" "alias $root/client/" "server 127.0.0.1:$api_port " \
                "server 127.0.0.1:$api_port2 " "access_log $tmp/nginx-access3.log"; do
      grep -qF -- "$want" "$site3" \
        || die "deploy/nginx-instances.conf no longer has the line this script rewrites into '$want'"
    done
  fi

  local sites=("$site")
  if ((instances == 2)); then sites+=("$site2" "$site3"); fi
  start_nginx 256 "${sites[@]}"
  wait_http "http://127.0.0.1:$web_port/health" "nginx"
  if ((instances == 2)); then
    wait_http "http://127.0.0.1:$web_port2/health" "nginx's second site"
    export E2E_SECOND_BASE="http://127.0.0.1:$web_port2/"
    wait_http "http://127.0.0.1:$web_port3/health" "nginx's site of both servers"
    export E2E_POOL_BASE="http://127.0.0.1:$web_port3/"
  fi
  curl -fsS -o /dev/null "http://127.0.0.1:$web_port/" || die "nginx does not serve the page"
  curl -fsS -o /dev/null "http://127.0.0.1:$web_port/client/quillmesh.js" || die "nginx does not serve the client library"
}

# A TURN relay of our own, with credentials derived from the secret it shares
# with the server. E2E_TURN_SECRET (a test of the test) gives coturn a different secret than
# the server, which must make the relay-only call fail.
turn_pid=''
turn_secret=''
turn_port=''

turn_wanted() {
  command -v turnserver >/dev/null || return 1
  # Only a server that hands out TURN credentials can use the relay.
  "$server" -h 2>&1 | grep -q -- '-turn-secret'
}

use_turn_relay() {
  turn_port=$1
  turn_secret="$(head -c 24 /dev/urandom | base64 | tr -d '\n/+=')"
  start_turn "$turn_port" "${E2E_TURN_SECRET:-$turn_secret}"
  server_extra=(-turn-secret "$turn_secret" -turn-uris "turn:127.0.0.1:$turn_port?transport=udp")
}

# The browser scenarios; extra environment for the test comes as arguments
# (NAME=value ...).
run_test() {
  local status=0
  restarted_pids=$tmp/restarted.pids
  env E2E_SCREENSHOTS="$shots" E2E_LOGS="$tmp" E2E_SERVER_PID="$server_pid" \
      E2E_SERVER_ARGV="$(node -e 'console.log(JSON.stringify(process.argv.slice(1)))' -- "${server_argv[@]}")" \
      E2E_SERVER2_PID="$server2_pid" \
      E2E_SERVER2_ARGV="$(node -e 'console.log(JSON.stringify(process.argv.slice(1)))' -- "${server2_argv[@]}")" \
      E2E_RESTARTED_PIDS="$restarted_pids" \
      JWT_SECRET="$secret" "$@" \
      node "$root/tests/e2e/e2e.mjs" "http://127.0.0.1:$web_port/" &
  test_pid=$!
  wait "$test_pid" || status=$?
  test_pid=''
  return "$status"
}

use_turn=''
if ((instances == 2)); then
  start_backing
  # The scenarios of one instance ran already; here the call across two, and
  # a removal and an end told to a member on the other instance.
  export E2E_ONLY=${E2E_ONLY:-across two instances,rolling restart,host removes}
elif turn_wanted; then
  read -r turn_port < <(node -e '
    const s = require("net").createServer();
    s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
  use_turn_relay "$turn_port"
  use_turn=1
else
  echo "e2e.sh: no TURN relay (turnserver missing, or the server has no TURN settings)" >&2
fi
start_server
start_sites

status=0
run_test ${use_turn:+E2E_TURN=1} || status=$?
((status == 0)) || show_logs
echo "e2e.sh: screenshots in $shots" >&2
exit "$status"
