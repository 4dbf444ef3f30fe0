#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60)
# from its seed corpus. New inputs go to a scratch folder, not the seeds.
set -euo pipefail
case "${1:-}" in
  --help|-h) echo "usage: scripts/fuzz.sh [SECONDS]"
             echo "Builds the fuzz preset and runs every fuzzer SECONDS (default 60) from its seeds."
             exit 0 ;;
esac
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/setup.sh >/dev/null
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake --preset fuzz -DCMAKE_COMPILE_WARNING_AS_ERROR=$werror >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/artifacts
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  scratch=$(mktemp -d)
  echo "-- ${name}_fuzzer for ${seconds}s"
  build/fuzz/${name}_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build/fuzz/artifacts/${name}-" \
    -print_final_stats=1 "$scratch" "$corpus" 2>&1 | tail -n 12
  rm -rf "$scratch"
done
