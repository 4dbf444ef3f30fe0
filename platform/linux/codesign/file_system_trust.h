// Which file systems let a file's identity (device, inode, size, times) stand
// for its content, so that a digest computed once may be reused for a process
// started from the file later. Pure functions; any thread.
//
// A cached digest is sound only where every write to the file changes its
// change time, including writes through a shared memory mapping (the kernel
// updates the times when a clean page is first written through one). Where
// that is not so (tmpfs keeps size and times through such writes), the
// executable is hashed again for every new process. Where a process of the
// user serves the file's bytes itself (FUSE), the bytes hashed need not be the
// bytes run, so such executables are not admitted at all.
#pragma once

#include <cstdint>

namespace sensor_helper {

namespace host {

enum class FileSystemTrust {
  kIdentityCoversContent,  // a cached digest may be reused for new processes
  kHashEachProcess,        // hashed again for every new process
  kNever,                  // never admitted: no digest of it can be trusted
};

// The trust for a file system of type `type` (statfs f_type). Anything not
// listed is hashed each time.
FileSystemTrust fileSystemTrust(std::int64_t type);

// The trust for the file system of the open file `fd`; kNever when it cannot
// be found out.
FileSystemTrust fileSystemTrustOf(int fd);

}  // namespace host

}  // namespace sensor_helper
