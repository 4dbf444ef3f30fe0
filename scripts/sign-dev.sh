#!/usr/bin/env bash
# Signs the development binaries with the stand-in codesign, as the release
# build would: sensorctl as the app, sensor-helper as the helper (so that
# sensorctl, which believes only the helper's code, talks to it).
#
# Usage: scripts/sign-dev.sh [--build DIR]   (default: build/default)
# The registry is the stand-in's default (see doc/code_signing.md).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
while [ $# -gt 0 ]; do
  case "$1" in
    --build)
      [ $# -ge 2 ] || { echo "sign-dev: --build needs a directory" >&2; exit 2; }
      build=$2; shift 2 ;;
    --help|-h)
      echo "usage: scripts/sign-dev.sh [--build DIR]"
      echo "Signs DIR/sensorctl as the app and DIR/sensor-helper as the helper with DIR/codesign"
      echo "(default DIR: build/default), in the registry \$HELPER_SIGNING_REGISTRY or the default."
      exit 0 ;;
    *) echo "sign-dev: unknown argument '$1'; usage: scripts/sign-dev.sh [--build DIR]" >&2; exit 2 ;;
  esac
done

constant() {
  sed -n "s/^inline constexpr std::string_view $1 = \"\\(.*\\)\";/\\1/p" contract/helper_constants.h
}
app=$(constant appIdentifier)
helper=$(constant helperIdentifier)
team=$(constant teamIdentifier)
[ -n "$app" ] && [ -n "$helper" ] && [ -n "$team" ] || { echo "sign-dev: cannot read the identifiers" >&2; exit 1; }
for program in codesign sensorctl sensor-helper; do
  [ -x "$build/$program" ] || { echo "sign-dev: $build/$program is not built (scripts/run.sh builds it)" >&2; exit 1; }
done

"$build/codesign" --sign --identifier "$app" --team "$team" "$build/sensorctl"
"$build/codesign" --sign --identifier "$helper" --team "$team" "$build/sensor-helper"
echo "signed $build/sensorctl as $app and $build/sensor-helper as $helper (team $team)"
