#include "platform/linux/read_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/linux/descriptor.h"

namespace host {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t n, std::size_t multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

}  // namespace

FileText::~FileText() { release(); }

FileText::FileText(FileText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mappingLength_(std::exchange(other.mappingLength_, 0)) {}

FileText& FileText::operator=(FileText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mappingLength_ = std::exchange(other.mappingLength_, 0);
  }
  return *this;
}

void FileText::release() {
  if (mapping_ != nullptr) ::munmap(mapping_, mappingLength_);
  mapping_ = nullptr;
  mappingLength_ = 0;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool FileText::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  // Half a huge page or more is worth whole huge pages: the mapping then
  // starts on a huge page's boundary and spans whole ones, as the system needs
  // to back it with them. Untouched room costs address space only.
  const bool huge = capacity >= kHugePage / 2;
  const std::size_t length = huge ? roundUp(capacity, kHugePage) : roundUp(capacity, kPage);
  const std::size_t slack = huge ? kHugePage : 0;
  void* raw =
      ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return false;
  auto* start = static_cast<char*>(raw);
  if (huge) {
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    const std::size_t head = roundUp(address, kHugePage) - address;
    if (head > 0) ::munmap(raw, head);
    if (slack - head > 0) ::munmap(start + head + length, slack - head);
    start += head;
    // Only advice: without huge pages the mapping works all the same.
    ::madvise(start, length, MADV_HUGEPAGE);
  }
  if (size_ > 0) std::memcpy(start, data_, size_);
  const std::size_t kept = size_;
  release();
  data_ = start;
  size_ = kept;
  capacity_ = length;
  mapping_ = start;
  mappingLength_ = length;
  return true;
}

std::optional<FileText> readRegularFileText(const std::string& path, std::size_t maxBytes,
                                            std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<FileText> {
    if (error) *error = path + ": " + why;
    return std::nullopt;
  };
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("not a regular file");
  // Read straight into the text, sized once by what the file says it holds
  // (and one byte more, to see it end); a file that grows is followed.
  const auto announced = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  FileText text;
  if (!text.reserve(std::min(announced, maxBytes) + 1)) return fail(std::strerror(ENOMEM));
  for (;;) {
    if (text.size_ == text.capacity_ && !text.reserve(std::min(text.capacity_ * 2, maxBytes + 1))) {
      return fail(std::strerror(ENOMEM));
    }
    const std::size_t room = std::min(text.capacity_, maxBytes + 1) - text.size_;
    const ssize_t n = ::read(fd.get(), text.data_ + text.size_, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    text.size_ += static_cast<std::size_t>(n);
    if (text.size_ > maxBytes) return fail("larger than " + std::to_string(maxBytes) + " bytes");
  }
  return text;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string* error) {
  auto text = readRegularFileText(path, maxBytes, error);
  if (!text) return std::nullopt;
  return std::string(text->view());
}

}  // namespace host
