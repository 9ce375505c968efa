#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark
# and run the browser end-to-end test. Safe to run again: it only installs
# what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev
  libssl-dev libargon2-dev argon2 libsqlite3-dev sqlite3
  postgresql libpq-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl openssl wrk nginx-light nodejs chromium
  # fuzzing: clang with libc++ and the libFuzzer runtime
  clang-19 libclang-rt-19-dev libc++-19-dev libc++abi-19-dev
  # a TURN relay for the relayed-call test, and promtool for the metrics test;
  # the tests start their own processes, never these packages' services
  coturn prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another repository that bundles npm.
command -v npm >/dev/null 2>&1 || missing+=(npm)

# Daemons of these packages that the installation may start on its own.
daemons=(turnserver prometheus)
running_before=()
for d in "${daemons[@]}"; do
  pgrep -x "$d" >/dev/null 2>&1 && running_before+=("$d")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

  # A service that this installation started (and only such a one) is
  # stopped and kept from starting at boot: nothing here needs it, and the
  # tests bind the same ports with their own processes.
  for pair in turnserver:coturn prometheus:prometheus; do
    d=${pair%%:*} unit=${pair#*:}
    [[ " ${running_before[*]-} " == *" $d "* ]] && continue
    pgrep -x "$d" >/dev/null 2>&1 || continue
    echo "setup: the $unit package started its service; stopping and disabling it" >&2
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      "${sudo[@]}" systemctl disable --now "$unit" || true
    else
      "${sudo[@]}" service "$unit" stop || true
      command -v update-rc.d >/dev/null 2>&1 && { "${sudo[@]}" update-rc.d "$unit" disable || true; }
    fi
  done
fi
