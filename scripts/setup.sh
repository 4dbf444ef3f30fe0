#!/usr/bin/env bash
# Installs what the project builds with, from Debian's packages. Idempotent: a
# machine that already has everything is left as it is.
set -euo pipefail
if [ $# -gt 0 ]; then
  case "$1" in
    --help|-h) echo "usage: scripts/setup.sh"
               echo "Installs the Debian packages the project builds, tests and packages with (as root,"
               echo "or through sudo); a machine that has them all is left as it is."
               exit 0 ;;
    *) echo "setup: unexpected argument '$1'; usage: scripts/setup.sh" >&2; exit 2 ;;
  esac
fi
packages=(cmake ninja-build g++ clang libclang-rt-14-dev nlohmann-json3-dev libasio-dev
          libgtest-dev libgmock-dev libbenchmark-dev libssl-dev python3 util-linux
          python3-prometheus-client python3-jsonschema tmux groff man-db systemd dpkg-dev file
          clang-format clang-tidy lintian libncurses-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
