#!/usr/bin/env bash
# Installs what is missing, builds, and starts the sample game.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release sample_game
game="$root/build/release/game"
if [ -x "$game/sample" ]; then
  exec "$game/sample" "$@"
fi
exec "$root/build/release/bin/ambrelune" "$@"
