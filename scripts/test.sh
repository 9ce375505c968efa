#!/usr/bin/env bash
# Builds and runs every test twice: optimised, then with AddressSanitizer and
# UndefinedBehaviorSanitizer. Then the browser end-to-end test against the
# optimised build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler-cache entries keyed by paths relative to the checkout, so that a
# fresh clone anywhere reuses what an earlier run compiled.
export CCACHE_BASEDIR="$PWD"

./scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

echo "== layers"
./scripts/check-layers.sh

echo "== alert rules (deploy/prometheus), with their unit tests"
promtool check rules deploy/prometheus/alerts.yml
promtool test rules deploy/prometheus/alerts_test.yml

echo "== optimised build and tests"
run_suite build-release -DCMAKE_BUILD_TYPE=Release
echo "== sanitizer build and tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLMESH_SANITIZE=ON

# --- fuzzing ---
echo "== fuzz targets, 30 s each from their corpus"
./scripts/fuzz.sh all 30s
# --- end fuzzing ---

# --- ThreadSanitizer ---
echo "== ThreadSanitizer build and concurrency tests"
./scripts/tsan.sh
# --- end ThreadSanitizer ---

if [ -x scripts/e2e.sh ]; then
  echo "== browser end-to-end test"
  ./scripts/e2e.sh build-release/quillmesh
  echo "== browser end-to-end test, the two users on different instances"
  E2E_INSTANCES=2 ./scripts/e2e.sh build-release/quillmesh
fi
echo "== client library: unit tests, size, browser scenarios"
./scripts/client-test.sh build-release/quillmesh
echo "== scripts/demo.sh: starts, serves the page and the API, stops cleanly"
./scripts/demo-test.sh build-release/quillmesh
echo "all tests passed"
