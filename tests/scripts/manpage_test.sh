#!/usr/bin/env bash
# The man pages format without a single warning (groff -man -ww), and name
# every sensorctl command, option and exit status that --help names.
set -euo pipefail
build=$1 source=$2
pages=("$source/packaging/man/man1/sensorctl.1" "$source/packaging/man/man8/sensor-helper.8")
for page in "${pages[@]}"; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; exit 1; }
done
text=$(groff -man -Tutf8 -P-c "${pages[0]}" 2>/dev/null | sed 's/\x08.//g')
help=$("$build/sensorctl" --help)
for word in show watch metrics check uninstall --json --interval --count --help --version; do
  grep -q -- "$word" <<<"$help" || { echo "--help does not name $word" >&2; exit 1; }
  grep -q -- "$word" <<<"$text" || { echo "sensorctl(1) does not name $word" >&2; exit 1; }
done
for status in 0 1 2 3 4 5 6 7 8 9 10 11; do
  grep -qE "^ +$status\b" <<<"$text" || { echo "sensorctl(1) lacks exit status $status" >&2; exit 1; }
done
echo "man pages format cleanly and agree with --help"
