#include "platform/linux/codesign/file_system_trust.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace sensor_helper {

namespace host {

FileSystemTrust fileSystemTrust(std::int64_t type) {
  switch (type) {
    // ext2, ext3 and ext4 share one magic number. Writes through write(2),
    // fallocate and truncation update the times in the generic paths, and
    // ext4_page_mkwrite (ext2/3 through the generic filemap_page_mkwrite)
    // updates them when a clean page is first written through a mapping.
    case EXT4_SUPER_MAGIC:
    // xfs_filemap_page_mkwrite and btrfs_page_mkwrite update them the same
    // way; both also update them on reflink and dedupe into the file.
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
      return FileSystemTrust::kIdentityCoversContent;
    // A user-space server answers each read, and can tell the checker's reads
    // from the kernel's page-ins for the running program.
    case FUSE_SUPER_MAGIC:
      return FileSystemTrust::kNever;
    // tmpfs, shmem, ramfs, overlay, network file systems and the rest.
    default:
      return FileSystemTrust::kHashEachProcess;
  }
}

FileSystemTrust fileSystemTrustOf(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return FileSystemTrust::kNever;
  return fileSystemTrust(static_cast<std::int64_t>(info.f_type));
}

}  // namespace host

}  // namespace sensor_helper
