#!/usr/bin/env bash
# Builds the Debian packages (CPack components: sensor-helper, its runtime
# dependencies from dpkg-shlibdeps, and sensor-helper-dev, the contract) from
# the "package" preset with the distribution's hardening flags, and checks
# them: every file where it belongs, stripped binaries, dependencies, units that
# name the installed helper, and lintian. Prints the packages' paths last.
set -euo pipefail
if [ $# -gt 0 ]; then
  case "$1" in
    --help|-h) cat <<'EOF'
usage: scripts/package.sh
Builds the "package" preset with Debian's hardening flags, makes the .deb
packages sensor-helper and sensor-helper-dev (build/package/deb), checks their
contents and runs lintian on them. Prints the packages' paths last.
EOF
               exit 0 ;;
    *) echo "package: unexpected argument '$1'; usage: scripts/package.sh" >&2; exit 2 ;;
  esac
fi
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# The distribution's flags, hardening included (fortify, stack protector,
# relro and bind-now), as a Debian package build would use them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
cmake --preset package -DCMAKE_COMPILE_WARNING_AS_ERROR=$werror \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build --preset package >/dev/null
rm -f build/package/deb/*.deb
cpack --preset package >/dev/null
deb=$(ls build/package/deb/sensor-helper_*.deb)
dev=$(ls build/package/deb/sensor-helper-dev_*.deb)
fail() { echo "package: $*" >&2; exit 1; }
listing() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }

contents=$(listing "$deb")
for path in /usr/bin/sensorctl /usr/bin/sensor-helper-codesign /usr/libexec/sensor-helper \
            /usr/share/man/man1/sensorctl.1.gz /usr/share/man/man1/sensor-helper-codesign.1.gz \
            /usr/share/man/man8/sensor-helper.8.gz \
            /usr/share/bash-completion/completions/sensorctl \
            /usr/lib/systemd/user/org.example.thermalmonitor.helper.socket \
            /usr/lib/systemd/user/org.example.thermalmonitor.helper.service \
            /usr/share/sensor-helper/org.example.thermalmonitor.helper.plist \
            /usr/share/doc/sensor-helper/copyright /usr/share/doc/sensor-helper/changelog.gz; do
  grep -qx "$path" <<<"$contents" || fail "$path is missing from $deb"
done
grep -q "/usr/bin/codesign$" <<<"$contents" && fail "a plain codesign would take another tool's name"
grep -qE '^/usr/(include|lib/.*\.a$|lib/.*/cmake/)' <<<"$contents" &&
  fail "development files are in $deb: $(grep -E '^/usr/(include|lib/.*\.a$|lib/.*/cmake/)' <<<"$contents")"

# The development files: the headers, the contract's static libraries and
# its CMake package, in a package of their own that brings the JSON library
# the package config looks for.
dev_contents=$(listing "$dev")
for path in /usr/include/sensor-helper/contract/helper_constants.h \
            /usr/include/sensor-helper/contract/helper_snapshot.h \
            /usr/include/sensor-helper/contract/helper_xpc_protocol.h \
            /usr/share/doc/sensor-helper-dev/copyright /usr/share/doc/sensor-helper-dev/changelog.gz; do
  grep -qx "$path" <<<"$dev_contents" || fail "$path is missing from $dev"
done
for pattern in "libsensor-helper-contract.a" "libsensor-helper-json.a" \
               "cmake/SensorHelperContract/SensorHelperContractConfig.cmake"; do
  grep -qE "^/usr/lib/([^/]+/)?$pattern$" <<<"$dev_contents" || fail "$pattern is missing from $dev"
done
grep -qE '^/usr/(bin|libexec)/.' <<<"$dev_contents" && fail "programs are in $dev"

depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libc6" <<<"$depends" || fail "Depends ($depends) lacks what dpkg-shlibdeps finds"
grep -q "libssl3" <<<"$depends" || fail "Depends ($depends) lacks libcrypto, which is loaded at run time"
dev_depends=$(dpkg-deb -f "$dev" Depends)
grep -q "nlohmann-json3-dev" <<<"$dev_depends" ||
  fail "$dev's Depends ($dev_depends) lacks the JSON library its package config finds"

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
"$unpacked/usr/bin/sensor-helper-codesign" --help | head -1 | grep -q "^usage: sensor-helper-codesign " ||
  fail "the installed signing tool does not call itself by its installed name"

# Lintian, everything shown: no error or warning. The info and pedantic tags
# still shown are the ones kept on purpose (README, "Packages").
# Its scratch files go in the build folder, not in /tmp.
lintian_tmp=$(mktemp -d build/package/lintian.XXXXXX)
TMPDIR=$PWD/$lintian_tmp lintian -EvIL +pedantic --fail-on error,warning --tag-display-limit 0 \
  "$deb" "$dev" >&2 || { rm -rf "$lintian_tmp"; fail "lintian finds errors or warnings"; }
rm -rf "$lintian_tmp"

echo "package: $(du -h "$deb" | cut -f1) $(basename "$deb"); Depends: $depends" >&2
echo "package: $(du -h "$dev" | cut -f1) $(basename "$dev"); Depends: $dev_depends" >&2
echo "$deb"
echo "$dev"
