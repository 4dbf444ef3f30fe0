/*
 * Adapts CodeIdentifier to the PeerIdentifier interface, so that callers depend only on the
 * abstract type. Every call is forwarded unchanged to the one identifier the adapter owns, and
 * makeCodeIdentifier() is what creates the pair.
 */
#include "platform/linux/ipc/peer_identifier.h"

#include <utility>

namespace sensor_helper {

namespace host {

namespace {

class CodeIdentifierPeer final : public PeerIdentifier {
 public:
  CodeIdentifierPeer(std::string registryPath, PeerCheckHooks hooks)
      : identifier_(std::move(registryPath), std::move(hooks)) {}

  IdentityCheck identify(pid_t pid, uid_t uid, int pidfd, int procFolder) override {
    return identifier_.identify(pid, uid, pidfd, procFolder);
  }
  std::optional<IdentityCheck> identifyWithoutHashing(pid_t pid, uid_t uid, int pidfd,
                                                      FileIdentity* toHash,
                                                      int procFolder) override {
    return identifier_.identifyWithoutHashing(pid, uid, pidfd, toHash, procFolder);
  }
  bool stillHolds(int procFolder, const IdentityCheck& check) const override {
    return identifier_.stillHolds(procFolder, check);
  }

 private:
  // Held by value: it lives as long as the adapter, and all who share the adapter use this same
  // identifier.
  CodeIdentifier identifier_;
};

}  // namespace

std::shared_ptr<PeerIdentifier> makeCodeIdentifier(std::string registryPath, PeerCheckHooks hooks) {
  return std::make_shared<CodeIdentifierPeer>(std::move(registryPath), std::move(hooks));
}

}  // namespace host

}  // namespace sensor_helper
