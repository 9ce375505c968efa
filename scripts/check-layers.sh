#!/usr/bin/env bash
# Fails when a source file includes a header from a layer it must not see.
# Each folder of src/ may include its own headers and those of the layers
# listed for it; only app/ and main.cpp see everything. Prints every
# offending include as file:line and exits 1.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../src"

declare -A allowed=(
  [base]=""
  [json]="base"
  [http]="base json"
  [websocket]="base json http"
  [jwt]="base json"
  [domain]="base"
  [usecase]="base domain"
  [signalling]="base json websocket"
  [infrastructure/persistence]="base domain"
  [infrastructure/bus]="base signalling"
  [interfaces]="base json http websocket jwt domain usecase signalling"
)

# Sets `layer` to the layer a path under src/ belongs to: its first folder,
# or its first two under infrastructure/, whose engines implement different
# seams (no subshell: this runs once per include line).
layer_of() {
  local path=$1
  case $path in
    infrastructure/*/*) path=${path#infrastructure/}; layer="infrastructure/${path%%/*}" ;;
    */*) layer=${path%%/*} ;;
    *) layer="" ;;
  esac
}

status=0
while IFS= read -r -d '' file; do
  file=${file#./}
  layer_of "$file"
  own=$layer
  [[ $own == app || -z $own ]] && continue
  if [[ ! -v allowed[$own] ]]; then
    echo "src/$file: folder '$own' has no entry in scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  while IFS=: read -r line text; do
    header=${text#*\"}
    header=${header%\"*}
    layer_of "$header"
    [[ -z $layer || $layer == "$own" ]] && continue
    if [[ " ${allowed[$own]} " != *" $layer "* ]]; then
      echo "src/$file:$line: $text  ($own may include only: ${allowed[$own]:-nothing of ours})" >&2
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0)

((status == 0)) && echo "layers: every include points inward"
exit $status
