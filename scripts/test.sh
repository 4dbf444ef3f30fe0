#!/usr/bin/env bash
# Sets up, builds and runs every test of the optimised build.
# With CI=true, compiler warnings are errors.
set -euo pipefail
usage="usage: scripts/test.sh [PRESET]
Sets up, builds the CMake preset PRESET (default: default; also asan, tsan)
and runs its tests with ctest. With CI=true, compiler warnings are errors."
case "${1:-}" in
  --help|-h) printf '%s\n' "$usage"; exit 0 ;;
  -*) printf 'test: unknown option %s\n%s\n' "$1" "$usage" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { printf 'test: one PRESET at most\n%s\n' "$usage" >&2; exit 2; }
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=$werror
cmake --build --preset "$preset"
# The tests' temporary files go to a folder of this run's own, removed when
# the run ends however it ends: a file that a sanitizer's runtime makes at a
# program's start and removes at once stays behind when a test ends that
# program in between. Like /tmp, anyone may enter and write it and each may
# remove only their own (tests run peers as another user, and check that the
# helper refuses a runtime folder that others may write).
scratch=$(mktemp -d)
trap 'chmod -R u+rwx "$scratch"; rm -rf "$scratch"' EXIT
chmod 1777 "$scratch"
# As many tests at once as this process may use processors.
TMPDIR=$scratch ctest --preset "$preset" -j "$(nproc)"
