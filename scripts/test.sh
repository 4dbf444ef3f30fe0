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
# As many tests at once as this process may use processors.
ctest --preset "$preset" -j "$(nproc)"
