#!/usr/bin/env bash
# scripts/build.sh [release|asan|tsan] [ninja targets...]: configures once
# from the preset of that name (CMakePresets.json), then builds in build/<kind>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
case "$kind" in
  release | asan | tsan) ;;
  *) echo "unknown build kind: $kind (release, asan or tsan)" >&2; exit 2 ;;
esac
dir="$root/build/$kind"
if [ ! -f "$dir/build.ninja" ]; then
  (cd "$root" && cmake --preset "$kind")
fi
cmake --build "$dir" -- "$@"
