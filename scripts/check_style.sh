#!/usr/bin/env bash
# The house rules that a machine can check: every C++ file is formatted as
# .clang-format says, and clang-tidy (.clang-tidy: fault-prone constructs and
# the naming rule) finds nothing. Uses the default build's compile commands.
set -euo pipefail
case "${1:-}" in
  --help|-h) echo "usage: scripts/check_style.sh"
             echo "Checks every C++ file with clang-format (.clang-format) and clang-tidy (.clang-tidy)."
             exit 0 ;;
esac
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
mapfile -t sources < <(git ls-files '*.h' '*.cc')
echo "-- clang-format (${#sources[@]} files)"
clang-format --dry-run -Werror "${sources[@]}"
[ -f build/default/compile_commands.json ] || cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
echo "-- clang-tidy"
run-clang-tidy -quiet -p build/default -j "$(nproc)" \
  '/(contract|sensing|helper|client|platform)/' >build/default/clang-tidy.log 2>&1 || true
if grep -q 'error:' build/default/clang-tidy.log; then
  grep -E 'error:' build/default/clang-tidy.log | sort -u
  exit 1
fi
echo "clang-format and clang-tidy: clean"
