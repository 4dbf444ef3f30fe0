/*
 * Opens a path, checks through the descriptor that it is a regular file, and reads until read()
 * reports the end, growing the buffer as needed. The string version runs the byte version and
 * copies its result.
 */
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

std::optional<FileBytes> readRegularFileBytes(const std::string& path, std::size_t maxBytes,
                                              std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<FileBytes> {
    if (error) *error = path + ": " + why;
    return std::nullopt;
  };
  // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO; fstat then refuses
  // it.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("not a regular file");
  // Sized once by what the file says it holds (and one byte more, to see it
  // end); a file that grows is followed up to one byte past the limit.
  const auto announced = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  // With 3 bytes announced and a limit of 10, room is 4: the spare byte lets the next read return
  // 0 without growing.
  std::size_t room = std::min(announced, maxBytes) + 1;
  FileBytes file{std::make_unique_for_overwrite<char[]>(room), 0};
  for (;;) {
    if (file.size == room) {
      // Here size is at most maxBytes, so room always grows; a zero-length read would look like
      // the end.
      room = std::min(room * 2, maxBytes + 1);
      auto larger = std::make_unique_for_overwrite<char[]>(room);
      std::memcpy(larger.get(), file.bytes.get(), file.size);
      file.bytes = std::move(larger);
    }
    const ssize_t n = ::read(fd.get(), file.bytes.get() + file.size, room - file.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    file.size += static_cast<std::size_t>(n);
    if (file.size > maxBytes) return fail("larger than " + std::to_string(maxBytes) + " bytes");
  }
  return file;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string* error) {
  const auto file = readRegularFileBytes(path, maxBytes, error);
  if (!file) return std::nullopt;
  return std::string(file->text());
}

}  // namespace host

}  // namespace sensor_helper
