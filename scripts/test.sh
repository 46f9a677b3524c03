#!/usr/bin/env bash
# Installs what is missing, builds the normal configuration and the two
# sanitizer ones, and runs the whole suite on the first, the unit tests under
# AddressSanitizer and the concurrency tests under ThreadSanitizer. The test
# presets (CMakePresets.json) hold each run's label, time-out and options:
# under AddressSanitizer leaks are not faults, as the process ends without
# tearing its threads down; under ThreadSanitizer the first race ends the test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/check-includes.sh"
jobs=$(nproc)
export ABL_NO_ERROR_BOX=1
# Mesa's program binaries need its shader cache on; keep it out of HOME.
export MESA_SHADER_CACHE_DIR="${TMPDIR:-/tmp}/abl-mesa-cache"

cd "$root"
for kind in release asan tsan; do
  "$root/scripts/build.sh" "$kind"
  ctest --preset "$kind" -j "$jobs"
done
