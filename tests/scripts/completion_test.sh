#!/usr/bin/env bash
# The bash completion offers sensorctl's commands and each command's options.
set -euo pipefail
source=$2
source "$source/packaging/sensorctl.bash"
complete_line() {  # the words so far, the last one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _sensorctl
  echo "${COMPREPLY[*]}"
}
expect() { [ "$1" = "$2" ] || { echo "completing gave '$1', expected '$2'" >&2; exit 1; }; }
expect "$(complete_line sensorctl wa)" "watch"
expect "$(complete_line sensorctl m)" "metrics"
expect "$(complete_line sensorctl --json wa)" "watch"   # options may come first
expect "$(complete_line sensorctl watch --i)" "--interval"
expect "$(complete_line sensorctl watch --interval "")" ""
expect "$(complete_line sensorctl show --)" "--json"
expect "$(complete_line sensorctl check "$source/tests/golden/default.j")" "$source/tests/golden/default.json"
grep -q "_sensorctl" <<<"$(complete -p sensorctl)"
echo "completion offers the commands and options"
