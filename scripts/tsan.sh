#!/usr/bin/env bash
# Builds the tests that run code on several threads with ThreadSanitizer
# (g++) and runs them: WebSocket connections, the room hubs and the
# signalling handler, the HTTP server, and the whole application in process.
# Any reported race fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-tsan
tests=(test_websocket test_signalling test_interfaces test_http test_integration)

export CCACHE_BASEDIR=$PWD
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMESH_TSAN=ON >/dev/null
ninja -C "$build" -j "$(nproc)" quillmesh "${tests[@]}"

# Left out: a test whose lower bound on a logged latency assumes the server
# reads a head as soon as it is sent, which the instrumented build does not.
declare -A filters=(
  [test_http]=-ServerTest.LoggedLatencyCoversASlowBody
)

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for t in "${tests[@]}"; do
  echo "== ThreadSanitizer: $t"
  "$build/$t" --gtest_brief=1 ${filters[$t]:+--gtest_filter=${filters[$t]}}
done
