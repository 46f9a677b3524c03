#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer configuration,
# and runs the whole suite on the first and the unit tests on the second.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/check-includes.sh"
jobs=$(nproc)
export ABL_NO_ERROR_BOX=1
# Mesa's program binaries need its shader cache on; keep it out of HOME.
export MESA_SHADER_CACHE_DIR="${TMPDIR:-/tmp}/abl-mesa-cache"

"$root/scripts/build.sh" release
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs" --timeout 600

"$root/scripts/build.sh" asan
# The process ends without tearing its threads down, so leaks are not faults.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" --timeout 900 -L unit
