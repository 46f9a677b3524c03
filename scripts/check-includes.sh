#!/usr/bin/env bash
# scripts/check-includes.sh: no file includes a header of a folder above its
# own in the link order. Files under tests/ and bench/ take the place of the
# runtime folder they mirror (tests/support/ helpers go anywhere, tests/e2e/
# sits above everything); sample/ is a code module built against the core's
# contract. Prints every offending include and ends with 1 when there is one.
set -euo pipefail
set -f  # the order below holds patterns, not file names
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The link order under runtime/, bottom first: a folder may include its own
# headers and those of the folders before it. "services/*" is every service
# family; families are peers. gpu/engines is part of the gpu library (the
# engines and the command processor call each other), so it takes gpu's place.
order=(
  host
  core
  kernel
  ipc
  gpu
  gpu/nvdrv
  "services/*"
  services
  gl
  shaders
  texdec
  audio
  audio/audren
  frontend
  renderer/glq
  renderer/cache
  renderer/draw
  renderer/present
  renderer/diag
  renderer
  app
)
top=${#order[@]}

# The place of a runtime folder (a deeper folder takes its parent's), or
# nothing when the order does not name it.
rank_of() {
  local folder=$1 i
  while [ -n "$folder" ]; do
    for i in "${!order[@]}"; do
      # shellcheck disable=SC2053 # the entry is a pattern
      if [[ $folder == ${order[$i]} ]]; then
        echo "$i"
        return
      fi
    done
    if [[ $folder == */* ]]; then folder=${folder%/*}; else folder=""; fi
  done
}

# The place of a file of the tree; "any" for shared test helpers.
file_rank() {
  local path=$1 dir
  dir=$(dirname "$path")
  case "$path" in
    runtime/*) rank_of "${dir#runtime/}" ;;
    tests/support/* | bench/support/*) echo any ;;
    tests/e2e/*) echo "$top" ;;
    tests/* | bench/*) rank_of "${dir#*/}" ;;
    sample/*) rank_of core ;;
  esac
}

failed=0
report() {
  echo "$1" >&2
  failed=1
}

declare -A ranks=()
while IFS=: read -r file line text; do
  header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
  [[ $header == */* ]] || continue  # a header beside the file
  if [ -z "${ranks[$file]+set}" ]; then
    ranks[$file]=$(file_rank "$file")
    [ -n "${ranks[$file]}" ] || report "$file: its folder is not in the link order (scripts/check-includes.sh)"
  fi
  own=${ranks[$file]}
  [ -n "$own" ] && [ "$own" != any ] || continue
  folder=$(dirname "$header")
  if [ -f "runtime/$header" ]; then
    theirs=$(rank_of "$folder")
  elif [ -f "tests/$header" ]; then
    [[ $header == support/* ]] && continue
    theirs=$(rank_of "$folder")
    [[ $folder == e2e* ]] && theirs=$top
  else
    continue  # a system or generated header
  fi
  if [ -z "$theirs" ]; then
    report "$file:$line: $header: its folder is not in the link order (scripts/check-includes.sh)"
  elif [ "$theirs" -gt "$own" ]; then
    report "$file:$line: includes $header, a folder above its own"
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' runtime tests bench sample \
  --include='*.h' --include='*.cpp' | sort)

exit "$failed"
