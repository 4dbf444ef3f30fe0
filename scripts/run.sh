#!/usr/bin/env bash
# Sets up, builds and runs the helper once in print mode on the embedded default
# machine. Progress goes to standard error; standard output is the document.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
echo "building sensor-helper..." >&2
cmake --preset default >/dev/null
cmake --build --preset default --target sensor-helper >/dev/null
exec build/default/sensor-helper --print "$@"
