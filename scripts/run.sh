#!/usr/bin/env bash
# Installs what is missing, builds the runtime and the sample game, and starts
# the variant of the game that stays running after its checks, as a real game
# does, so its window stays open until it is quit (Esc).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release sample_game_stays
exec "$root/build/release/game_stays/sample" "$@"
