// The real tool runner (no shell, exact arguments, quiet, nothing inherited)
// and the real file manager (existence through links, removal that stays
// inside its location) on scratch trees.
#include "platform/linux/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using testing_support::readFile;

TEST(PosixTools, RunsTheToolWithExactlyItsArgumentsAndNothingElse) {
  const std::string dir = testing_support::scratchDirectory("tools");
  const std::string script = dir + "/tool";
  const std::string report = dir + "/report";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << report << "\n"
                        << "env | grep '^LISTEN_' >> " << report << "\n"
                        << "ls /proc/self/fd | sort -n | tr '\\n' ' ' >> " << report << "\n"
                        << "echo noise; echo noise >&2\n";
  ::chmod(script.c_str(), 0700);
  ::setenv("LISTEN_PID", "1", 1);
  ::setenv("LISTEN_FDS", "1", 1);
  const int stray = ::open("/dev/null", O_RDONLY);  // not marked close-on-exec
  auto tools = host::makePosixTools();
  tools->run(script, {"--volume", "/home/with space", "$(touch " + dir + "/pwned)", ""});
  ::close(stray);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  EXPECT_EQ(readFile(report), "--volume\n/home/with space\n$(touch " + dir + "/pwned)\n\n0 1 2 3 ")
      << "exact arguments, no LISTEN_ variables, only descriptors 0 to 2 (3 is ls's own)";
  EXPECT_NE(::access((dir + "/pwned").c_str(), F_OK), 0) << "no shell interpreted anything";
}

