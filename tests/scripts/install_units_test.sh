#!/usr/bin/env bash
# scripts/install.sh: argument checks, absolute paths in what it writes, and
# units that systemd-analyze verifies and rates at most 4.0 in exposure.
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/install units.XXXXXX")  # a space, as in "Application Support"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
install_sh=$source/scripts/install.sh
fail() { echo "FAIL: $*" >&2; exit 1; }

# Usage errors: status 2, one line naming the mistake, a pointer to --help.
for args in "--home" "--home=" "--build" "--frobnicate"; do
  set +e
  err=$(HOME=$scratch/home $install_sh $args 2>&1 >/dev/null)
  status=$?
  set -e
  [ $status -eq 2 ] || fail "$args: status $status"
  [ "$(wc -l <<<"$err")" -eq 2 ] && grep -q -- "--help" <<<"$err" || fail "$args: $err"
done
set +e
err=$("$install_sh" --home "$scratch/absent" --build "$build" 2>&1 >/dev/null)
status=$?
set -e
[ $status -eq 1 ] && grep -q "is not a directory" <<<"$err" || fail "absent home: $status $err"
help=$("$install_sh" --help)
grep -q -- "--home DIR" <<<"$help" || fail "--help: $help"

# A relative home becomes absolute in everything written.
(cd "$scratch" && HOME=/nonexistent "$install_sh" --home home --build "$build" >/dev/null)
units=$scratch/home/.config/systemd/user
id=org.example.thermalmonitor.helper
grep -q "^ExecStart=\"$scratch/home/Library/Application Support/$id/sensor-helper\"\$" \
  "$units/$id.service" || fail "ExecStart is not the absolute path: $(grep ExecStart "$units/$id.service")"
grep -q "^Documentation=man:sensor-helper(8)" "$units/$id.service" || fail "no Documentation="

export XDG_RUNTIME_DIR=$scratch/run
# The units name the man page, found here where the package would install it.
MANPATH=$source/packaging/man systemd-analyze verify --user "$units/$id.socket" "$units/$id.service" \
  || fail "systemd-analyze verify"
score=$(systemd-analyze security --offline=yes --user "$units/$id.service" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "no exposure score"
awk -v s="$score" 'BEGIN { exit !(s <= 4.0) }' || fail "exposure $score is above 4.0"
echo "units verify; exposure $score"
