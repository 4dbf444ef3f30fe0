#!/usr/bin/env bash
# Sets up, builds every executable (the helper, sensorctl and the signing
# stand-in codesign) and runs the helper once in print mode on the embedded
# default machine. Progress goes to standard error; standard output is the
# document. Arguments go to the helper.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
echo "building sensor-helper, sensorctl and codesign..." >&2
cmake --preset default >/dev/null
cmake --build --preset default --target sensor-helper sensorctl codesign >/dev/null
exec build/default/sensor-helper --print "$@"
