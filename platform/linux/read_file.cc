#include "platform/linux/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/descriptor.h"

namespace sensor_helper {

namespace host {

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = path + ": " + why;
    return std::nullopt;
  };
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("not a regular file");
  // Sized once by what the file says it holds (and one byte more, to see it
  // end); a file that grows is followed up to one byte past the limit.
  const auto announced = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  std::string text(std::min(announced, maxBytes) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == text.size()) text.resize(std::min(text.size() * 2, maxBytes + 1));
    const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > maxBytes) return fail("larger than " + std::to_string(maxBytes) + " bytes");
  }
  text.resize(size);
  return text;
}

}  // namespace host

}  // namespace sensor_helper
