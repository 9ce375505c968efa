#!/usr/bin/env bash
# Size of the client library as an app ships it: client/quillmesh.js and what
# it imports, bundled and minified by esbuild, then gzipped. Prints the figure
# and fails above the budget. The library itself needs no build step; esbuild
# only measures.
#
#   scripts/client-size.sh        (CLIENT_SIZE_BUDGET overrides 12000 bytes)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
budget=${CLIENT_SIZE_BUDGET:-12000}
tools=$root/tests/client

if [[ ! -x $tools/node_modules/.bin/esbuild ]]; then
  (cd "$tools" && npm ci --no-audit --no-fund --prefer-offline >/dev/null) \
    || { echo "client-size.sh: npm ci in tests/client failed" >&2; exit 1; }
fi

bytes=$("$tools/node_modules/.bin/esbuild" "$root/client/quillmesh.js" --bundle --minify --format=esm \
  --log-level=warning | gzip -9 | wc -c)
echo "client-size.sh: client/quillmesh.js is $bytes bytes minified and gzipped (budget $budget)"
if ((bytes > budget)); then
  echo "client-size.sh: over the budget by $((bytes - budget)) bytes" >&2
  exit 1
fi
