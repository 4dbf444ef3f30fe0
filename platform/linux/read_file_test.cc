// Reading a whole regular file with a size limit.
#include "platform/linux/read_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/subprocess.h"

namespace {

using ::testing::HasSubstr;

TEST(ReadRegularFile, ReadsWholeFilesUpToTheLimit) {
  const std::string dir = testing_support::scratchDirectory("read");
  struct Case {
    std::string content;
    std::size_t limit;
    bool reads;
  };
  const Case cases[] = {
      {"", 10, true},
      {"abc", 10, true},
      {std::string(10, 'x'), 10, true},
      {std::string(11, 'x'), 10, false},
      {std::string(200'000, 'y') + "end", 1 << 20, true},
      {std::string(200'000, 'y'), 100'000, false},
      {std::string("with\0nul", 8), 8, true},
      // Large enough for memory in huge pages, past the first one's end.
      {std::string(3 << 20, 'z') + "end", 4 << 20, true},
      {std::string(3 << 20, 'z'), 2 << 20, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir + "/" + std::to_string(n++);
    std::ofstream(path, std::ios::binary) << c.content;
    std::string error;
    const auto text = host::readRegularFile(path, c.limit, &error);
    std::string textError;
    const auto held = host::readRegularFileText(path, c.limit, &textError);
    if (c.reads) {
      EXPECT_EQ(text, c.content) << path << ": " << error;
      ASSERT_TRUE(held) << path << ": " << textError;
      EXPECT_EQ(held->view(), c.content) << path;
    } else {
      EXPECT_FALSE(text) << path;
      EXPECT_FALSE(held) << path;
      EXPECT_EQ(error, path + ": larger than " + std::to_string(c.limit) + " bytes");
      EXPECT_EQ(textError, error);
    }
  }
}

// A file whose size the system reports as 0 but that holds text is read to
// its end all the same.
TEST(ReadRegularFile, ReadsFilesThatReportNoSize) {
  std::string error;
  const auto text = host::readRegularFile("/proc/self/status", 1 << 20, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_THAT(*text, HasSubstr("Name:"));
  EXPECT_THAT(*text, HasSubstr("VmRSS:")) << "past the first line";
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  std::string error;
  EXPECT_FALSE(host::readRegularFile("/tmp", 100, &error));
  EXPECT_EQ(error, "/tmp: not a regular file");
  EXPECT_FALSE(host::readRegularFile("/nonexistent/file", 100, &error));
  EXPECT_EQ(error, "/nonexistent/file: No such file or directory");
}

// The text moves with its memory: the one moved from holds nothing, and the
// one moved into keeps the bytes after the first is gone.
TEST(ReadRegularFile, TextMovesWithItsMemory) {
  const std::string path = testing_support::scratchDirectory("read") + "/moved";
  const std::string content = std::string(1 << 20, 'm') + "end";
  std::ofstream(path, std::ios::binary) << content;
  std::string error;
  auto first = host::readRegularFileText(path, 2 << 20, &error);
  ASSERT_TRUE(first) << error;
  host::FileText second = std::move(*first);
  // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves is defined: empty.
  EXPECT_TRUE(first->view().empty());
  first.reset();
  EXPECT_EQ(second.view(), content);
  host::FileText third;
  third = std::move(second);
  // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves is defined: empty.
  EXPECT_TRUE(second.view().empty());
  EXPECT_EQ(third.view(), content);
}

}  // namespace
