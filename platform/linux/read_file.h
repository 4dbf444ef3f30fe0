// Reading a whole regular file of at most `maxBytes`: nothing, with a message
// naming the path, when it is missing, not a regular file, too large or
// unreadable.
//
// FileText holds the bytes in memory of its own that it maps and unmaps; a
// large file's memory is asked for in huge pages where the system offers them,
// so reading a file of megabytes touches a few pages instead of one per 4 KiB
// (each page first touched costs far more than copying its bytes). Moves,
// never copies. Any thread; one owner at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {

class FileText {
 public:
  FileText() = default;
  ~FileText();
  FileText(FileText&& other) noexcept;
  FileText& operator=(FileText&& other) noexcept;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;

  std::string_view view() const { return {data_, size_}; }

 private:
  friend std::optional<FileText> readRegularFileText(const std::string& path, std::size_t maxBytes,
                                                     std::string* error);

  // Room for at least `capacity` bytes with the bytes held so far kept; false
  // when the system gives no memory.
  bool reserve(std::size_t capacity);
  void release();

  char* data_ = nullptr;      // inside the mapping; null when there is none
  std::size_t size_ = 0;      // the bytes read
  std::size_t capacity_ = 0;  // the bytes data_ has room for
  void* mapping_ = nullptr;   // what to unmap, and its length
  std::size_t mappingLength_ = 0;
};

std::optional<FileText> readRegularFileText(const std::string& path, std::size_t maxBytes,
                                            std::string* error);

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string* error);

}  // namespace host
