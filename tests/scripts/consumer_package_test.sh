#!/usr/bin/env bash
# The contract as a library: the project configures and builds without the
# test libraries when tests are off, installs the SensorHelperContract package,
# and a small app builds against it (and against the source tree with
# add_subdirectory) and reads a golden snapshot as the contract says.
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
quiet() { "$@" >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; exit 1; }; }

quiet cmake -S "$source" -B "$scratch/project" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DHELPER_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_INSTALL_PREFIX="$scratch/prefix"
quiet cmake --build "$scratch/project" --target contract -j 2
quiet cmake --install "$scratch/project" --component contract
# Only the three standard-library headers are public.
headers=$(cd "$scratch/prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./sensor-helper/contract/helper_constants.h ./sensor-helper/contract/helper_snapshot.h ./sensor-helper/contract/helper_xpc_protocol.h " ] \
  || { echo "installed headers: $headers" >&2; exit 1; }

golden=$source/tests/golden/macmini8-1.json
expected=$(/usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print("group.org.example.thermalmonitor.helper protocol %d helper %s: %d sensors, %d fans, hottest %g"
      % (d["protocolVersion"], d["helperVersion"], len(d["sensors"]), len(d["fans"]),
         max([s["celsius"] for s in d["sensors"]] + [0])))' "$golden")

quiet cmake -S "$source/tests/consumer" -B "$scratch/installed" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix"
quiet cmake --build "$scratch/installed"
got=$("$scratch/installed/read_snapshot" "$golden")
[ "$got" = "$expected" ] || { echo "installed package: got '$got', expected '$expected'" >&2; exit 1; }

quiet cmake -S "$source/tests/consumer" -B "$scratch/subdirectory" -G Ninja \
  -DCONTRACT_SOURCE_DIR="$source" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
quiet cmake --build "$scratch/subdirectory" --target read_snapshot -j 2
got=$("$scratch/subdirectory/read_snapshot" "$golden")
[ "$got" = "$expected" ] || { echo "add_subdirectory: got '$got', expected '$expected'" >&2; exit 1; }
echo "$got"
