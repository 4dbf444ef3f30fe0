// The maps line parser, the rule for files the user cannot write, and the
// whole check on this test's own process, before and after it maps code of
// its own.
#include "platform/linux/codesign/mapped_code.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/linux/codesign/peer_identity.h"
#include "platform/linux/descriptor.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

// Each row pairs one line with every field parse() must take from it. A path keeps its spaces and
// its " (deleted)" ending, and a line with no path gives an empty one, whether or not a space
// follows the inode.
TEST(MapsEntry, ParsesTheLinesTheKernelWrites) {
  struct Case {
    const char* line;
    std::uint64_t start, end;
    bool executable, shared;
    std::uint64_t device, inode;
    const char* path;
  };
  // Addresses and device numbers are hexadecimal, the inode is decimal: "fd:01 1835017" must give
  // makedev(0xfd, 1) and 1835017. The [vsyscall] row needs all 64 unsigned bits for its addresses,
  // and its "--xp" is executable without being readable.
  const Case cases[] = {
      {"55d0c0a00000-55d0c0a22000 r-xp 00002000 fd:01 1835017                    /usr/bin/cat",
       0x55d0c0a00000, 0x55d0c0a22000, true, false, makedev(0xfd, 1), 1835017, "/usr/bin/cat"},
      {"7f0000000000-7f0000001000 rw-s 00000000 00:01 2049 /memfd:x (deleted)", 0x7f0000000000,
       0x7f0000001000, false, true, makedev(0, 1), 2049, "/memfd:x (deleted)"},
      {"7ffd1c3f0000-7ffd1c3f2000 r-xp 00000000 00:00 0                          [vdso]",
       0x7ffd1c3f0000, 0x7ffd1c3f2000, true, false, 0, 0, "[vdso]"},
      {"7f1234560000-7f1234561000 rwxp 00000000 00:00 0 ", 0x7f1234560000, 0x7f1234561000, true,
       false, 0, 0, ""},
      {"7f1234560000-7f1234561000 rwxp 00000000 00:00 0", 0x7f1234560000, 0x7f1234561000, true,
       false, 0, 0, ""},
      {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]", 0xffffffffff600000,
       0xffffffffff601000, true, false, 0, 0, "[vsyscall]"},
      {"1000-2000 r-xp 0 08:02 12   /home/u/my lib.so", 0x1000, 0x2000, true, false, makedev(8, 2),
       12, "/home/u/my lib.so"},
  };
  for (const auto& c : cases) {
    const auto entry = host::MapsEntry::parse(c.line);
    // ASSERT, not EXPECT: the lines below dereference the entry, so a line that fails to parse
    // must end the test here.
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(entry->start, c.start) << c.line;
    EXPECT_EQ(entry->end, c.end) << c.line;
    EXPECT_EQ(entry->executable, c.executable) << c.line;
    EXPECT_EQ(entry->shared, c.shared) << c.line;
    EXPECT_EQ(entry->device, c.device) << c.line;
    EXPECT_EQ(entry->inode, c.inode) << c.line;
    EXPECT_EQ(entry->path, c.path) << c.line;
  }
}

TEST(MapsEntry, RefusesWhatIsNotAMapsLine) {
  // The first row holds a well-formed line after other text, so a match may not start midway. The
  // others each break one field: the end lies before the start, a permission letter is missing,
  // the device has no colon, the inode is absent or ends in a letter, or the device's major
  // number, 0x100000000, needs 33 bits.
  const char* const lines[] = {
      "a path with spaces: 1000-2000 r-xp 0 08:02 12 /home/u/my lib.so",
      "2000-1000 r-xp 00000000 08:02 12 /x",
      "1000-2000 r-x 00000000 08:02 12 /x",
      "1000-2000 r-xp 00000000 0802 12 /x",
      "1000-2000 r-xp 00000000 08:02 /x",
      "1000-2000 r-xp 00000000 08:02 12x /x",
      "1000-2000 r-xp 00000000 100000000:02 12 /x",
      "",
  };
  for (const char* line : lines) EXPECT_FALSE(host::MapsEntry::parse(line)) << line;
}

TEST(MappedCode, AFileTheUserCannotWriteIsNotTheUsersNorWritableByOthers) {
  constexpr uid_t kUser = 1000, kOther = 1001;
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner, user;
    bool cannotWrite;
  };
  // The write bits decide for group and others: 0775 holds 0020, while 0757 and 0646 hold 0002.
  // Owning the file refuses it even at 0555, except for root, whose own 0755 file passes while
  // 0775 still fails. The device has an owner and mode that would pass on a regular file, so its
  // type alone refuses it.
  const Case cases[] = {
      {"root's library", S_IFREG | 0755, 0, kUser, true},
      {"root's read-only file", S_IFREG | 0444, 0, kUser, true},
      {"another user's file", S_IFREG | 0755, kOther, kUser, true},
      {"the user's own file", S_IFREG | 0755, kUser, kUser, false},
      {"the user's own file, read-only: its owner may chmod it", S_IFREG | 0555, kUser, kUser,
       false},
      {"root's file its group may write", S_IFREG | 0775, 0, kUser, false},
      {"root's file anyone may write", S_IFREG | 0757, 0, kUser, false},
      {"another user's file anyone may write", S_IFREG | 0646, kOther, kUser, false},
      {"root's file, for root", S_IFREG | 0755, 0, 0, true},
      {"root's file its group may write, for root", S_IFREG | 0775, 0, 0, false},
      {"a character device of root's", S_IFCHR | 0644, 0, kUser, false},
  };
  for (const auto& c : cases) {
    // Zeroed, so the group is 0 in every row: a group write bit counts without asking who belongs
    // to the group.
    struct stat info {};
    info.st_mode = c.mode;
    info.st_uid = c.owner;
    EXPECT_EQ(host::userCannotWrite(info, c.user), c.cannotWrite) << c.what;
  }
}

