// The IPC machinery on Linux: the named service is a Unix stream socket in the
// user's runtime directory (service_socket.h), messages are length-prefixed
// frames (wire_format.h), peers are identified by their kernel credentials and
// executable digest (peer_identity.h) and admitted by the requirement
// language (requirement.h). Socket work is asynchronous on Asio, one strand
// per connection, so that a slow, silent or half-sending peer holds up no one
// else; new peers are identified on an admission thread of their own.
//
// The listeners and connections it makes must not outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/linux/codesign/peer_identity.h"
#include "platform/xpc.h"

namespace host {

struct SocketXPCOptions {
  std::string registryPath;   // the signing registry; empty: SigningRegistry::defaultPath()
  int activatedSocket = -1;   // a listening socket inherited through socket activation
  int threads = 1;  // I/O threads; 0: the owner serves the machinery in waitUntil()
  std::size_t maxQueuedReplyBytes = 8 << 20;  // a peer that reads no replies is cut off past this
  PeerCheckHooks hooks;
};

std::unique_ptr<platform::XPC> makeSocketXPC(SocketXPCOptions options = {});

}  // namespace host
