#!/usr/bin/env bash
# Runs one fuzz target (or "all" of them, one after the other) from its
# committed seed corpus for a while, then replays everything it kept and
# fails on any single input that took over 50 ms.
#
#   scripts/fuzz.sh TARGET MINUTES    e.g. scripts/fuzz.sh http_request 20
#   scripts/fuzz.sh all 30s           every target for 30 seconds (CI)
#
# Targets are the folders of tests/fuzz/corpus. New inputs go to
# build-fuzz/corpus/TARGET, crashes to build-fuzz/crashes/; the committed
# corpus only changes by hand (add a regression input there after a fix).
#
# libFuzzer's -timeout and -report_slow_units count whole seconds, so the
# run itself fails on an input over 1 s and reports those over 1 s; the
# 50 ms bound is checked by the replay, which times every kept input alone.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET|all MINUTES|SECONDSs" >&2
  exit 2
fi
target=$1
case $2 in
  *s) seconds=${2%s} ;;
  *) seconds=$(($2 * 60)) ;;
esac
slow_ms=${FUZZ_SLOW_MS:-50}
# libFuzzer times inputs by the wall clock: on a busy machine (or under
# nice) a fast input can sit unscheduled for over a second, so long runs
# there raise this and leave the 50 ms bound to the replay.
timeout=${FUZZ_TIMEOUT:-1}
build=build-fuzz

if [ "$target" = all ]; then
  targets=$(ls tests/fuzz/corpus)
else
  targets=$target
fi

export CCACHE_BASEDIR=$PWD
CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMESH_FUZZ=ON >/dev/null
ninja -C "$build" -j "$(nproc)" $(for t in $targets; do echo "fuzz_$t"; done)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/crashes"
warm=$(mktemp)
trap 'rm -f "$warm"' EXIT
for t in $targets; do
  bin=$build/tests/fuzz/fuzz_$t
  work=$build/corpus/$t
  mkdir -p "$work"
  echo "== fuzz $t for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout="$timeout" -report_slow_units=1 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$t-" "$work" "tests/fuzz/corpus/$t" \
    2>"$build/fuzz-$t.log" || {
    tail -n 60 "$build/fuzz-$t.log" >&2
    echo "fuzz $t failed; the input is in $build/crashes/" >&2
    exit 1
  }
  grep -E "^stat::number_of_executed_units|^#[0-9]+ *DONE" "$build/fuzz-$t.log" || true

  # Every input alone, timed by libFuzzer itself ("Executed FILE in N ms").
  # The times are wall-clock: an empty input goes first in each process (the
  # first run pays for start-up), and an input over the bound is timed three
  # more times and counts only if it stays over, so that a busy machine
  # does not fail the run.
  candidates=$(find "$work" "tests/fuzz/corpus/$t" -type f -print0 |
    xargs -0 -r -n 500 "$bin" "$warm" 2>&1 |
    awk -v max="$slow_ms" -v warm="$warm" '/^Executed .* in [0-9]+ ms$/ && $2 != warm { if ($(NF-1) > max) print $2 }')
  slow=
  for f in $candidates; do
    best=
    for _ in 1 2 3; do
      ms=$("$bin" "$warm" "$f" 2>&1 | awk -v f="$f" '$1 == "Executed" && $2 == f { print $(NF-1) }')
      if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    if [ "$best" -gt "$slow_ms" ]; then slow+="$f: $best ms"$'\n'; fi
  done
  if [ -n "$slow" ]; then
    echo "fuzz $t: inputs over ${slow_ms} ms:" >&2
    echo -n "$slow" >&2
    exit 1
  fi
done
