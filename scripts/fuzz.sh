#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (optimised, with ASan and UBSan) and
# runs each for SECONDS (default 60) from its seed corpus, with its dictionary
# (fuzz/<target>.dict) where it has one. New inputs go to a scratch folder, not
# the seeds. Naming targets (e.g. `scripts/fuzz.sh 600 connection`) runs only those.
set -euo pipefail
case "${1:-}" in
  --help|-h) echo "usage: scripts/fuzz.sh [SECONDS]"
             echo "Builds the fuzz preset and runs every fuzzer SECONDS (default 60) from its seeds."
             exit 0 ;;
esac
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
scripts/setup.sh >/dev/null
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake --preset fuzz -DCMAKE_COMPILE_WARNING_AS_ERROR=$werror >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/artifacts
if [ $# -gt 0 ]; then names=("$@"); else names=(); for c in fuzz/corpus/*/; do names+=("$(basename "$c")"); done; fi
for name in "${names[@]}"; do
  corpus=fuzz/corpus/$name
  dictionary=()
  [ -f "fuzz/$name.dict" ] && dictionary=(-dict="fuzz/$name.dict")
  options=()
  case $name in
    # The fuzzer checks after every input that the machinery let go of each
    # connection that ended. libFuzzer's own check after each new input stops
    # every thread and walks the whole heap; it finds Asio's handler memory,
    # reused from one input to the next, unbalanced, and turns itself off
    # after a thousand such inputs anyway, having run at half speed until
    # then. Memory that nothing reaches is still reported at exit.
    connection) options=(-detect_leaks=0) ;;
    # A whole driver directory is 1.4 KB as lines; longer inputs only repeat
    # lines, and cost more with every line.
    driver_attributes) options=(-max_len=2048) ;;
  esac
  scratch=$(mktemp -d)
  echo "-- ${name}_fuzzer for ${seconds}s"
  build/fuzz/${name}_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build/fuzz/artifacts/${name}-" "${dictionary[@]}" "${options[@]}" \
    -print_final_stats=1 "$scratch" "$corpus" 2>&1 | tail -n 12
  rm -rf "$scratch"
done
