#!/usr/bin/env bash
# Installs what is missing, builds the runtime and the sample game, and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release sample_game
exec "$root/build/release/game/sample" "$@"