TEST(PosixTools, AToolThatCannotStartIsPassedOver) {
  auto tools = host::makePosixTools();
  const auto start = std::chrono::steady_clock::now();
  tools->run("/nonexistent/pkgutil", {"--forget", "x"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A scratch tree laid out from lines: "dir/" a directory, "name -> target" a
// symbolic link (a relative target is taken from the link's own directory, a
// leading "@" stands for the tree's root), anything else an empty file.
class FileTree {
 public:
  explicit FileTree(const std::vector<std::string>& layout)
      : root_(testing_support::scratchDirectory("files")) {
    for (const std::string& line : layout) {
      if (const auto arrow = line.find(" -> "); arrow != std::string::npos) {
        EXPECT_EQ(
            ::symlink(expand(line.substr(arrow + 4)).c_str(), path(line.substr(0, arrow)).c_str()),
            0)
            << line;
      } else if (line.back() == '/') {
        EXPECT_EQ(::mkdir(path(line.substr(0, line.size() - 1)).c_str(), 0700), 0) << line;
      } else {
        const int fd = ::open(path(line).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << line;
        ::close(fd);
      }
    }
  }
  ~FileTree() { host::makePosixFileManager()->remove(root_); }

  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  std::string expand(const std::string& text) const {
    return text.starts_with("@") ? root_ + text.substr(1) : text;
  }

 private:
  std::string root_;
};

using testing_support::present;

struct ExistenceCase {
  const char* name;
  const char* path;
  bool exists;
};

TEST(PosixFileManager, ExistenceFollowsLinks) {
  const FileTree tree({"dir/", "dir/file", "link -> dir/file", "dangling -> missing",
                       "linkedDir -> dir", "loop -> loop"});
  const ExistenceCase cases[] = {
      {"a file", "dir/file", true},
      {"a directory", "dir", true},
      {"a link to a file", "link", true},
      {"a file behind a linked directory", "linkedDir/file", true},
      {"a dangling link", "dangling", false},
      {"a link to itself", "loop", false},
      {"nothing", "missing", false},
  };
  auto files = host::makePosixFileManager();
  for (const auto& c : cases) EXPECT_EQ(files->exists(tree.path(c.path)), c.exists) << c.name;
}

struct RemovalCase {
  const char* name;
  std::vector<std::string> layout;
  std::string path;               // removed, relative to the tree ("@" alone: none)
  std::string error;              // what the error contains; empty for success
  std::vector<std::string> gone;  // absent afterwards
  std::vector<std::string> kept;  // still present afterwards
};

TEST(PosixFileManager, RemovesTheEntryItselfAndStaysInside) {
  const RemovalCase cases[] = {
      {"a file", {"a/", "a/file", "a/other"}, "a/file", "", {"a/file"}, {"a/other"}},
      {"a directory with all it holds",
       {"a/", "a/d/", "a/d/e/", "a/d/e/f", "a/d/g"},
       "a/d",
       "",
       {"a/d"},
       {"a"}},
      {"a link to a file is removed as a link",
       {"out/", "out/precious", "a/", "a/link -> @/out/precious"},
       "a/link",
       "",
       {"a/link"},
       {"out/precious"}},
      {"a link to a directory is removed as a link",
       {"out/", "out/precious", "a/", "a/link -> @/out"},
       "a/link",
       "",
       {"a/link"},
       {"out/precious"}},
      {"a dangling link is removed",
       {"a/", "a/link -> @/missing"},
       "a/link",
       "",
       {"a/link"},
       {"a"}},
      {"links inside a directory are removed, never followed",
       {"out/", "out/precious", "out/sub/", "out/sub/file", "a/", "a/d/",
        "a/d/toFile -> @/out/precious", "a/d/toDir -> @/out", "a/d/relative -> ../../out/sub"},
       "a/d",
       "",
       {"a/d"},
       {"out/precious", "out/sub/file"}},
      {"a linked parent directory is followed",
       {"real/", "real/d/", "real/d/file", "a/", "a/parent -> @/real"},
       "a/parent/d",
       "",
       {"real/d"},
       {"a/parent", "real"}},
      {"a parent that is a link to a link is followed",
       {"real/", "real/file", "hop -> @/real", "a -> @/hop"},
       "a/file",
       "",
       {"real/file"},
       {"a", "hop", "real"}},
      {"nothing there", {"a/"}, "a/missing", "No such file or directory", {}, {"a"}},
      {"a missing parent", {"a/"}, "a/none/file", "No such file or directory", {}, {"a"}},
      {"a parent that is a file", {"a"}, "a/file", "Not a directory", {}, {"a"}},
      {"an intermediate .. that would escape",
       {"a/", "victim/", "victim/file"},
       "a/../victim/file",
       "refused",
       {},
       {"victim/file"}},
      {"a trailing ..", {"a/", "a/b/", "a/b/file"}, "a/b/..", "refused", {}, {"a/b/file"}},
      {"a .", {"a/", "a/file"}, "a/./file", "refused", {}, {"a/file"}},
      {"a trailing .", {"a/", "a/file"}, "a/.", "refused", {}, {"a/file"}},
      {"an empty component", {"a/", "a/file"}, "a//file", "refused", {}, {"a/file"}},
      {"a trailing slash", {"a/", "a/file"}, "a/", "refused", {}, {"a/file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileTree tree(c.layout);
    const auto error = host::makePosixFileManager()->remove(tree.path(c.path));
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      ASSERT_TRUE(error);
      EXPECT_THAT(*error, ::testing::HasSubstr(c.error));
    }
    for (const auto& p : c.gone) EXPECT_FALSE(present(tree.path(p))) << p;
    for (const auto& p : c.kept) EXPECT_TRUE(present(tree.path(p))) << p;
  }
}

TEST(PosixFileManager, RefusesPathsThatAreNotPlainAndAbsolute) {
  auto files = host::makePosixFileManager();
  for (const std::string path : {"", "/", "relative/file", "./file", "/tmp/../tmp", "/tmp/.",
                                 "//tmp/file", "/tmp//file", "/tmp/"}) {
    const auto error = files->remove(path);
    ASSERT_TRUE(error) << path;
    EXPECT_THAT(*error, ::testing::HasSubstr("refused")) << path;
  }
}

// A directory mounted inside a location is on another mount even where it is
// the same file system; removal leaves it and everything else alone. Binding
// needs the right to mount.
TEST(PosixFileManager, NeverCrossesIntoAnotherMount) {
  const FileTree tree({"out/", "out/precious", "a/", "a/d/", "a/d/before", "a/d/mounted/",
                       "a/d/zafter", "a/file/", "a/boundFile"});
  const std::string target = tree.path("a/d/mounted");
  if (::geteuid() != 0 ||
      testing_support::run({"/usr/bin/mount", "--bind", tree.path("out"), target}).exitStatus !=
          0) {
    GTEST_SKIP() << "binding a directory needs the right to mount";
  }
  auto files = host::makePosixFileManager();
  const auto error = files->remove(tree.path("a/d"));
  const auto mountedItself = files->remove(target);
  const bool fileBound = testing_support::run({"/usr/bin/mount", "--bind",
                                               tree.path("out/precious"), tree.path("a/boundFile")})
                             .exitStatus == 0;
  const auto fileError = fileBound ? files->remove(tree.path("a")) : std::nullopt;
  if (fileBound) testing_support::run({"/usr/bin/umount", tree.path("a/boundFile")});
  testing_support::run({"/usr/bin/umount", target});

  ASSERT_TRUE(error);
  EXPECT_EQ(*error, target + ": on another file system; nothing removed");
  ASSERT_TRUE(mountedItself);
  EXPECT_THAT(*mountedItself, ::testing::HasSubstr("on another file system"));
  EXPECT_TRUE(present(tree.path("out/precious")));
  EXPECT_TRUE(present(tree.path("a/d/before"))) << "nothing is removed when a mount is found";
  EXPECT_TRUE(present(tree.path("a/d/zafter")));
  if (fileBound) {
    ASSERT_TRUE(fileError);
    EXPECT_THAT(*fileError, ::testing::HasSubstr("a/boundFile: on another file system"));
    EXPECT_TRUE(present(tree.path("a/file")));
  }
  EXPECT_EQ(files->remove(tree.path("a/d")), std::nullopt) << "once unmounted it goes";
  EXPECT_TRUE(present(tree.path("out/precious")));
}

// The descriptors this process holds now.
int openDescriptors() {
  int count = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  if (!listing) return -1;
  while (const dirent* entry = ::readdir(listing)) count += entry->d_name[0] != '.';
  ::closedir(listing);
  return count - 1;  // the listing's own
}

// Makes `levels` nested directories "d" under `root`, a file in the deepest,
// holding two descriptors at a time.
void makeDeepTree(const std::string& root, int levels) {
  int directory = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(directory, "d", 0700), 0) << i;
    const int inner = ::openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(directory);
    ASSERT_GE(inner, 0) << i;
    directory = inner;
  }
  ::close(::openat(directory, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ::close(directory);
}

// However deep the tree, the removal holds a handful of descriptors: a tree
// 2,000 levels deep (beyond the service manager's default of 1,024 open files)
// goes with only eight more than the process already holds allowed. Deeper
// trees and the time they take: bench/removal_bench.cc.
TEST(PosixFileManager, RemovesDeepTreesWithAFewDescriptors) {
  for (const int levels : {2000}) {
    SCOPED_TRACE(levels);
    const FileTree tree({"keep"});
    makeDeepTree(tree.path(""), levels);
    auto files = host::makePosixFileManager();
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(openDescriptors()) + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto checked = files->checkRemovable(tree.path("d"));
    const auto removed = files->remove(tree.path("d"));
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(checked, std::nullopt);
    EXPECT_EQ(removed, std::nullopt);
    EXPECT_FALSE(present(tree.path("d")));
    EXPECT_TRUE(present(tree.path("keep")));
  }
}

// What would stop a removal is found by the check and by the removal's own
// look before anything goes: an immutable or append-only entry anywhere
// inside, or a holder that cannot be written. Marking needs the right to.
TEST(PosixFileManager, WhatWouldStopTheRemovalIsFoundBeforeAnythingGoes) {
  struct Case {
    const char* marked;  // relative to the tree
    const char* mark;
    const char* removed;  // what the removal is asked for
    const char* reason;
  };
  const Case cases[] = {
      {"a/b/file", "+i", "a", "a/b/file: immutable or append-only"},
      {"a/b/file", "+a", "a", "a/b/file: immutable or append-only"},
      {"a/b", "+i", "a", "a/b: immutable or append-only"},
      {"a/b", "+a", "a", "a/b: immutable or append-only"},
      {"a", "+i", "a/b", "a: immutable or append-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marked) + " " + c.mark);
    const FileTree tree({"a/", "a/before", "a/b/", "a/b/file", "a/zafter"});
    const std::string marked = tree.path(c.marked);
    if (testing_support::run({"/usr/bin/chattr", c.mark, marked}).exitStatus != 0) {
      GTEST_SKIP() << "marking a file needs the right to";
    }
    auto files = host::makePosixFileManager();
    const auto checked = files->checkRemovable(tree.path(c.removed));
    const auto removed = files->remove(tree.path(c.removed));
    testing_support::run({"/usr/bin/chattr", c.mark[1] == 'i' ? "-i" : "-a", marked});
    EXPECT_EQ(checked, tree.path(c.reason));
    EXPECT_EQ(removed, tree.path(c.reason) + "; nothing removed");
    for (const char* kept : {"a/before", "a/b/file", "a/zafter"}) {
      EXPECT_TRUE(present(tree.path(kept))) << kept;
    }
  }
}

// A location on a read-only mount: the check says why and nothing goes.
// Binding needs the right to mount.
TEST(PosixFileManager, AReadOnlyHolderStopsTheRemovalBeforeAnythingGoes) {
  const FileTree tree({"ro/", "ro/a/", "ro/a/file"});
  const std::string mounted = tree.path("ro");
  if (::geteuid() != 0 ||
      testing_support::run({"/usr/bin/mount", "--bind", mounted, mounted}).exitStatus != 0) {
    GTEST_SKIP() << "binding a directory needs the right to mount";
  }
  const bool readOnly =
      testing_support::run({"/usr/bin/mount", "-o", "remount,ro,bind", mounted}).exitStatus == 0;
  auto files = host::makePosixFileManager();
  const auto removed = files->remove(tree.path("ro/a"));
  testing_support::run({"/usr/bin/umount", mounted});
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(removed, mounted + ": Read-only file system; nothing removed");
  EXPECT_TRUE(present(tree.path("ro/a/file")));
}

}  // namespace

}  // namespace sensor_helper
