#!/usr/bin/env bash
# Installs the helper as an on-demand per-user agent, as the installer package
# would, under a home directory (default: $HOME):
#
#   ~/Library/Application Support/<helperIdentifier>/sensor-helper   the helper
#   ~/Library/LaunchAgents/<helperIdentifier>.plist                  the launchd job (macOS)
#   ~/.config/systemd/user/<helperIdentifier>.socket and .service    socket activation (Linux)
#
# The plist and the units come from the templates in packaging/, as the
# package's do. Paths are made absolute before they are written anywhere.
set -euo pipefail

usage="usage: scripts/install.sh [--home DIR] [--build DIR] [--enable]"
help="$usage
  --home DIR   the home directory to install under (default: \$HOME)
  --build DIR  where sensor-helper was built (default: build/default)
  --enable     also load the units into the running systemd user manager"
die_usage() { printf 'install: %s\nTry '\''scripts/install.sh --help'\'' for more information.\n' "$1" >&2; exit 2; }
die() { printf 'install: %s\n' "$1" >&2; exit 1; }

source_dir=$(cd "$(dirname "$0")/.." && pwd -P)
home=${HOME:-}
build=$source_dir/build/default
enable=no
while [ $# -gt 0 ]; do
  case "$1" in
    --home|--build)
      [ $# -ge 2 ] && [ -n "$2" ] || die_usage "$1 needs a directory"
      if [ "$1" = --home ]; then home=$2; else build=$2; fi
      shift 2 ;;
    --home=*) home=${1#--home=}; [ -n "$home" ] || die_usage "--home needs a directory"; shift ;;
    --build=*) build=${1#--build=}; [ -n "$build" ] || die_usage "--build needs a directory"; shift ;;
    --enable) enable=yes; shift ;;
    --help) printf '%s\n' "$help"; exit 0 ;;
    *) die_usage "unknown argument '$1'" ;;
  esac
done
[ -n "$home" ] || die_usage "no home directory: set HOME or give --home DIR"
[ -d "$home" ] || die "$home is not a directory"
[ -d "$build" ] || die "$build is not a directory"
home=$(cd "$home" && pwd -P)
build=$(cd "$build" && pwd -P)

# The identifiers are the contract's, read from its one definition.
constant() {
  sed -n "s/^inline constexpr std::string_view $1 = \"\\(.*\\)\";/\\1/p" \
    "$source_dir/contract/helper_constants.h"
}
identifier=$(constant helperIdentifier)
service=$(constant machServiceName)
[ -n "$identifier" ] && [ -n "$service" ] || die "cannot read the identifiers"
[ -x "$build/sensor-helper" ] || die "$build/sensor-helper is not built"

support="$home/Library/Application Support/$identifier"
agents="$home/Library/LaunchAgents"
units="$home/.config/systemd/user"

umask 022
mkdir -p "$support" "$agents" "$units"
install -m 0755 "$build/sensor-helper" "$support/sensor-helper"
# The man page goes with the helper (and with it on uninstall); the units name
# it as a file, since man(1) does not look in the support directory.
install -m 0644 "$source_dir/packaging/man/man8/sensor-helper.8" "$support/sensor-helper.8"

# Escapes for the two formats: XML text, and a systemd value (a path with
# spaces, "Application Support", is one quoted word; % is systemd's specifier).
xml_escape() { printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }
systemd_escape() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/%/%%/g'; }
# A file: URL (percent-encoded, then % doubled for systemd) for Documentation=.
file_url() {
  local LC_ALL=C path=$1 url="" c i
  for ((i = 0; i < ${#path}; i++)); do
    c=${path:i:1}
    case $c in
      [A-Za-z0-9/._~-]) url+=$c ;;
      *) url+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf 'file://%s' "${url//%/%%}"
}
sed_escape() { printf '%s' "$1" | sed -e 's/[\\|&]/\\&/g'; }

# fill TEMPLATE OUTPUT NAME=VALUE...: replaces @NAME@ with VALUE.
fill() {
  local template=$1 output=$2 expressions=() pair
  shift 2
  for pair in "$@"; do
    expressions+=(-e "s|@${pair%%=*}@|$(sed_escape "${pair#*=}")|g")
  done
  sed "${expressions[@]}" "$source_dir/packaging/$template" > "$output.tmp"
  mv "$output.tmp" "$output"
}

fill launchd.plist.in "$agents/$identifier.plist" \
  "HELPER_IDENTIFIER=$identifier" "MACH_SERVICE_NAME=$service" \
  "HELPER_PROGRAM=$(xml_escape "$support/sensor-helper")"
for unit in socket service; do
  fill "helper.$unit.in" "$units/$identifier.$unit" \
    "HELPER_IDENTIFIER=$identifier" "MACH_SERVICE_NAME=$service" \
    "HELPER_EXEC=\"$(systemd_escape "$support/sensor-helper")\"" \
    "HELPER_HOME=$(systemd_escape "$home")" \
    "HELPER_DOCUMENTATION=$(file_url "$support/sensor-helper.8")"
done

echo "installed $identifier under $home"
if [ "$enable" = yes ]; then
  systemctl --user daemon-reload
  systemctl --user enable --now "$identifier.socket"
fi
