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
    #
    # An input runs at most 64 steps, its choices taken from its end and the
    # bytes of malformed frames from its front: a step reads at most 14 bytes,
    # most read 4, so 512 bytes carry 64 steps with a third of them malformed
    # frames; the bytes of a longer input are ones that no step reads, and
    # mutating them would only run the same steps again.
    connection) options=(-detect_leaks=0 -max_len=512) ;;
    # A whole driver directory is 1.4 KB as lines; longer inputs only repeat
    # lines, and cost more with every line.
    driver_attributes) options=(-max_len=2048) ;;
  esac
  # New inputs go to scratch/new; scratch/tmp is the fuzzer's TMPDIR (the
  # connection fuzzer's runtime folder), gone with the rest also when the
  # fuzzer stops on a failure that skips its own clean-up.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir "$scratch/new" "$scratch/tmp"
  echo "-- ${name}_fuzzer for ${seconds}s"
  TMPDIR="$scratch/tmp" build/fuzz/${name}_fuzzer -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="build/fuzz/artifacts/${name}-" "${dictionary[@]}" \
    "${options[@]}" -print_final_stats=1 "$scratch/new" "$corpus" 2>&1 | tail -n 12
  rm -rf "$scratch"
  trap - EXIT
done
