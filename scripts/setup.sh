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
  redis-server libhiredis-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl openssl wrk nginx-light nodejs chromium
  # fuzzing: clang with libc++ and the libFuzzer runtime
  clang-19 libclang-rt-19-dev libc++-19-dev libc++abi-19-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another repository that bundles npm.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
