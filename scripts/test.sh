#!/usr/bin/env bash
# Sets up, builds and runs every test of the optimised build.
# With CI=true, compiler warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=$werror
cmake --build --preset "$preset"
# As many tests at once as this process may use processors.
ctest --preset "$preset" -j "$(nproc)"
