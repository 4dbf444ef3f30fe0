#!/usr/bin/env bash
# Builds the Debian package (CPack, dependencies from dpkg-shlibdeps) from the
# "package" preset and checks its contents: every file where it belongs,
# stripped binaries, dependencies, and units that name the installed helper.
# Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake --preset package -DCMAKE_COMPILE_WARNING_AS_ERROR=$werror >/dev/null
cmake --build --preset package >/dev/null
cpack --preset package >/dev/null
deb=$(ls build/package/deb/sensor-helper_*.deb)
fail() { echo "package: $*" >&2; exit 1; }

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for path in /usr/bin/sensorctl /usr/bin/sensor-helper-codesign /usr/libexec/sensor-helper \
            /usr/share/man/man1/sensorctl.1 /usr/share/man/man8/sensor-helper.8 \
            /usr/share/bash-completion/completions/sensorctl \
            /usr/lib/systemd/user/org.example.thermalmonitor.helper.socket \
            /usr/lib/systemd/user/org.example.thermalmonitor.helper.service \
            /usr/share/sensor-helper/org.example.thermalmonitor.helper.plist \
            /usr/include/sensor-helper/contract/helper_snapshot.h; do
  grep -qx "$path" <<<"$contents" || fail "$path is missing from $deb"
done
grep -qE "^/usr/lib/([^/]+/)?cmake/SensorHelperContract/SensorHelperContractConfig.cmake$" \
  <<<"$contents" || fail "the contract's CMake package is missing"
grep -q "/usr/bin/codesign$" <<<"$contents" && fail "a plain codesign would take another tool's name"

depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libc6" <<<"$depends" || fail "Depends ($depends) lacks what dpkg-shlibdeps finds"
grep -q "libssl3" <<<"$depends" || fail "Depends ($depends) lacks libcrypto, which is loaded at run time"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for binary in usr/bin/sensorctl usr/bin/sensor-helper-codesign usr/libexec/sensor-helper; do
  grep -q ", stripped" <<<"$(file "$unpacked/$binary")" || fail "$binary is not stripped"
done
grep -qx 'ExecStart="/usr/libexec/sensor-helper"' \
  "$unpacked/usr/lib/systemd/user/org.example.thermalmonitor.helper.service" ||
  fail "the service does not start the installed helper"
[ "$("$unpacked/usr/bin/sensorctl" --version)" = "sensorctl 1.0 (protocol 1)" ] || fail "sensorctl --version"
echo "package: $(du -h "$deb" | cut -f1) $(basename "$deb"); Depends: $depends" >&2
echo "$deb"
