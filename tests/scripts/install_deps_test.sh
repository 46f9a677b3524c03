#!/usr/bin/env bash
# scripts/install-deps.sh run from a copy whose list has one missing package,
# with id, dpkg-query, apt-get and sudo replaced by stand-ins that record
# their calls: as root, through sudo, with sudo refusing, with neither, and
# with nothing missing.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/bin" "$work/with_sudo" "$work/refusing_sudo"
cp "$script" "$work/scripts/install-deps.sh"
printf '# a group\nabl-absent-package\n\n# another\nabl-other-package\n' >"$work/scripts/packages.txt"
for tool in bash cat dirname env grep sed; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
calls="$work/calls"
stub() {  # stub <file> <body>
  printf '#!%s\n%s\n' "$(command -v bash)" "$2" >"$1"
  chmod +x "$1"
}
stub "$work/bin/id" 'echo "$FAKE_UID"'
stub "$work/bin/dpkg-query" '[ "${FAKE_INSTALLED:-0}" = 1 ] && printf "install ok installed"; exit 0'
stub "$work/bin/apt-get" "echo \"apt-get \$*\" >>'$calls'"
stub "$work/with_sudo/sudo" "echo \"sudo \$1\" >>'$calls'; exec \"\$@\""
stub "$work/refusing_sudo/sudo" "echo 'sorry, not allowed' >&2; exit 1"

failures=0
# check <name> <uid> <extra PATH dir> <installed> <expected status> <expected calls> <text expected in stderr>
check() {
  : >"$calls"
  local status=0
  FAKE_UID=$2 FAKE_INSTALLED=$4 PATH="$work/bin${3:+:$3}" \
    "$work/bin/bash" "$work/scripts/install-deps.sh" >"$work/out" 2>"$work/err" || status=$?
  local got
  got=$(cat "$calls")
  if [ "$status" != "$5" ] || [ "$got" != "$6" ] || { [ -n "$7" ] && ! grep -qF -- "$7" "$work/err"; }; then
    echo "FAIL $1: status $status (want $5)"
    echo "calls:"; echo "$got"; echo "want:"; echo "$6"
    echo "stderr:"; cat "$work/err"
    failures=$((failures + 1))
  fi
}
install="apt-get install -y -q --no-install-recommends abl-absent-package abl-other-package"
check "root" 0 "" 0 0 "apt-get update -q
$install" ""
check "sudo" 1000 "$work/with_sudo" 0 0 "sudo apt-get
apt-get update -q
sudo env
$install" ""
check "sudo refuses" 1000 "$work/refusing_sudo" 0 1 "" "this user may not use it"
check "neither root nor sudo" 1000 "" 0 1 "" "not running as root and sudo is not installed"
check "neither: the command to give" 1000 "" 0 1 "" \
  "apt-get update && apt-get install --no-install-recommends abl-absent-package abl-other-package"
check "nothing missing" 1000 "" 1 0 "" ""
[ "$failures" = 0 ] && echo "all cases passed"
exit "$failures"
