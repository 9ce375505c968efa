# Sourced by the benchmark scripts: starts a Release server on a free
# loopback port with a fresh database in a temporary directory, and stops it
# and removes the directory on exit. Sets server, tmp, port, pid and base.
#   source "$root/bench/server.sh" [path/to/quillmesh] [database parameters]
# ENGINE=postgres stores in a PostgreSQL server of the script's own instead:
# initdb in the temporary directory, a Unix socket there and no TCP port,
# run as the postgres user when started as root, stopped by pid on exit.
server=${1:-$root/build-release/quillmesh}
[[ -x $server ]] || { echo "build the server first (see bench/README.md)" >&2; exit 1; }

tmp=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() {
  [[ -n ${pid:-} ]] && kill "$pid" 2>/dev/null
  [[ -n ${pgpid:-} ]] && kill -INT "$pgpid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

db="$tmp/bench.db${2:-}"
if [[ ${ENGINE:-sqlite} == postgres ]]; then
  source "$root/bench/services.sh"
  start_own_postgres "$tmp" || exit 1
  db=$pg_uri
fi

QUILLMESH_MODE=release JWT_SECRET='Bench-Secret-0123456789-abcdefghijkl' \
  "$server" -addr "127.0.0.1:$port" -db "$db" >"$tmp/access.log" 2>"$tmp/server.log" &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -sf "$base/health" >/dev/null && break; sleep 0.1; done
