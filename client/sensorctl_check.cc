/*
 * Reads a snapshot document from a file or standard input, decodes it and compares its protocol
 * with this reader's. A file that cannot be read, a document that does not decode and one of
 * another protocol all end as kInvalid, with the reason on standard error. Standard input skips
 * the file type checks and is left open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "client/exit_status.h"
#include "client/sensorctl_commands.h"
#include "client/snapshot_fetch.h"
#include "client/standard_output.h"
#include "client/text_escape.h"
#include "contract/helper_snapshot.h"

namespace sensor_helper {

namespace sensorctl {

namespace {

// A snapshot document is one reply; no reply is larger than a frame.
constexpr std::size_t kLargestDocument = 1 << 20;

// Reads a document of at most kLargestDocument bytes; on failure says why.
std::optional<std::string> readDocument(const std::string& file, std::string* why) {
  int fd = STDIN_FILENO;
  if (file != "-") {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      *why = std::strerror(errno);
      return std::nullopt;
    }
    struct stat info {};
    const char* what = nullptr;
    // The type is taken from the open descriptor, not the path, so the file judged is the one
    // read.
    if (::fstat(fd, &info) != 0) {
      what = "cannot be examined";
    } else if (S_ISDIR(info.st_mode)) {
      what = "is a directory, not a file";
    } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
      what = "is a device, not a file";
    } else if (S_ISSOCK(info.st_mode)) {
      what = "is a socket, not a file";
    }
    if (what) {
      ::close(fd);
      *why = what;
      return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // a FIFO is read as it comes
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = errno == EISDIR ? "is a directory, not a file" : std::strerror(errno);
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each append, so text holds at most 1 MiB plus one 64 KiB buffer; exactly
    // 1048576 bytes still pass.
    if (text.size() > kLargestDocument) {
      *why = "larger than a snapshot document can be (1 MiB)";
      break;
    }
  }
  if (fd != STDIN_FILENO) ::close(fd);
  // An empty why means success here, so the caller must pass it in empty; text gathered before a
  // failure is dropped.
  if (!why->empty()) return std::nullopt;
  return text;
}

}  // namespace

int check(const std::string& file) {
  const std::string shown = file == "-" ? "standard input" : escapeControlCharacters(file);
  std::string why;
  auto text = readDocument(file, &why);
  if (!text) {
    std::fprintf(stderr, "sensorctl: %s: %s\n", shown.c_str(), why.c_str());
    return kInvalid;
  }
  std::string error;
  auto snapshot = sensor_helper::readSnapshot(*text, &error);
  if (snapshot) {
    // A mismatch leaves snapshot set, so the test below looks at error as well.
    if (auto mismatch = protocolMismatch(*snapshot)) error = *mismatch;
  }
  if (!snapshot || !error.empty()) {
    std::fprintf(stderr, "sensorctl: %s: %s\n", shown.c_str(),
                 escapeControlCharacters(error).c_str());
    return kInvalid;
  }
  out("valid snapshot document\n");
  return finish(kOK);
}

}  // namespace sensorctl

}  // namespace sensor_helper
