#!/usr/bin/env bash
# Installs what scripts/packages.txt lists and is missing; quick when all is there.
# As root it runs apt-get itself, otherwise through sudo; with neither it
# names the packages and the command for someone who is root, and fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    cat >&2 <<MESSAGE
These Debian packages are missing: ${missing[*]}
This script is not running as root and sudo is not installed, so it cannot
install them. Either run it as root (for example: su -c '$here/install-deps.sh'),
or have someone with root rights run:
  apt-get update && apt-get install --no-install-recommends ${missing[*]}
Then start this command again.
MESSAGE
    exit 1
  fi
  as_root=(sudo)
fi
echo "installing: ${missing[*]}"
if ! "${as_root[@]}" apt-get update -q ||
   ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  cat >&2 <<MESSAGE
Installing failed. If sudo refused, this user may not use it: have someone
with root rights run
  apt-get update && apt-get install --no-install-recommends ${missing[*]}
and start this command again.
MESSAGE
  exit 1
fi
