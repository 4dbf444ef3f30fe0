#!/usr/bin/env bash
# The man pages format without a single warning (groff -man -ww), name every
# command, option and exit status that the programs' --help names, and refer
# only to pages that exist (the project's own, or the system's).
set -euo pipefail
build=$1 source=$2
man_dir=$source/packaging/man
pages=("$man_dir/man1/sensorctl.1" "$man_dir/man1/sensor-helper-codesign.1" "$man_dir/man8/sensor-helper.8")
render() { groff -man -Tutf8 -rLL=1000n -rHY=0 -P-cbou "$1" 2>/dev/null; }
for page in "${pages[@]}"; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; exit 1; }
  # Every NAME(SECTION) it refers to is one of these pages or a system page.
  for reference in $(render "$page" | grep -oE '[a-z][a-z0-9-]*\([1-8]\)' | sort -u); do
    name=${reference%(*} section=${reference#*(}
    section=${section%)}
    [ -f "$man_dir/man$section/$name.$section" ] || man -w "$section" "$name" >/dev/null 2>&1 ||
      { echo "$page refers to $reference, which does not exist" >&2; exit 1; }
  done
done

# name PAGE PROGRAM WORD...: the page and the program's --help both name each WORD.
agree() {
  local page=$1 program=$2 text help word
  shift 2
  text=$(render "$page")
  help=$("$program" --help)
  for word in "$@"; do
    grep -q -- "$word" <<<"$help" || { echo "$program --help does not name $word" >&2; exit 1; }
    grep -q -- "$word" <<<"$text" || { echo "$page does not name $word" >&2; exit 1; }
  done
}
agree "${pages[0]}" "$build/sensorctl" show watch metrics check uninstall --json --interval --count \
  --help --version
agree "${pages[1]}" "$build/codesign" --sign --identifier --team --app-store --no-apple-anchor \
  --remove --display --registry --help --version HELPER_SIGNING_REGISTRY

text=$(render "${pages[0]}")
for status in 0 1 2 3 4 5 6 7 8 9 10 11; do
  grep -qE "^ +$status\b" <<<"$text" || { echo "sensorctl(1) lacks exit status $status" >&2; exit 1; }
done
text=$(render "${pages[2]}")
for word in applesmc HELPER_SYSFS_ROOT HELPER_SIM_MACHINE XDG_RUNTIME_DIR /tmp/sensor-helper-UID; do
  grep -q -- "$word" <<<"$text" || { echo "sensor-helper(8) does not describe $word" >&2; exit 1; }
done
echo "man pages format cleanly, agree with --help and refer to pages that exist"
