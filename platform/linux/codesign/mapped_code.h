// What code a process can run, read from its /proc folder: the executable
// mappings of its memory (maps) and, for the private ones, whether any of
// their pages is a private copy (pagemap). The executable link alone names a
// file the process need not run: a process sharing its memory (clone with
// CLONE_VM) can set that link from a user namespace of its own and end. What
// runs is what is mapped executable.
//
// runsOnlyTrustedCode() admits a process only when
// - its executable (the file hashed) is mapped executable;
// - every executable mapping is that file, [vdso] or [vsyscall], or a file
//   the user cannot write (userCannotWrite()), on a file system that is not
//   FUSE, found at the path the maps line names as the same device and inode
//   (on overlay and btrfs, whose stat reports another device than the maps
//   line, the same inode);
// - no page of a private executable file mapping is anonymous, present or
//   swapped: such a page was written (copied on write) after it was mapped;
// - there is no anonymous executable memory;
// - the maps text, the number of mappings (of executable mappings, where
//   the kernel's query of the maps file names them alone) and the pagemap
//   entries read stay within the bounds below.
// Anything that cannot be read, or exceeds a bound, refuses.
//
// Pure functions of the process read; any thread. A process that changes its
// mappings while they are read is seen in some state it passed through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sensor_helper {

namespace host {

// One line of /proc/<pid>/maps.
struct MapsEntry {
  std::uint64_t start = 0, end = 0;
  bool executable = false;
  bool shared = false;       // 's': a shared mapping; else private
  std::uint64_t device = 0;  // makedev(major, minor) of the line
  std::uint64_t inode = 0;   // 0: not a file
  std::string_view path;     // a view into the line; empty: anonymous

  // The entry of `line` (without its newline); absent when it is not a maps
  // line.
  static std::optional<MapsEntry> parse(std::string_view line);
};

// True when the user `user` cannot change the bytes of the file `info`
// describes: a regular file no group or other may write (an ACL's named
// users and groups show in the group bits as the mask), owned by root or by
// another user. Root's files are trusted also when the user is root: root can
// write every file anyway.
bool userCannotWrite(const struct stat& info, uid_t user);

struct MappedCodeLimits {
  static constexpr std::size_t kMaxMapsBytes = std::size_t{4} << 20;
  static constexpr std::size_t kMaxMappings = 16384;
  static constexpr std::size_t kMaxPagemapEntries = std::size_t{1} << 18;
};

// True when the process whose /proc folder is `procFolder` runs only its
// executable `executable` (open; the file that was hashed) and code of files
// the user cannot write, none of it written since it was mapped. `user` is
// the process's (and the checker's) user id.
bool runsOnlyTrustedCode(int procFolder, int executable, uid_t user);

// How the mappings are read from the maps file: through the kernel's query
// of it, which names the executable mappings alone (Linux 6.11 on), or as
// its text where the kernel answers no query; or as the text always. Both
// read the same records of the same file, and the checks are the same.
enum class MapsReading { kQueryWhereAnswered, kText };

// The same, for a caller that has stat'ed the open executable already:
// `executable` is fstat of it and `executableFileSystem` the statfs f_type of
// it, so that neither is asked again.
bool runsOnlyTrustedCode(int procFolder, const struct stat& executable,
                         std::int64_t executableFileSystem, uid_t user,
                         MapsReading reading = MapsReading::kQueryWhereAnswered);

}  // namespace host

}  // namespace sensor_helper
