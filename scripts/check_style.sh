#!/usr/bin/env bash
# The house rules that a machine can check: every C++ file is formatted as
# .clang-format says, and clang-tidy (.clang-tidy: fault-prone constructs and
# the naming rule) finds nothing in the project's own sources. Uses the default
# build's compile commands.
#
# It passes only when clang-tidy ran over every source and each run ended
# cleanly: a missing tool, a crash or a non-zero exit fails it, whatever the
# output says. STYLE_BUILD_DIR names a build folder that is already configured
# and built (then nothing is set up or built); CLANG_TIDY names the tool;
# STYLE_FORMAT=no leaves out clang-format (for the test of the clang-tidy part).
set -euo pipefail
case "${1:-}" in
  --help|-h) echo "usage: scripts/check_style.sh"
             echo "Checks every C++ file with clang-format (.clang-format) and clang-tidy (.clang-tidy)."
             exit 0 ;;
esac
cd "$(dirname "$0")/.."
build=${STYLE_BUILD_DIR:-}
tidy=${CLANG_TIDY:-clang-tidy}
if [ -z "$build" ]; then
  scripts/setup.sh >/dev/null
  build=build/default
  [ -f "$build/compile_commands.json" ] || cmake --preset default >/dev/null
  cmake --build --preset default >/dev/null
fi
if [ "${STYLE_FORMAT:-yes}" != no ]; then
  mapfile -t sources < <(git ls-files '*.h' '*.cc')
  echo "-- clang-format (${#sources[@]} files)"
  clang-format --dry-run -Werror "${sources[@]}"
fi

# The project's own sources (not tests' scaffolding outside these folders),
# each of which the build compiles.
mapfile -t checked < <(git ls-files '*.cc' | grep -E '^(contract|json|sensing|helper|client|platform|simulation)/')
missing=$(printf '%s\n' "${checked[@]}" | python3 -c '
import json, os, sys
compiled = {e["file"] for e in json.load(open(sys.argv[1]))}
print("\n".join(s for s in sys.stdin.read().split() if os.path.abspath(s) not in compiled))
' "$build/compile_commands.json")
if [ -n "$missing" ]; then
  echo "check_style: not in $build/compile_commands.json, so not checked:" $missing >&2
  exit 1
fi
if ! command -v "$tidy" >/dev/null; then
  echo "check_style: $tidy is not installed" >&2
  exit 1
fi
echo "-- clang-tidy (${#checked[@]} files)"
log="$build/clang-tidy.log"
# Each file is one run; xargs ends non-zero when any run fails, crashes or
# cannot start.
status=0
printf '%s\n' "${checked[@]}" |
  xargs -P "$(nproc)" -I{} sh -c '"$1" -p "$2" --quiet "$3" 2>&1 || { s=$?; echo "check_style: $1 ended with status $s on $3"; exit $s; }' \
    sh "$tidy" "$build" {} >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  grep -E 'error:|check_style:' "$log" | sort -u >&2 || true
  echo "check_style: clang-tidy did not pass over every source (status $status; see $log)" >&2
  exit 1
fi
echo "clang-format and clang-tidy: clean"
