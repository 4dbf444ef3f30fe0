// Where the named service's socket lives, and the listening socket itself.
//
// The socket is "<runtime directory>/<service name>": $XDG_RUNTIME_DIR, or
// when that is unset /tmp/sensor-helper-<uid>, created with mode 0700. A
// directory that belongs to another user, is writable by others, or is a
// symbolic link is refused, and so is a path too long for a socket address.
// Never an abstract socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sensor_helper {

namespace host {

std::optional<std::string> runtimeDirectory(std::string* error);
std::optional<std::string> servicePath(std::string_view serviceName, std::string* error);

// Binds and listens on `path` (mode 0600). The socket is bound and listens
// under a temporary name in the same folder (".new.<pid>") and is then
// renamed to `path`, so that the file appears only once it listens. A stale
// socket file, one that no process answers on, is replaced; a live one is
// left alone and -1 returned.
int listenOn(const std::string& path, std::string* error);

// The listening socket inherited through systemd socket activation, taken
// once: when LISTEN_PID names this process and LISTEN_FDS is at least 1, the
// first one (descriptor 3), checked to be a listening Unix stream socket. The
// LISTEN_* variables are cleared either way, so children do not inherit them.
// It is listened on again, so that later connections see this process as
// their peer. Call before any thread starts. -1 when there is none.
int takeActivatedSocket();

// Sends what the connected socket `fd` takes of `bytes` now, without waiting
// and without SIGPIPE: the count sent (0 when it would block), or absent on
// any other error.
std::optional<std::size_t> sendWithoutWaiting(int fd, std::string_view bytes);

}  // namespace host

}  // namespace sensor_helper
