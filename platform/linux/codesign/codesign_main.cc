// codesign: the signing stand-in on Linux. It records in the signing registry
// the signature an executable would carry, keyed by the file's SHA-256.
//
//   codesign --sign --identifier ID [--team TEAM] [--app-store] [--no-apple-anchor] FILE
//   codesign --remove FILE
//   codesign --display FILE
//
// --registry PATH names the registry (default: $HELPER_SIGNING_REGISTRY, else
// ~/.local/share/sensor-helper/signing-registry.json). Changing the file after
// signing changes its digest, which unsigns it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/descriptor.h"

namespace {

int usage() {
  std::fputs(
      "usage: codesign --sign --identifier ID [--team TEAM] [--app-store] [--no-apple-anchor]"
      " [--registry PATH] FILE\n"
      "       codesign --remove [--registry PATH] FILE\n"
      "       codesign --display [--registry PATH] FILE\n",
      stderr);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "codesign: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  enum class Action { none, sign, remove, display } action = Action::none;
  host::SigningEntry entry;
  std::string registryPath = host::SigningRegistry::defaultPath();
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--sign") {
      action = Action::sign;
    } else if (arg == "--remove") {
      action = Action::remove;
    } else if (arg == "--display") {
      action = Action::display;
    } else if (arg == "--identifier") {
      const char* v = value();
      if (!v) return usage();
      entry.identifier = v;
    } else if (arg == "--team") {
      const char* v = value();
      if (!v) return usage();
      entry.team = v;
    } else if (arg == "--app-store") {
      entry.appStore = true;
    } else if (arg == "--no-apple-anchor") {
      entry.anchorApple = false;
    } else if (arg == "--registry") {
      const char* v = value();
      if (!v) return usage();
      registryPath = v;
    } else if (arg.starts_with("-") || !file.empty()) {
      return usage();
    } else {
      file = arg;
    }
  }
  if (action == Action::none || file.empty()) return usage();
  if (action == Action::sign && entry.identifier.empty()) return usage();

  const host::Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(file + ": " + std::strerror(errno));
  const auto digest = host::sha256OfDescriptor(fd.get());
  if (!digest) return fail(file + ": cannot be read");

  std::string error;
  auto registry = host::SigningRegistry::load(registryPath, &error);
  if (!registry) return fail(error);

  switch (action) {
    case Action::display: {
      auto found = registry->find(*digest);
      if (!found) return fail(file + ": not signed");
      std::printf("Identifier=%s\nTeamIdentifier=%s\nAppStore=%s\nAnchor=%s\nSHA256=%s\n",
                  found->identifier.c_str(), found->team ? found->team->c_str() : "not set",
                  found->appStore ? "yes" : "no", found->anchorApple ? "apple generic" : "none",
                  digest->c_str());
      return 0;
    }
    case Action::remove:
      if (!registry->remove(*digest)) return fail(file + ": not signed");
      break;
    case Action::sign:
      registry->set(*digest, entry);
      break;
    case Action::none:
      return usage();
  }
  if (!registry->save(registryPath, &error)) return fail(error);
  return 0;
}
