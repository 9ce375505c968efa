#!/usr/bin/env bash
# Builds the server (Release) and starts it; every argument is passed on.
# Without -jwt-secret or JWT_SECRET a strong secret is made once and kept in
# ./.jwt-secret (mode 0600), so tokens survive restarts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || [ ! -e /usr/include/argon2.h ]; then
  "$root/scripts/setup.sh"
fi
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$root/build-release" quillmesh

has_secret_flag=0
for arg in "$@"; do
  case "$arg" in
    -jwt-secret|--jwt-secret|-jwt-secret=*|--jwt-secret=*) has_secret_flag=1 ;;
  esac
done
if [ "$has_secret_flag" = 0 ] && [ -z "${JWT_SECRET:-}" ]; then
  secret_file=./.jwt-secret
  if [ ! -s "$secret_file" ]; then
    (umask 077 && openssl rand -base64 48 | tr -d '\n' | sed 's/$/#Q1a/' > "$secret_file")
  fi
  chmod 600 "$secret_file"
  JWT_SECRET="$(cat "$secret_file")"
  export JWT_SECRET
fi
exec "$root/build-release/quillmesh" "$@"
