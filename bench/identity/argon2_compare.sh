#!/usr/bin/env bash
# Compares one Argon2id hash with the system's settings (m=64 MiB, t=3, p=2,
# 32-byte tag) against the reference `argon2` command with the same
# parameters. Runs alternate between the two so that load from elsewhere on
# the machine hits both alike; prints the median and fastest wall time of
# each and their ratios, and exits 1 when the ratio of the fastest runs
# exceeds 1.1 (the CLI's figure includes its process start, a few ms).
#   usage: bench/identity/argon2_compare.sh [path/to/bench_identity] [rounds]
set -euo pipefail

bin=${1:-build-identity/release/bench/bench_identity}
rounds=${2:-15}
command -v argon2 >/dev/null || { echo "argon2 command not found (Debian package argon2)" >&2; exit 2; }
[ -x "$bin" ] || { echo "benchmark binary $bin not found; build bench_identity with -DQUILLMESH_BENCH=ON" >&2; exit 2; }

ours=()
cli=()
for ((i = 0; i < rounds; i++)); do
  # One hash inside the benchmark binary: its own timer, no process start-up.
  # Parsed only afterwards, so nothing else competes for the cores meanwhile.
  out=$("$bin" --benchmark_filter='BM_HashPasswordArgon2' --benchmark_format=console 2>/dev/null)
  ours+=("$(awk '/^BM_HashPasswordArgon2/ { print $2 }' <<<"$out")")
  start=$(date +%s%N)
  printf 'password' | argon2 somesaltsomesalt -id -t 3 -m 16 -p 2 -l 32 -r >/dev/null
  end=$(date +%s%N)
  cli+=("$(((end - start) / 1000))e-3")
done

python3 - "${ours[*]}" "${cli[*]}" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
cli = [float(x) for x in sys.argv[2].split()]
om, cm = statistics.median(ours), statistics.median(cli)
o, c = min(ours), min(cli)
print(f"{len(ours)} runs each")
print(f"median   ours: {om:7.1f} ms   argon2 CLI: {cm:7.1f} ms   ratio: {om / cm:.3f}")
print(f"fastest  ours: {o:7.1f} ms   argon2 CLI: {c:7.1f} ms   ratio: {o / c:.3f}")
# The fastest run is the one least disturbed by other load: it decides.
sys.exit(0 if o / c <= 1.1 else 1)
PY
