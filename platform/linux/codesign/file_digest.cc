#include "platform/linux/codesign/file_digest.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/macros.h>
#include <openssl/opensslv.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <memory>
#include <span>

#include "platform/bytes.h"

namespace sensor_helper {

namespace host {

namespace {

// The digest functions of OpenSSL's libcrypto (the major version built
// against), loaded on the first digest rather than at start-up: print mode
// never hashes, and a listener hashes only once a client connects, so neither
// pays for mapping and relocating the library when it starts.
struct Crypto {
  decltype(&EVP_MD_CTX_new) newContext = nullptr;
  decltype(&EVP_MD_CTX_free) freeContext = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
};

constexpr char kLibrary[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_VERSION_MAJOR);

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) return false;
  function = std::bit_cast<Function>(symbol);
  return true;
}

// The functions, or why there are none (the library or one of them is
// missing; then no digest is computed, and a peer counts as unsigned).
// Loaded once, by whichever thread asks first; never unloaded.
struct Loaded {
  std::optional<Crypto> functions;
  std::string why;
};

const Loaded& load() {
  static const Loaded loaded = [] {
    Loaded result;
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* error = ::dlerror();
      result.why = error != nullptr ? error : kLibrary;
      return result;
    }
    Crypto c;
    if (!resolve(library, "EVP_MD_CTX_new", c.newContext) ||
        !resolve(library, "EVP_MD_CTX_free", c.freeContext) ||
        !resolve(library, "EVP_sha256", c.sha256) ||
        !resolve(library, "EVP_DigestInit_ex", c.init) ||
        !resolve(library, "EVP_DigestUpdate", c.update) ||
        !resolve(library, "EVP_DigestFinal_ex", c.final)) {
      result.why = std::string(kLibrary) + " lacks the digest functions";
      return result;
    }
    result.functions = c;
    return result;
  }();
  return loaded;
}

const Crypto* crypto() {
  const Loaded& loaded = load();
  return loaded.functions ? &*loaded.functions : nullptr;
}

// One SHA-256 computation; `valid()` is false when libcrypto is missing or
// refused to start one.
class Digest {
 public:
  Digest() : crypto_(crypto()) {
    if (crypto_ == nullptr) return;
    context_ = crypto_->newContext();
    if (context_ != nullptr && crypto_->init(context_, crypto_->sha256(), nullptr) != 1) {
      crypto_->freeContext(context_);
      context_ = nullptr;
    }
  }
  ~Digest() {
    if (context_ != nullptr) crypto_->freeContext(context_);
  }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  bool valid() const { return context_ != nullptr; }
  bool update(const void* data, std::size_t size) {
    return crypto_->update(context_, data, size) == 1;
  }
  // The digest as lowercase hex; absent on failure.
  std::optional<std::string> finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (crypto_->final(context_, digest.data(), &size) != 1) return std::nullopt;
    return platform::toHex(std::span<const std::uint8_t>(digest.data(), size));
  }

 private:
  const Crypto* crypto_;
  EVP_MD_CTX* context_ = nullptr;
};

}  // namespace

std::optional<std::string> digestsUnavailable() {
  const Loaded& loaded = load();
  if (loaded.functions) return std::nullopt;
  return loaded.why;
}

std::string sha256Hex(std::string_view text) {
  Digest digest;
  if (!digest.valid() || !digest.update(text.data(), text.size())) return {};
  return digest.finish().value_or(std::string());
}

std::optional<std::string> sha256OfDescriptor(int fd, std::uint64_t maxBytes) {
  Digest digest;
  if (!digest.valid()) return std::nullopt;
  std::array<char, 1 << 16> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > maxBytes) return std::nullopt;
    if (!digest.update(buffer.data(), static_cast<std::size_t>(n))) return std::nullopt;
  }
  return digest.finish();
}

}  // namespace host

}  // namespace sensor_helper
