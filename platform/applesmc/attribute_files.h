// AttributeFiles: the file access the driver backend makes, and nothing else,
// so that tests can make an attribute vanish, fail or change between calls.
//
// Every operation names a whole path. Failure is absence: a file that is not
// there, cannot be opened or read, or is larger than an attribute can be reads
// as nothing; a write that does not take is false. Implementations keep no
// state between calls; one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sensor_helper {

namespace applesmc {

class AttributeFiles {
 public:
  // A kernel attribute is at most one page; anything longer is not one.
  static constexpr std::size_t kMaxAttributeBytes = 4096;
  // A driver directory holds a few hundred entries; a listing stops here.
  static constexpr std::size_t kMaxEntries = 65536;

  virtual ~AttributeFiles() = default;

  // The whole content of the file at `path`, read once.
  virtual std::optional<std::string> read(const std::string& path) = 0;

  // Writes `text` over the file at `path` (never creating it).
  virtual bool write(const std::string& path, std::string_view text) = 0;

  // True when this process may write the file: a file whose permission bits
  // grant no one writing counts as read-only even for the superuser, as a
  // kernel attribute without a store operation is.
  virtual bool writable(const std::string& path) = 0;

  // The names in the directory at `path` (no "." or ".."); nothing when it is
  // not a directory that can be listed.
  virtual std::optional<std::vector<std::string>> list(const std::string& path) = 0;
};

// Reads and writes through the POSIX file calls.
std::unique_ptr<AttributeFiles> makePosixAttributeFiles();

}  // namespace applesmc

}  // namespace sensor_helper
