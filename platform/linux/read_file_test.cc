// Reading a whole regular file with a size limit.
#include "platform/linux/read_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using ::testing::HasSubstr;

// Both functions must give the same bytes and the same error text for each case, since one is
// built on the other.
TEST(ReadRegularFile, ReadsWholeFilesUpToTheLimit) {
  const std::string dir = testing_support::scratchDirectory("read");
  struct Case {
    std::string content;
    std::size_t limit;
    bool reads;
  };
  // The limit is inclusive: 10 bytes pass a limit of 10, 11 do not. The explicit length 8 keeps
  // the embedded NUL and the "nul" after it, which a plain literal would lose.
  const Case cases[] = {
      {"", 10, true},
      {"abc", 10, true},
      {std::string(10, 'x'), 10, true},
      {std::string(11, 'x'), 10, false},
      {std::string(200'000, 'y') + "end", 1 << 20, true},
      {std::string(200'000, 'y'), 100'000, false},
      {std::string("with\0nul", 8), 8, true},
      {std::string(3 << 20, 'z') + "end", 4 << 20, true},
      {std::string(3 << 20, 'z'), 2 << 20, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir + "/" + std::to_string(n++);
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // it is read back.
    std::ofstream(path, std::ios::binary) << c.content;
    std::string error;
    const auto text = host::readRegularFile(path, c.limit, &error);
    if (c.reads) {
      // Compares the optional itself, so an absent result fails the expectation without being
      // dereferenced.
      EXPECT_EQ(text, c.content) << path << ": " << error;
    } else {
      EXPECT_FALSE(text) << path;
      EXPECT_EQ(error, path + ": larger than " + std::to_string(c.limit) + " bytes");
    }
    // The same file into room of its own.
    error.clear();
    const auto file = host::readRegularFileBytes(path, c.limit, &error);
    if (c.reads) {
      // Stops the test here on failure, because the next line dereferences the result.
      ASSERT_TRUE(file) << path << ": " << error;
      EXPECT_EQ(file->text(), c.content) << path;
    } else {
      EXPECT_FALSE(file) << path;
      EXPECT_EQ(error, path + ": larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

// A file whose size the system reports as 0 but that holds text is read to
// its end all the same.
TEST(ReadRegularFile, ReadsFilesThatReportNoSize) {
  std::string error;
  // An announced size of 0 starts the buffer at one byte, so this goes through the doubling.
  const auto text = host::readRegularFile("/proc/self/status", 1 << 20, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_THAT(*text, HasSubstr("Name:"));
  EXPECT_THAT(*text, HasSubstr("VmRSS:")) << "past the first line";
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  std::string error;
  // A directory opens for reading, so it is the file type check that refuses it; the missing path
  // below fails in open() instead.
  EXPECT_FALSE(host::readRegularFile("/tmp", 100, &error));
  EXPECT_EQ(error, "/tmp: not a regular file");
  EXPECT_FALSE(host::readRegularFile("/nonexistent/file", 100, &error));
  EXPECT_EQ(error, "/nonexistent/file: No such file or directory");
}

}  // namespace

}  // namespace sensor_helper
