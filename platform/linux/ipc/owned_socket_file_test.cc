/*
 * Checks that only a real socket file is recorded, and that it is removed only while the path
 * still names that same file. Each test binds socket files in a scratch folder of its own, changes
 * what the path holds, then looks at what is left. The last test uses the process-wide list,
 * calling directly the function that otherwise runs at process end.
 */
#include "platform/linux/ipc/owned_socket_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using host::OwnedSocketFile;
using testing_support::present;

// Binds a Unix socket at `path` (its file), closing the socket itself.
bool bindSocketFile(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the limit of one byte less than the array keep the path terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound =
      fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Closing a bound Unix socket leaves its file in place; only an unlink removes it.
  if (fd >= 0) ::close(fd);
  return bound;
}

class OwnedSocketFileTest : public ::testing::Test {
 protected:
  void SetUp() override { folder = testing_support::scratchDirectory("owned"); }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string folder;
};

TEST_F(OwnedSocketFileTest, OnlyASocketIsRemembered) {
  const std::string path = folder + "/service";
  EXPECT_FALSE(OwnedSocketFile::at(path)) << "nothing there";
  std::ofstream(path) << "a plain file\n";
  EXPECT_FALSE(OwnedSocketFile::at(path)) << "a plain file";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The link's target is a real socket, so a refusal can only come from not following the link.
  ASSERT_TRUE(bindSocketFile(folder + "/real"));
  ASSERT_EQ(::symlink((folder + "/real").c_str(), path.c_str()), 0);
  EXPECT_FALSE(OwnedSocketFile::at(path)) << "a link to a socket is not followed";
}

// What may happen at the path between the listen and the end, and whether
// the end then removes what is there.
TEST_F(OwnedSocketFileTest, RemovesTheFileOnlyWhileItIsTheSameOne) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> meanwhile;
    bool removed;    // removeIfUnchanged()'s answer
    bool leftThere;  // something is at the path afterwards
  };
  // The two answers differ on purpose: a file already gone gives false with nothing left, a
  // replaced one gives false with the newcomer still there.
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, true, false},
      {"already gone", [](const std::string& p) { ::unlink(p.c_str()); }, false, false},
      {"replaced by another socket",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ASSERT_TRUE(bindSocketFile(p));
       },
       false, true},
      {"replaced by a plain file",
       [](const std::string& p) {
         ::unlink(p.c_str());
         std::ofstream(p) << "someone's\n";
       },
       false, true},
      {"renamed over by another socket",
       [](const std::string& p) {
         ASSERT_TRUE(bindSocketFile(p + ".new"));
         // The rename replaces the file in one step, so the path is never empty, yet it now names
         // another inode.
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       false, true},
  };
  for (const auto& c : cases) {
    // Some cases leave a file behind, and bind fails on an existing path, so each round clears it
    // first.
    const std::string path = folder + "/service";
    ::unlink(path.c_str());
    ASSERT_TRUE(bindSocketFile(path)) << c.what;
    // The record's open descriptor keeps the old inode from being reused, so a replacement cannot
    // pass for the original.
    auto owned = OwnedSocketFile::at(path);
    ASSERT_TRUE(owned) << c.what;
    EXPECT_EQ(owned->path(), path);
    c.meanwhile(path);
    EXPECT_EQ(owned->removeIfUnchanged(), c.removed) << c.what;
    EXPECT_EQ(present(path), c.leftThere) << c.what;
  }
}

TEST_F(OwnedSocketFileTest, TheProcessEndRemovesWhatWasRememberedOnce) {
  const std::string mine = folder + "/mine", replaced = folder + "/replaced";
  ASSERT_TRUE(bindSocketFile(mine));
  ASSERT_TRUE(bindSocketFile(replaced));
  // Dereferenced unchecked: the binds asserted above guarantee a socket at each path.
  host::removeAtExit(*OwnedSocketFile::at(mine));
  host::removeAtExit(*OwnedSocketFile::at(replaced));
  ::unlink(replaced.c_str());
  ASSERT_TRUE(bindSocketFile(replaced));
  host::removeOwnedSocketFiles();
  EXPECT_FALSE(present(mine));
  EXPECT_TRUE(present(replaced)) << "another process's socket stays";
  // Forgotten once removed: a socket made at the same path later stays.
  ASSERT_TRUE(bindSocketFile(mine));
  // The list was emptied by the first call, so this one has nothing to remove.
  host::removeOwnedSocketFiles();
  EXPECT_TRUE(present(mine));
}

}  // namespace

}  // namespace sensor_helper
