#!/usr/bin/env bash
# scripts/install.sh: argument checks, absolute paths in what it writes, and
# units that systemd-analyze verifies as installed and rates at most 4.0 in
# exposure. The install rules: `cmake --install --prefix DIR --strip` puts
# everything under DIR, stripped, with units and a plist that name DIR's
# helper and verify there too.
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
# The units name the man page installed with the helper, as a file URL.
page="$scratch/home/Library/Application Support/$id/sensor-helper.8"
[ -f "$page" ] || fail "the man page is not installed with the helper"
for unit in socket service; do
  url=$(sed -n 's/^Documentation=//p' "$units/$id.$unit")
  decoded=$(python3 -c 'import sys, urllib.parse as u; print(u.unquote(sys.argv[1].replace("%%", "%")))' "$url")
  [ "$decoded" = "file://$page" ] || fail "$unit: Documentation=$url is not the installed page"
done

export XDG_RUNTIME_DIR=$scratch/run
# As installed: no MANPATH into the source tree.
env -u MANPATH systemd-analyze verify --user "$units/$id.socket" "$units/$id.service" \
  || fail "systemd-analyze verify"
score=$(systemd-analyze security --offline=yes --user "$units/$id.service" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "no exposure score"
awk -v s="$score" 'BEGIN { exit !(s <= 4.0) }' || fail "exposure $score is above 4.0"

# The install rules, into a prefix given at install time: nothing outside it,
# every binary stripped, and units and a plist that name its helper.
stage=$scratch/stage
out=$(cmake --install "$build" --prefix "$stage" --strip 2>&1) || fail "cmake --install: $out"
grep -qi "no such file\|error" <<<"$out" && fail "cmake --install said: $out"
for binary in bin/sensorctl bin/sensor-helper-codesign libexec/sensor-helper; do
  grep -q ", stripped" <<<"$(file "$stage/$binary")" || fail "$binary is not stripped"
done
for archive in "$stage"/lib*/libsensor-helper-*.a "$stage"/lib*/*/libsensor-helper-*.a; do
  [ -e "$archive" ] || continue
  ! readelf -S "$archive" 2>/dev/null | grep -qE ' \.(debug_info|comment) ' || fail "$archive keeps debug information"
done
grep -qx "ExecStart=\"$stage/libexec/sensor-helper\"" "$stage/lib/systemd/user/$id.service" ||
  fail "the staged service does not start $stage/libexec/sensor-helper"
grep -q "<string>$stage/libexec/sensor-helper</string>" "$stage/share/sensor-helper/$id.plist" ||
  fail "the staged plist does not name $stage/libexec/sensor-helper"
[ -f "$stage/share/man/man8/sensor-helper.8.gz" ] || fail "the staged man page is missing"
# The package's units name man:sensor-helper(8), which is where man looks
# for the prefix's pages.
MANPATH=$stage/share/man systemd-analyze verify --user "$stage/lib/systemd/user/$id.socket" \
  "$stage/lib/systemd/user/$id.service" || fail "systemd-analyze verify of the staged units"
echo "units verify; exposure $score; the install rules honour the prefix"
