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
idle=$(kib VmRSS)

start=$(date +%s.%N)
for i in $(seq "$burst"); do
  curl -s -o /dev/null -w '%{http_code}\n' "$base/api/auth/login" -d "$creds" >"$tmp/code.$i" &
done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
end=$(date +%s.%N)

ok=$(cat "$tmp"/code.* | grep -c '^200$' || true)
busy=$(cat "$tmp"/code.* | grep -c '^503$' || true)
peak=$(kib VmHWM)
cores=$(nproc)
bound=$(( (cores * 64 + 64) * 1024 ))
growth=$(( peak - idle ))
printf 'sign-ins answered 200: %d, 503: %d, of %d in %.1f s\n' "$ok" "$busy" "$burst" "$(echo "$end - $start" | bc)"
printf 'idle RSS %d KiB, peak %d KiB, growth %d KiB (bound %d KiB for %d cores)\n' "$idle" "$peak" "$growth" "$bound" "$cores"
[[ $(( ok + busy )) -eq $burst && $ok -ge 1 && $growth -le $bound ]] && echo "within bounds" || { echo "OUT OF BOUNDS"; exit 1; }
