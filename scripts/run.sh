#!/usr/bin/env bash
# Sets up, builds every executable (the helper, sensorctl and the signing
# stand-in codesign) and runs the helper once in print mode on the embedded
# default machine. Progress goes to standard error; standard output is the
# document. Arguments go to the helper.
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  cat <<'EOF'
usage: scripts/run.sh [HELPER_ARGUMENT...]
Sets up, builds sensor-helper, sensorctl and codesign (build/default) and
prints one snapshot: sensor-helper --print [HELPER_ARGUMENT...]. Progress goes
to standard error, the document to standard output.
EOF
  exit 0
fi
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
echo "building sensor-helper, sensorctl and codesign..." >&2
cmake --preset default >/dev/null
cmake --build --preset default --target sensor-helper sensorctl codesign >/dev/null
exec build/default/sensor-helper --print "$@"
