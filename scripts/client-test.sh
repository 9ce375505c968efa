#!/usr/bin/env bash
# Tests of the client library (client/): the Node unit tests, the size
# budget, then the browser scenarios of tests/client/client.mjs against a real
# server, nginx (the site file of deploy/nginx.conf serving the library and a
# test page) and a coturn relay, all on free loopback ports.
#
#   scripts/client-test.sh [path/to/quillmesh]     (default: build-release/quillmesh)
#
# As root, with unshare available, the browser part runs in private network
# and PID namespaces: only a loopback interface exists, and every process
# started here ends with the run whatever happens. Otherwise it runs on the
# host's loopback and the trap below does the cleaning.
#
# Environment: CHROMIUM (browser binary, default /usr/bin/chromium),
# CLIENT_KEEP=1 keeps the temporary directory (logs), CLIENT_NO_NAMESPACE=1
# runs on the host's loopback even as root, CLIENT_ONLY=name,... runs only the
# scenarios whose names contain one of these, CLIENT_EXPECT_FAIL=name,...
# reports those scenarios' failures without failing the run (for scenarios
# that wait for a server change).
# Exit status: that of the first part that fails; 1 when the setup fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server=${1:-build-release/quillmesh}
if [[ $server != /* ]]; then
  if [[ -e $server ]]; then server=$PWD/$server; else server=$root/$server; fi
fi

die() { echo "client-test.sh: $*" >&2; exit 1; }

[[ -x $server ]] || die "server binary not found or not executable: $server"
command -v node >/dev/null || die "node is not installed (scripts/setup.sh installs it)"
command -v nginx >/dev/null || die "nginx is not installed (scripts/setup.sh installs it)"
command -v curl >/dev/null || die "curl is not installed (scripts/setup.sh installs it)"
export CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
[[ -x $CHROMIUM ]] || die "Chromium not found at $CHROMIUM (scripts/setup.sh installs it)"

if [[ -z ${QM_CLIENT_ISOLATED:-} ]]; then
  # Before a private network namespace would cut off the registry.
  if [[ ! -d $root/tests/client/node_modules/playwright-core || ! -d $root/tests/client/node_modules/esbuild ]]; then
    (cd "$root/tests/client" && npm ci --no-audit --no-fund --prefer-offline) \
      || die "npm ci in tests/client failed"
  fi
  echo "== client library: unit tests"
  (cd "$root/client" && node --test --test-reporter=spec test/)
  echo "== demo page: unit tests"
  (cd "$root" && node --test tests/web/)
  echo "== client library: size"
  "$root/scripts/client-size.sh"
  echo "== client library: browser scenarios"
  if [[ -z ${CLIENT_NO_NAMESPACE:-} && $(id -u) -eq 0 ]] && command -v unshare >/dev/null \
     && unshare --net --pid --fork --mount-proc true 2>/dev/null; then
    QM_CLIENT_ISOLATED=1 exec unshare --net --pid --fork --kill-child --mount-proc \
      bash "${BASH_SOURCE[0]}" "$server"
  fi
else
  ip link set lo up 2>/dev/null || die "cannot bring up the loopback interface in the namespace"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qm-client.XXXXXX")
server_pid=''
nginx_pid=''
turn_pid=''
test_pid=''

# shellcheck source=scripts/lib/local_services.sh
source "$root/scripts/lib/local_services.sh"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # SIGTERM lets the test close its browser itself.
  stop_pid "$test_pid" 15
  stop_pid "$nginx_pid" 5
  stop_pid "$server_pid" 8
  stop_pid "$turn_pid" 5
  if [[ -n ${CLIENT_KEEP:-} ]]; then
    echo "client-test.sh: kept $tmp"
  else
    rm -rf "$tmp"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

show_logs() {
  for f in server.err server-restarted.err nginx-error.log turn/turnserver.log; do
    [[ -s $tmp/$f ]] || continue
    echo "---- last lines of $f" >&2
    tail -n 40 "$tmp/$f" >&2
  done
}

# Free loopback ports, chosen by the kernel.
read -r api_port web_port turn_port < <(node -e '
  const net = require("net");
  const grab = () => new Promise((ok) => { const s = net.createServer(); s.listen(0, "127.0.0.1", () => ok(s)); });
  Promise.all([grab(), grab(), grab()]).then((ss) => {
    console.log(ss.map((s) => s.address().port).join(" "));
    ss.forEach((s) => s.close());
  });')
[[ -n $api_port && -n $web_port && -n $turn_port ]] || die "could not find free ports"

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

# A TURN relay of our own, for the relay-only scenario.
server_extra=()
use_turn=''
if command -v turnserver >/dev/null; then
  turn_secret="$(head -c 24 /dev/urandom | base64 | tr -d '\n/+=')"
  start_turn "$turn_port" "$turn_secret"
  server_extra=(-turn-secret "$turn_secret" -turn-uris "turn:127.0.0.1:$turn_port?transport=udp")
  use_turn=1
else
  echo "client-test.sh: no TURN relay (turnserver missing): the relay-only scenario is skipped" >&2
fi

# A fresh secret: random, 32+ characters, with upper case, lower case and digits.
secret="$(head -c 32 /dev/urandom | base64 | tr -d '\n/+=')Aa1"
server_argv=("$server" -addr "127.0.0.1:$api_port" -db "$tmp/quillmesh.db" "${server_extra[@]}")
JWT_SECRET=$secret "${server_argv[@]}" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
wait_http "http://127.0.0.1:$api_port/health" "the server"

# The web root: the test page and its harness, with the library served next
# to it as deployed.
www=$tmp/www
mkdir -p "$www"
ln -s "$root/tests/client/index.html" "$www/index.html"
ln -s "$root/tests/client/harness.js" "$www/harness.js"

# nginx: the deployment's site file with this run's ports, paths and web root.
site=$tmp/site.conf
sed -e "s#^\(\s*\)listen 80;#\1listen 127.0.0.1:$web_port;#" \
    -e '/listen \[::\]:80;/d' \
    -e "s#root /usr/share/quillmesh/web;#root $www;#" \
    -e "s#alias /usr/share/quillmesh/client/#alias $root/client/#" \
    -e "s#server 127.0.0.1:8080;#server 127.0.0.1:$api_port;#" \
    -e "s#access_log /var/log/nginx/quillmesh.access.log#access_log $tmp/nginx-access.log#" \
    "$root/deploy/nginx.conf" >"$site"
for want in "listen 127.0.0.1:$web_port;" "root $www;" "alias $root/client/" "server 127.0.0.1:$api_port;" \
            "access_log $tmp/nginx-access.log"; do
  grep -qF -- "$want" "$site" || die "deploy/nginx.conf no longer has the line this script rewrites into '$want'"
done
start_nginx 256 "$site"
wait_http "http://127.0.0.1:$web_port/health" "nginx"
curl -fsS -o /dev/null "http://127.0.0.1:$web_port/client/quillmesh.js" || die "nginx does not serve the library"

status=0
env CLIENT_LOGS="$tmp" CLIENT_SERVER_PID="$server_pid" \
    CLIENT_SERVER_ARGV="$(node -e 'console.log(JSON.stringify(process.argv.slice(1)))' -- "${server_argv[@]}")" \
    JWT_SECRET="$secret" ${use_turn:+CLIENT_TURN=1} \
    node "$root/tests/client/client.mjs" "http://127.0.0.1:$web_port/" &
test_pid=$!
wait "$test_pid" || status=$?
test_pid=''
((status == 0)) || show_logs
exit "$status"
