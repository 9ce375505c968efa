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
  pgbin=${QUILLMESH_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
  [[ -x $pgbin/initdb ]] || { echo "PostgreSQL server binaries missing: scripts/setup.sh installs them" >&2; exit 1; }
  as=()
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$tmp"
    as=(setpriv --reuid=postgres --regid=postgres --clear-groups --)
  fi
  "${as[@]}" "$pgbin/initdb" -D "$tmp/pgdata" -A trust -U qm -E UTF8 --no-locale --no-sync >/dev/null
  "${as[@]}" "$pgbin/postgres" -D "$tmp/pgdata" -k "$tmp" -c listen_addresses= -c fsync=off \
    >"$tmp/postgres.log" 2>&1 &
  pgpid=$!
  for _ in $(seq 100); do [[ -S $tmp/.s.PGSQL.5432 ]] && break; sleep 0.1; done
  sleep 0.5
  db="postgresql:///postgres?host=$tmp&user=qm"
fi

QUILLMESH_MODE=release JWT_SECRET='Bench-Secret-0123456789-abcdefghijkl' \
  "$server" -addr "127.0.0.1:$port" -db "$db" >"$tmp/access.log" 2>"$tmp/server.log" &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -sf "$base/health" >/dev/null && break; sleep 0.1; done
