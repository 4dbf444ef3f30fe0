#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (optimised, with ASan and UBSan) and
# runs each for SECONDS (default 60) from its seed corpus, with its dictionary
# (fuzz/<target>.dict) where it has one. New inputs go to a scratch folder, not
# the seeds. Naming targets (e.g. `scripts/fuzz.sh 600 connection`) runs only those.
# As many fuzzers run at once as this process may use processors (each fuzzer
# is one process on one processor); each one's summary is printed when it is
# done, in the targets' order, and the run fails when any fuzzer fails.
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
# Every fuzzer's scratch folder and summary live under one folder, gone when
# this script ends however it ends (also when a fuzzer stops on a failure that
# skips its own clean-up).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fuzz_one() {
  local name=$1 corpus=fuzz/corpus/$1 scratch=$work/$1
  local dictionary=() options=()
  [ -f "fuzz/$name.dict" ] && dictionary=(-dict="fuzz/$name.dict")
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
    #
    # An input's time is mostly its connections (up to four, each a socket
    # pair made, identified and torn down: some 90 us apiece here, against
    # 15 us for an input that connects nothing). Weighed by their time as
    # well, as AFL weighs them, an input quicker than half the corpus's
    # average is picked for mutation one and a half to three times as often,
    # one over a third slower than it three quarters down to a tenth as often:
    # every input of the corpus is still mutated, and more inputs run in an
    # hour.
    connection) options=(-detect_leaks=0 -max_len=512 -entropic_scale_per_exec_time=1) ;;
    # A whole driver directory is 1.4 KB as lines; longer inputs only repeat
    # lines, and cost more with every line.
    driver_attributes) options=(-max_len=2048) ;;
  esac
  # New inputs go to scratch/new; scratch/tmp is the fuzzer's TMPDIR (the
  # connection fuzzer's runtime folder).
  mkdir "$scratch" "$scratch/new" "$scratch/tmp"
  echo "-- ${name}_fuzzer for ${seconds}s"
  local status=0
  TMPDIR="$scratch/tmp" build/fuzz/${name}_fuzzer -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="build/fuzz/artifacts/${name}-" "${dictionary[@]}" \
    "${options[@]}" -print_final_stats=1 "$scratch/new" "$corpus" >"$scratch/log" 2>&1 || status=$?
  tail -n 12 "$scratch/log"
  [ "$status" -eq 0 ] || echo "fuzz: ${name}_fuzzer failed (status $status)"
  return "$status"
}

# Runs the fuzzers `jobs` at a time; each one's output is kept until it and
# every one before it have ended, so the summaries read in order.
jobs=$(nproc)
pids=()
failed=0
collect() {
  local index=$1 status=0
  wait "${pids[$index]}" || status=$?
  cat "$work/${names[$index]}.out"
  [ "$status" -eq 0 ] || failed=1
}
for index in "${!names[@]}"; do
  if [ "$index" -ge "$jobs" ]; then collect $((index - jobs)); fi
  fuzz_one "${names[$index]}" >"$work/${names[$index]}.out" 2>&1 &
  pids+=($!)
done
first=$(( ${#names[@]} > jobs ? ${#names[@]} - jobs : 0 ))
for ((index = first; index < ${#names[@]}; index++)); do collect "$index"; done
[ "$failed" -eq 0 ] || { echo "fuzz: a fuzzer failed; its input is in build/fuzz/artifacts" >&2; exit 1; }
