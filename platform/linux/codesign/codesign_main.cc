// codesign: the signing stand-in on Linux. It records in the signing registry
// the signature an executable would carry, keyed by the file's SHA-256.
//
//   codesign --sign --identifier ID [--team TEAM] [--app-store] [--no-apple-anchor] FILE
//   codesign --remove FILE
//   codesign --display FILE
//
// --registry PATH names the registry (default: $HELPER_SIGNING_REGISTRY, else
// ~/.local/share/sensor-helper/signing-registry.json). Changing the file after
// signing changes its digest, which unsigns it. A file bigger than the helper
// hashes (DigestCache::kMaxHashedBytes) is never admitted: it is not signed,
// and --display calls it unsigned. Installed, the stand-in is called
// sensor-helper-codesign. --help, --version; `--` ends the options.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/codesign/code_identity_cache.h"
#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/descriptor.h"

namespace sensor_helper {

namespace {

constexpr const char* kHelpText =
    "\n"
    "The signing stand-in: records in the signing registry the signature FILE would\n"
    "carry, keyed by its SHA-256. Rebuilding a file unsigns it. A FILE bigger than\n"
    "the helper hashes is never signed.\n"
    "\n"
    "  --sign             record a signature with --identifier (and --team, --app-store,\n"
    "                     --no-apple-anchor: not chained to the platform vendor's root)\n"
    "  --remove           forget FILE's signature\n"
    "  --display          show FILE's signature\n"
    "  --registry PATH    the registry (default: $HELPER_SIGNING_REGISTRY, else\n"
    "                     $XDG_DATA_HOME/sensor-helper/signing-registry.json)\n"
    "  --                 ends the options\n"
    "\n"
    "Exit status: 0 done, 1 failed (FILE unreadable, too big or not signed, registry\n"
    "unusable, output not written), 2 usage.\n";

// What the helper never hashes, said the same way wherever it is refused.
std::string tooBig(const std::string& file, std::int64_t size) {
  return file + ": " + std::to_string(size) + " bytes, more than the " +
         std::to_string(host::DigestCache::kMaxHashedBytes >> 20) +
         " MiB the helper hashes: it would never be admitted";
}

// The name the tool was called by (argv[0]'s last component): `codesign` in
// the build, `sensor-helper-codesign` installed. Set once at start.
std::string programName = "codesign";

std::string help() {
  const std::string& name = programName;
  std::string text = "usage: " + name;
  text += " --sign --identifier ID [--team TEAM] [--app-store] [--no-apple-anchor]\n";
  text += std::string(8 + name.size(), ' ') + "[--registry PATH] FILE\n";
  for (const char* form : {" --remove [--registry PATH] FILE\n",
                           " --display [--registry PATH] FILE\n", " --help | --version\n"}) {
    text += "       " + name + form;
  }
  return text + kHelpText;
}

int usage(const std::string& mistake) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", programName.c_str(),
               mistake.c_str(), programName.c_str());
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", programName.c_str(), message.c_str());
  return 1;
}

// Standard output reached its reader: 0, else 1 after saying so.
int flushed() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return fail(std::string("cannot write standard output: ") + std::strerror(errno));
  }
  return 0;
}

int run(int argc, char** argv) {
  if (argc > 0 && argv[0] && *argv[0]) {
    const std::string called = argv[0];
    programName = called.substr(called.find_last_of('/') + 1);
  }
  enum class Action { none, sign, remove, display } action = Action::none;
  host::SigningEntry entry;
  std::string registryPath = host::SigningRegistry::defaultPath();
  std::string file;
  bool haveFile = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnded && arg == "--help") {
      std::fputs(help().c_str(), stdout);
      return flushed();
    }
    if (!optionsEnded && arg == "--version") {
      std::printf("%s (sensor-helper signing stand-in) 1.0\n", programName.c_str());
      return flushed();
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto setAction = [&](Action chosen) {
      if (action != Action::none && action != chosen) return false;
      action = chosen;
      return true;
    };
    if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
      if (haveFile) return usage("one FILE only; '" + arg + "' is a second");
      file = arg;
      haveFile = true;
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--sign" || arg == "--remove" || arg == "--display") {
      const Action chosen = arg == "--sign"     ? Action::sign
                            : arg == "--remove" ? Action::remove
                                                : Action::display;
      if (!setAction(chosen)) return usage("choose one of --sign, --remove and --display");
    } else if (arg == "--identifier" || arg == "--team" || arg == "--registry") {
      const char* v = value();
      if (!v) return usage(arg + " needs a value");
      if (arg == "--identifier") {
        entry.identifier = v;
      } else if (arg == "--team") {
        entry.team = v;
      } else {
        registryPath = v;
      }
    } else if (arg == "--app-store") {
      entry.appStore = true;
    } else if (arg == "--no-apple-anchor") {
      entry.anchorApple = false;
    } else {
      return usage("unknown option '" + arg + "'");
    }
  }
  if (action == Action::none) return usage("choose one of --sign, --remove and --display");
  if (!haveFile || file.empty()) return usage("no FILE given");
  if (action == Action::sign && entry.identifier.empty()) {
    return usage("--sign needs --identifier ID");
  }

  const host::Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(file + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(file + ": " + std::strerror(errno));
  // The helper's bound, for what it could admit; a signature of any size can
  // be removed.
  const bool forTheHelper = action != Action::remove;
  if (forTheHelper && info.st_size > host::DigestCache::kMaxHashedBytes) {
    return fail(tooBig(file, info.st_size));
  }
  const auto digest = host::sha256OfDescriptor(
      fd.get(),
      forTheHelper ? static_cast<std::uint64_t>(host::DigestCache::kMaxHashedBytes) : UINT64_MAX);
  if (!digest) {
    if (auto why = host::digestsUnavailable()) return fail("cannot compute digests: " + *why);
    if (forTheHelper && ::fstat(fd.get(), &info) == 0 &&
        info.st_size > host::DigestCache::kMaxHashedBytes) {
      return fail(tooBig(file, info.st_size));  // it grew while it was read
    }
    return fail(file + ": cannot be read");
  }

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
      return flushed();
    }
    case Action::remove:
      if (!registry->remove(*digest)) return fail(file + ": not signed");
      break;
    case Action::sign:
      registry->set(*digest, entry);
      break;
    case Action::none:
      return usage("choose one of --sign, --remove and --display");
  }
  if (!registry->save(registryPath, &error)) return fail(error);
  // The helper reads the registry with the same rule: say so when it will not.
  if (std::string why; !host::SigningRegistry::load(registryPath, &why)) {
    std::fprintf(stderr, "%s: warning: the helper will not trust this registry: %s\n",
                 programName.c_str(), why.c_str());
  }
  return 0;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::run(argc, argv); }
