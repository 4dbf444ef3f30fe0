/*
 * Runs the POSIX implementation on real files in a scratch directory, through the AttributeFiles
 * interface. The fixture's helper creates an input and returns its path, so a test can make a file
 * and use it in one expression. The cases cover the size limit, missing paths, links, permission
 * bits and directories.
 */
#include "platform/applesmc/attribute_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using applesmc::AttributeFiles;
using ::testing::UnorderedElementsAre;

class PosixAttributeFilesTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string path = directory + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the content is written before chmod can take the write permission away.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string directory = testing_support::scratchDirectory("attr");
  std::unique_ptr<AttributeFiles> files = applesmc::makePosixAttributeFiles();
};

TEST_F(PosixAttributeFilesTest, ReadsWholeAttributesUpToAPage) {
  EXPECT_EQ(files->read(file("temp1_input", "48250\n")), "48250\n");
  EXPECT_EQ(files->read(file("empty", "")), "");
  const std::string page(AttributeFiles::kMaxAttributeBytes, 'x');
  EXPECT_EQ(files->read(file("page", page)), page);
  EXPECT_FALSE(files->read(file("longer", page + "x"))) << "no attribute is longer than a page";
  EXPECT_FALSE(files->read(directory + "/missing"));
  EXPECT_FALSE(files->read(directory)) << "a directory does not read";
  ::symlink((directory + "/temp1_input").c_str(), (directory + "/link").c_str());
  EXPECT_FALSE(files->read(directory + "/link")) << "a link is not followed";
}

TEST_F(PosixAttributeFilesTest, WritesOnlyFilesThatAreThere) {
  const std::string path = file("key_at_index", "0\n");
  EXPECT_TRUE(files->write(path, "12"));
  EXPECT_EQ(files->read(path), "12");
  EXPECT_FALSE(files->write(directory + "/missing", "1"));
  // A refused write must not leave a new file behind either.
  EXPECT_FALSE(testing_support::present(directory + "/missing"));
}

TEST_F(PosixAttributeFilesTest, ReadOnlyPermissionBitsMeanNotWritableEvenForRoot) {
  EXPECT_TRUE(files->writable(file("rw", "0\n", 0644)));
  // Under root this holds through the permission bits alone, as access would grant the write.
  EXPECT_FALSE(files->writable(file("ro", "0\n", 0444)));
  EXPECT_FALSE(files->writable(directory + "/missing"));
  EXPECT_FALSE(files->writable(directory)) << "a directory is no attribute";
}

TEST_F(PosixAttributeFilesTest, ListsNamesOfADirectory) {
  file("name", "applesmc\n");
  file("temp1_label", "TC0P\n");
  ::mkdir((directory + "/hwmon").c_str(), 0755);
  // Compared in any order, since readdir promises none; a subdirectory is listed like a file.
  EXPECT_THAT(*files->list(directory), UnorderedElementsAre("name", "temp1_label", "hwmon"));
  EXPECT_FALSE(files->list(directory + "/missing"));
  EXPECT_FALSE(files->list(directory + "/name")) << "a file is not listed";
}

}  // namespace

}  // namespace sensor_helper
