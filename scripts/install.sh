#!/usr/bin/env bash
# Installs the helper as an on-demand per-user agent, as the installer package
# would, under a home directory (default: $HOME):
#
#   ~/Library/Application Support/<helperIdentifier>/sensor-helper   the helper
#   ~/Library/LaunchAgents/<helperIdentifier>.plist                  the launchd job (macOS)
#   ~/.config/systemd/user/<helperIdentifier>.socket and .service    socket activation (Linux)
#
# Usage: scripts/install.sh [--home DIR] [--build DIR] [--enable]
#   --build DIR  where sensor-helper was built (default: build/default)
#   --enable     also load the units into the running systemd user manager
set -euo pipefail
cd "$(dirname "$0")/.."

home=${HOME:?}
build=build/default
enable=no
while [ $# -gt 0 ]; do
  case "$1" in
    --home) home=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --enable) enable=yes; shift ;;
    *) echo "usage: $0 [--home DIR] [--build DIR] [--enable]" >&2; exit 2 ;;
  esac
done

# The identifiers are the contract's, read from its one definition.
constant() {
  sed -n "s/^inline constexpr std::string_view $1 = \"\\(.*\\)\";/\\1/p" contract/helper_constants.h
}
identifier=$(constant helperIdentifier)
service=$(constant machServiceName)
[ -n "$identifier" ] && [ -n "$service" ] || { echo "install: cannot read the identifiers" >&2; exit 1; }
[ -x "$build/sensor-helper" ] || { echo "install: $build/sensor-helper is not built" >&2; exit 1; }

support="$home/Library/Application Support/$identifier"
agents="$home/Library/LaunchAgents"
units="${XDG_CONFIG_HOME:-$home/.config}/systemd/user"
[ "$home" = "${HOME:-}" ] || units="$home/.config/systemd/user"

umask 022
mkdir -p "$support" "$agents" "$units"
install -m 0755 "$build/sensor-helper" "$support/sensor-helper"

xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }
program=$(printf '%s' "$support/sensor-helper" | xml_escape)
cat > "$agents/$identifier.plist.tmp" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>$identifier</string>
	<key>ProgramArguments</key>
	<array>
		<string>$program</string>
	</array>
	<key>MachServices</key>
	<dict>
		<key>$service</key>
		<true/>
	</dict>
</dict>
</plist>
PLIST
mv "$agents/$identifier.plist.tmp" "$agents/$identifier.plist"

# systemd quotes: a path with spaces ("Application Support") is one argument.
exec_path=$(printf '%s' "$support/sensor-helper" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/%/%%/g')
cat > "$units/$identifier.socket" <<UNIT
[Unit]
Description=Hardware-monitoring helper (socket)

[Socket]
ListenStream=%t/$service
SocketMode=0600
DirectoryMode=0700
Accept=no

[Install]
WantedBy=sockets.target
UNIT
cat > "$units/$identifier.service" <<UNIT
[Unit]
Description=Hardware-monitoring helper
Requires=$identifier.socket

[Service]
ExecStart="$exec_path"
# The helper ends itself when idle; the socket stays with systemd, so
# connections that arrive meanwhile wait in its queue for the next start.
Restart=no
UNIT

echo "installed $identifier under $home"
if [ "$enable" = yes ]; then
  systemctl --user daemon-reload
  systemctl --user enable --now "$identifier.socket"
fi
