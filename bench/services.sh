# Sourced by the benchmark scripts: a PostgreSQL and a Redis server of the
# script's own, as ordinary processes in a directory it gives. The caller
# stops them by pid (pgpid, redispid) in its exit trap.

# start_own_postgres DIR: initdb in DIR/pgdata, a Unix socket in DIR and no
# TCP port, fsync off, run as the postgres user when started as root (initdb
# refuses root). Sets pgpid and pg_uri (user qm, database postgres).
start_own_postgres() {
  local dir=$1 pgbin
  pgbin=${QUILLMESH_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
  [[ -x $pgbin/initdb ]] || { echo "PostgreSQL server binaries missing: scripts/setup.sh installs them" >&2; return 1; }
  local as=()
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$dir"
    as=(setpriv --reuid=postgres --regid=postgres --clear-groups --)
  fi
  "${as[@]}" "$pgbin/initdb" -D "$dir/pgdata" -A trust -U qm -E UTF8 --no-locale --no-sync >/dev/null
  "${as[@]}" "$pgbin/postgres" -D "$dir/pgdata" -k "$dir" -c listen_addresses= -c fsync=off \
    ${PG_OPTIONS:-} >"$dir/postgres.log" 2>&1 &
  pgpid=$!
  for _ in $(seq 100); do [[ -S $dir/.s.PGSQL.5432 ]] && break; sleep 0.1; done
  sleep 0.5
  pg_uri="postgresql:///postgres?host=$dir&user=qm"
}

# start_own_redis DIR: a Unix socket DIR/redis.sock, no TCP port, no
# persistence. Sets redispid.
start_own_redis() {
  local dir=$1
  rm -f "$dir/redis.sock"
  redis-server --port 0 --unixsocket "$dir/redis.sock" --unixsocketperm 700 --save "" --appendonly no \
    --dir "$dir" >"$dir/redis.log" 2>&1 &
  redispid=$!
  for _ in $(seq 100); do [[ -S $dir/redis.sock ]] && break; sleep 0.1; done
}