// This test's own process, pinned like a peer, runs only its executable and
// the system's libraries; code of its own mapped beside them refuses it until
// it is unmapped again.
TEST(MappedCode, ThisProcessPassesUntilItMapsCodeOfItsOwn) {
  const host::Descriptor folder(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Opened for reading, not with O_PATH, because the test later maps this descriptor, which mmap
  // allows only on a readable one.
  const host::Descriptor exe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid() && exe.valid());
  struct stat exeInfo {};
  struct statfs exeFileSystem {};
  ASSERT_EQ(::fstat(exe.get(), &exeInfo), 0);
  ASSERT_EQ(::fstatfs(exe.get(), &exeFileSystem), 0);
  const auto exeType = static_cast<std::int64_t>(exeFileSystem.f_type);
  // Asks the same question in three ways and returns the first answer. A disagreement fails the
  // test by itself, so every use below covers all three ways, whether it expects a pass or a
  // refusal.
  const auto passes = [&] {
    const bool answer = host::runsOnlyTrustedCode(folder.get(), exe.get(), ::geteuid());
    // The caller that stat'ed the executable already gets the same answer,
    // and so does the reading of the maps text where the kernel answers
    // queries of the maps file.
    EXPECT_EQ(host::runsOnlyTrustedCode(folder.get(), exeInfo, exeType, ::geteuid()), answer);
    EXPECT_EQ(host::runsOnlyTrustedCode(folder.get(), exeInfo, exeType, ::geteuid(),
                                        host::MapsReading::kText),
              answer)
        << "read as text";
    return answer;
  };
  ASSERT_TRUE(passes()) << "this process as built";
  // The stat handed on names the executable: another file, which this process
  // does not run, is not found mapped.
  struct stat other {};
  ASSERT_EQ(::stat("/proc/self/mountinfo", &other), 0);
  // The file system type stays the executable's, so the stat is the only argument that is wrong.
  for (const auto reading : {host::MapsReading::kQueryWhereAnswered, host::MapsReading::kText}) {
    EXPECT_FALSE(host::runsOnlyTrustedCode(folder.get(), other, exeType, ::geteuid(), reading))
        << "the executable handed on is not mapped";
  }

  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::string directory = testing_support::scratchDirectory("mapped-code");
  ASSERT_FALSE(directory.empty());
  const std::string writable = directory + "/writable";
  {
    const host::Descriptor file(::open(writable.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(page)), 0);
    // Set after creation because the umask would cut the mode given to open: 0777 under a umask of
    // 022 becomes 0755. The write bits matter when the test runs as root, for whom owning the file
    // is not enough to refuse it.
    ASSERT_EQ(::fchmod(file.get(), 0777), 0);
  }
  const host::Descriptor writableFile(::open(writable.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writableFile.valid());
  struct Case {
    const char* what;
    int protection, flags, fd;
  };
  // No row asks for PROT_WRITE: what backs the mapping must refuse it, not its protection at the
  // time.
  const Case cases[] = {
      {"anonymous executable memory", PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1},
      {"shared anonymous executable memory", PROT_READ | PROT_EXEC, MAP_SHARED | MAP_ANONYMOUS, -1},
      {"a file anyone may write, mapped executable", PROT_READ | PROT_EXEC, MAP_PRIVATE,
       writableFile.get()},
      {"the same file, shared", PROT_READ | PROT_EXEC, MAP_SHARED, writableFile.get()},
  };
  for (const auto& c : cases) {
    void* mapped = ::mmap(nullptr, page, c.protection, c.flags, c.fd, 0);
    ASSERT_NE(mapped, MAP_FAILED) << c.what;
    EXPECT_FALSE(passes()) << c.what;
    ::munmap(mapped, page);
    // Passing again shows that the answer comes from the current mappings, and that the next row
    // starts from a clean process.
    EXPECT_TRUE(passes()) << c.what << ", unmapped";
  }
  // A private page of the executable written and made executable again.
  void* own = ::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, exe.get(), 0);
  ASSERT_NE(own, MAP_FAILED);
  EXPECT_TRUE(passes()) << "the executable mapped once more";
  // Writing is allowed though the descriptor is read-only: the mapping is private, so a write goes
  // to the process's own copy and never to the file.
  ASSERT_EQ(::mprotect(own, page, PROT_READ | PROT_WRITE), 0);
  auto* byte = static_cast<volatile unsigned char*>(own);
  // Storing the same value still makes the kernel copy the page, so the bytes equal the file's but
  // the page is no longer the file's. Without volatile the compiler could drop the store, and the
  // refusal below would not come.
  byte[0] = byte[0];
  EXPECT_TRUE(passes()) << "a written page that cannot run";
  ASSERT_EQ(::mprotect(own, page, PROT_READ | PROT_EXEC), 0);
  // File, offset and permissions are again those that passed before the write, so the check must
  // notice the copied page itself.
  EXPECT_FALSE(passes()) << "a written page of the executable made executable again";
  ::munmap(own, page);
  EXPECT_TRUE(passes()) << "the written page unmapped";
  // remove_all returns how many entries it removed, here the file and its directory, so zero would
  // mean that nothing was there.
  EXPECT_TRUE(std::filesystem::remove_all(directory));
}

}  // namespace

}  // namespace sensor_helper
