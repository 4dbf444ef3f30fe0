#!/usr/bin/env bash
# scripts/check_style.sh passes only when clang-tidy ran over every source and
# every run ended cleanly: a stub clang-tidy that is missing, exits 1 or
# crashes fails it, and one that passes is called once for each source.
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
write_stub() {
  printf '#!/bin/sh\n%s\n' "$2" >"$scratch/$1"
  chmod +x "$scratch/$1"
}
write_stub failing 'exit 1'
write_stub crashing 'kill -SEGV $$'
write_stub silent 'exit 0'
write_stub recording "echo \"\$4\" >>\"$scratch/called\""

run() {
  STYLE_BUILD_DIR=$build STYLE_FORMAT=no CLANG_TIDY=$1 "$source/scripts/check_style.sh" \
    >"$scratch/out" 2>&1
}
for stub in "$scratch/absent" "$scratch/failing" "$scratch/crashing"; do
  if run "$stub"; then
    echo "check_style.sh passed with clang-tidy as $(basename "$stub"):" >&2
    cat "$scratch/out" >&2
    exit 1
  fi
  grep -q 'check_style: ' "$scratch/out" || { cat "$scratch/out" >&2; exit 1; }
done
run "$scratch/silent" || { echo "check_style.sh failed with a clean clang-tidy:" >&2; cat "$scratch/out" >&2; exit 1; }
run "$scratch/recording"
expected=$(cd "$source" && git ls-files '*.cc' | grep -cE '^(contract|json|sensing|helper|client|platform|simulation)/')
called=$(sort -u "$scratch/called" | wc -l)
[ "$called" -eq "$expected" ] || { echo "clang-tidy ran over $called of $expected sources" >&2; exit 1; }
echo "check_style.sh fails unless clang-tidy ran cleanly over all $expected sources"
