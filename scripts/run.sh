#!/usr/bin/env bash
# Sets up, builds and runs the helper once in print mode on the embedded default machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
exec build/default/sensor-helper --print "$@"
