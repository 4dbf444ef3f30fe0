// SHA-256 digests of files and text, computed by OpenSSL's libcrypto (loaded
// on the first digest), as lowercase hex. Thread-safe. Without the library no
// digest is computed: absent, or empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensor_helper {

namespace host {

// Why no digest can be computed (libcrypto cannot be loaded); absent when
// digests can be computed.
std::optional<std::string> digestsUnavailable();

// The hex digest of `text`; empty when it cannot be computed.
std::string sha256Hex(std::string_view text);

// The hex digest of everything readable from `fd` (from its current offset).
// Nothing on a read error, or once more than `maxBytes` have been read: the
// caller's bound on how much it will hash.
std::optional<std::string> sha256OfDescriptor(int fd, std::uint64_t maxBytes = UINT64_MAX);

}  // namespace host

}  // namespace sensor_helper
