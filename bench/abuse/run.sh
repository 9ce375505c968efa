#!/usr/bin/env bash
# Latency of well-behaved clients while others send hostile JSON (see
# latency.py for the scenarios). Each scenario gets a fresh Release server on
# loopback, so a backlog left by one cannot slow the next.
#
#   bench/abuse/run.sh [path/to/quillmesh] [latency.py options]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
server_arg=${1:-}
shift || true
for scenario in http arrays leave; do
  (
    source "$root/bench/server.sh" "$server_arg"
    python3 "$root/bench/abuse/latency.py" --port "$port" --secret "$secret" --scenario "$scenario" "$@"
  )
done
