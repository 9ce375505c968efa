#!/usr/bin/env bash
# 100 sign-ins at once against a running server, while a prober asks
# /health one request after another. Prints how the sign-ins were answered
# (200, or 503 SERVER_BUSY past the bounded line), the slowest answer, the
# server's peak resident memory over its idle size, and the median and p99
# of the /health latency during the burst.
#
#   bench/abuse/logins.sh [path/to/quillmesh]   (default: build-release/quillmesh)
#   LOGINS (default 100) sets the size of the burst.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
logins=${LOGINS:-100}
source "$root/bench/server.sh" "${1:-}"

creds='{"username":"burst_user","password":"passw0rd"}'
curl -sf "$base/api/auth/register" -d "$creds" >/dev/null
curl -sf "$base/api/auth/login" -d "$creds" >/dev/null  # warm: one hash's memory is normal working set
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$pid/status"; }
idle=$(kib VmRSS)

( while [[ ! -e $tmp/stop ]]; do curl -s -o /dev/null -w '%{time_total}\n' "$base/health"; done ) >"$tmp/health.times" &
prober=$!
sleep 0.5

start=$(date +%s.%N)
burst=()
for i in $(seq "$logins"); do
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "$base/api/auth/login" -d "$creds" >"$tmp/login.$i" &
  burst+=($!)
done
wait "${burst[@]}" || true
end=$(date +%s.%N)
touch "$tmp/stop"
wait "$prober" || true

cat "$tmp"/login.* >"$tmp/logins"
ok=$(awk '$1 == 200' "$tmp/logins" | wc -l)
busy=$(awk '$1 == 503' "$tmp/logins" | wc -l)
slowest=$(awk '$1 == 200 {print $2}' "$tmp/logins" | sort -n | tail -1)
peak=$(kib VmHWM)
sort -n "$tmp/health.times" >"$tmp/health.sorted"
probes=$(wc -l <"$tmp/health.sorted")
pick() { sed -n "$(( ($1 * probes + 99) / 100 ))p" "$tmp/health.sorted"; }
printf 'sign-ins: %d answered 200, %d answered 503, %d other, in %.1f s; slowest 200: %s s\n' \
  "$ok" "$busy" $(( logins - ok - busy )) "$(echo "$end - $start" | bc)" "${slowest:-n/a}"
printf 'memory: idle RSS %d KiB, peak %d KiB, growth %d KiB (%d cores)\n' "$idle" "$peak" $(( peak - idle )) "$(nproc)"
printf '/health during the burst: %d probes, median %s s, p99 %s s\n' "$probes" "$(pick 50)" "$(pick 99)"
