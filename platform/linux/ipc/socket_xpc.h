// The IPC machinery on Linux: the named service is a Unix stream socket in the
// user's runtime directory (service_socket.h), messages are length-prefixed
// frames (wire_format.h), and the requirement a connection carries decides
// every request, for the process that sent it.
//
// Admission happens twice. When a connection is taken and resumed, the
// process that connected (the socket's peer: SO_PEERCRED and SO_PEERPIDFD)
// is identified, and one that fails the requirement gets the "not admitted"
// frame and its connection ends at once, before any byte of it is read.
// Then every request is checked for the process that sent it: the kernel
// attaches the sender's credentials to the bytes it delivers (SO_PASSCRED
// and, where available, SO_PASSPIDFD), and that process and its executable
// are checked (peer_identifier.h) before the request is delivered. The
// kernel's pidfd pins a connection's first sender; it is then turned off for
// the connection, and another process writing on it later is not admitted. A
// request whose sender fails gets the "not admitted" frame and its
// connection ends; no request of it is delivered.
//
// Threads: socket work is asynchronous on Asio, one strand per connection, so
// that a slow, silent or half-sending peer holds up no one else. A process
// whose executable's digest is known is identified on the connection's strand
// with a few system calls, never behind any hashing; one that needs hashing
// waits on a small pool of its own, where each executable file is hashed by
// at most one task at a time, shared by every process waiting for it
// (sender_identification.h).
//
// Limits (doc/wire_format.md): a connection must complete its first request
// within `firstRequestTimeout` of being resumed; at most `maxInFlight`
// requests of a connection are being served at once, and it is not read from
// beyond that; a frame must complete within `frameTimeout`; at most
// `maxConnections` connections are taken from the socket. At that cap, a
// newcomer is taken in place of the oldest connection that has not had a
// request delivered yet (which ends); when every connection has had one,
// newcomers wait in the socket's backlog. A client that shuts its writing
// side down gets every reply it is owed before its connection ends.
//
// The listeners and connections it makes must not outlive it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/codesign.h"
#include "platform/linux/codesign/peer_identity.h"
#include "platform/linux/ipc/peer_identifier.h"
#include "platform/xpc.h"

namespace sensor_helper {

namespace host {

// How long a connection may take to send its first whole request.
inline constexpr std::chrono::milliseconds kFirstRequestTimeout{2000};

struct SocketXPCOptions {
  std::string registryPath;       // the signing registry; empty: SigningRegistry::defaultPath()
  int activatedSocket = -1;       // a listening socket inherited through socket activation
  int threads = 1;                // I/O threads; 0: the owner serves the machinery in waitUntil()
  int identificationThreads = 4;  // the pool that identifies new code
  std::size_t maxQueuedReplyBytes = 8 << 20;  // a peer that reads no replies is cut off past this
  std::size_t maxInFlight = 4;                // requests of one connection served at once
  std::size_t maxConnections = 256;           // connections taken from the socket at once
  std::chrono::milliseconds frameTimeout{10000};  // a frame begun must complete within this
  // A connection resumed must have sent its first whole request within this.
  std::chrono::milliseconds firstRequestTimeout{kFirstRequestTimeout};
  // A client's connect, waits for room in a full queue included, ends by this
  // time from resume(); a queue still full then is reported as busy.
  std::chrono::milliseconds connectTimeout{10000};
  // The kernel's pidfds for senders and peers (SO_PASSPIDFD, SO_PEERPIDFD);
  // false: pidfds are opened from the pid on receipt (older kernels), and
  // every sender of a connection is identified as its own.
  bool kernelPidfds = true;
  PeerCheckHooks hooks;
  // Identifies connectors and senders; empty: the signing stand-in's
  // identifier on `registryPath` with `hooks` (makeCodeIdentifier()).
  std::shared_ptr<PeerIdentifier> identifier;
  // Called once with a one-line reason when a listener cannot listen; such a
  // listener never takes a connection.
  std::function<void(const std::string&)> cannotListen;
};

std::unique_ptr<platform::XPC> makeSocketXPC(SocketXPCOptions options = {});

}  // namespace host

}  // namespace sensor_helper
