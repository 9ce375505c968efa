#!/usr/bin/env bash
# 50 sign-ins at once against a running server: every one must be answered
# 200, or 503 once the bounded line in front of the password pool is full
# (nine places per core), and the server's peak resident memory may grow by
# at most (cores x 64 MiB + 64 MiB) over its idle size, since password hashes
# are limited to one per core.
#
#   bench/identity/login_burst.sh [path/to/quillmesh]   (default: build-release/quillmesh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
burst=${BURST:-50}
source "$root/bench/server.sh" "${1:-}"

creds='{"username":"burst_user","password":"passw0rd"}'
curl -sf "$base/api/auth/register" -d "$creds" >/dev/null
curl -sf "$base/api/auth/login" -d "$creds" >/dev/null  # warm: one hash's memory is normal working set
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$pid/status"; }
# Server CPU (user + system) in clock ticks, fields 14 and 15 of its stat line.
ticks() { sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'; }
idle=$(kib VmRSS)
cpu0=$(ticks)

start=$(date +%s.%N)
for i in $(seq "$burst"); do
  curl -s -o /dev/null -w '%{http_code}\n' "$base/api/auth/login" -d "$creds" >"$tmp/code.$i" &
done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
end=$(date +%s.%N)
cpu=$(( $(ticks) - cpu0 ))

ok=$(cat "$tmp"/code.* | grep -c '^200$' || true)
busy=$(cat "$tmp"/code.* | grep -c '^503$' || true)
peak=$(kib VmHWM)
cores=$(nproc)
bound=$(( (cores * 64 + 64) * 1024 ))
growth=$(( peak - idle ))
printf 'sign-ins answered 200: %d, 503: %d, of %d in %.1f s\n' "$ok" "$busy" "$burst" "$(echo "$end - $start" | bc)"
printf 'server CPU %.2f s, %.0f ms per sign-in answered 200\n' "$(echo "$cpu / $(getconf CLK_TCK)" | bc -l)" \
  "$(echo "$cpu * 1000 / $(getconf CLK_TCK) / ($ok + ($ok == 0))" | bc -l)"
printf 'idle RSS %d KiB, peak %d KiB, growth %d KiB (bound %d KiB for %d cores)\n' "$idle" "$peak" "$growth" "$bound" "$cores"
[[ $(( ok + busy )) -eq $burst && $ok -ge 1 && $growth -le $bound ]] && echo "within bounds" || { echo "OUT OF BOUNDS"; exit 1; }
