// The identity of code is the identity of what runs: real processes that
// make their executable link name a signed file without running it, or run a
// signed file whose bytes were replaced without a trace in its identity, are
// not identified as signed. The processes are exe_swapper (tests/exe_swapper.c)
// and copies of it; the registry signs exe_swapper as built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/codesign/peer_identity.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/descriptor.h"
#include "tests/subprocess.h"

extern char** environ;

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;

std::string swapperPath() { return testing_support::buildDir() + "/exe_swapper"; }

// One run of exe_swapper (or a copy): started with pipes for its standard
// input and output; ends when its input closes.
class Swapper {
 public:
  explicit Swapper(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
    if (pid_ > 0) pidfd_.reset(host::openPidfd(pid_));
  }
  ~Swapper() { end(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // Its next line ("ready", "left", "unavailable: ...", "failed: ..."), or
  // what it wrote before it ended or the deadline passed.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (written_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{output_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) < 0) break;
      char buffer[256];
      const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      written_.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = written_.find('\n');
    std::string line = written_.substr(0, end);
    written_.erase(0, end == std::string::npos ? end : end + 1);
    return line;
  }

  // Writes one line to its input.
  bool say(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(input_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Closes its input and reaps it.
  void end() {
    if (pid_ <= 0) return;
    input_.reset();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  host::Descriptor input_, output_, pidfd_;
  std::string written_;
};

std::optional<host::FileIdentity> identityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return host::FileIdentity::of(info);
}

// Copies `from` to `to` (mode 0755), changing the first "usage" in it to
// "Usage": the same size, runs the same, another digest.
bool copyAltered(const std::string& from, const std::string& to) {
  std::string bytes = testing_support::readFile(from);
  const auto at = bytes.find("usage: exe_swapper");
  if (bytes.empty() || at == std::string::npos) return false;
  bytes[at] = 'U';
  const host::Descriptor fd(::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0755));
  return fd.valid() &&
         ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

class CodeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = testing_support::scratchDirectory("identity");
    ASSERT_FALSE(directory.empty());
    registryPath = directory + "/registry.json";
    const host::Descriptor signedFile(::open(swapperPath().c_str(), O_RDONLY | O_CLOEXEC));
    const auto digest = host::sha256OfDescriptor(signedFile.get());
    ASSERT_TRUE(digest);
    signedDigest = *digest;
    host::SigningRegistry registry;
    registry.set(signedDigest, {"org.example.signed", "TEAM123456", false, true});
    ASSERT_TRUE(registry.save(registryPath, nullptr));
  }
  void TearDown() override {
    for (const auto& folder : folders) std::filesystem::remove_all(folder);
    std::filesystem::remove_all(directory);
  }

  std::string directory, registryPath, signedDigest;
  std::vector<std::string> folders;  // more scratch folders to remove
};

// A process in a user namespace of its own sets its executable link to the
// signed file (PR_SET_MM_MAP with exe_fd, which needs only capabilities in
// that namespace), or has a child that shares its memory do it from there:
// /proc/<pid>/exe names the signed file, but the process is not identified.
// A process that runs the signed file together with code of its own (in
// anonymous memory, in a file the user can write, in a page of the signed
// file it wrote) is not identified either. Beside them, the plain cases the
// attacks must not be confused with.
TEST_F(CodeIdentityTest, AProcessIsIdentifiedByWhatItRunsNotByItsExecutableLink) {
  const std::string unsignedCopy = directory + "/unsigned";
  ASSERT_TRUE(copyAltered(swapperPath(), unsignedCopy));
  // Files to map executable: one of the user's own, one others may write.
  const std::string ownLibrary = directory + "/own.so", openLibrary = directory + "/open.so";
  for (const auto& [library, mode] : {std::pair{ownLibrary, 0755}, std::pair{openLibrary, 0775}}) {
    ASSERT_TRUE(std::filesystem::copy_file(unsignedCopy, library));
    ASSERT_EQ(::chmod(library.c_str(), static_cast<mode_t>(mode)), 0);
  }
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool namesSigned;  // the executable link names the signed file
    bool admitted;
  };
  const Case cases[] = {
      {"runs the signed file", {swapperPath(), "wait"}, true, true},
      {"runs an unsigned file", {unsignedCopy, "wait"}, false, false},
      {"set its link to the signed file in a user namespace of its own",
       {unsignedCopy, "self", swapperPath()},
       true,
       false},
      {"a child sharing its memory set its link from a user namespace of its own",
       {unsignedCopy, "shared", swapperPath()},
       true,
       false},
      {"runs the signed file and code it wrote to anonymous memory",
       {swapperPath(), "anonymous"},
       true,
       false},
      {"runs the signed file and wrote a page of it", {swapperPath(), "written"}, true, false},
      {"runs the signed file with a system file mapped executable",
       {swapperPath(), "library", "/bin/sh"},
       true,
       true},
      {"runs the signed file with a file others may write mapped executable",
       {swapperPath(), "library", openLibrary},
       true,
       false},
      // Root's own files are the system's: for root, only the row above is
      // a file it may not run.
      {"runs the signed file with a file of the user's own mapped executable",
       {swapperPath(), "library", ownLibrary},
       true,
       ::geteuid() == 0},
  };
  const auto signedFile = identityOf(swapperPath());
  ASSERT_TRUE(signedFile);
  std::string unplayable;  // rows that need a user namespace, where there is none
  for (const auto& c : cases) {
    host::CodeIdentifier identifier(registryPath);
    Swapper process(c.argv);
    ASSERT_GT(process.pid(), 0) << c.what;
    const std::string line = process.line();
    if (line.starts_with("unavailable")) {
      unplayable += std::string(c.what) + " (" + line + "); ";
      continue;
    }
    ASSERT_EQ(line, "ready") << c.what;
    const auto exe = identityOf("/proc/" + std::to_string(process.pid()) + "/exe");
    ASSERT_TRUE(exe) << c.what;
    EXPECT_EQ(*exe == *signedFile, c.namesSigned)
        << c.what << ": /proc/<pid>/exe names the signed file";
    const auto check = identifier.identify(process.pid(), ::geteuid(), process.pidfd());
    EXPECT_EQ(check.identity.has_value(), c.admitted) << c.what;
    // Once identified, the answer needs no hashing, and is the same.
    const auto again =
        identifier.identifyWithoutHashing(process.pid(), ::geteuid(), process.pidfd());
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(again->identity.has_value(), c.admitted) << c.what;
  }
  if (!unplayable.empty()) {
    GTEST_SKIP() << "unprivileged user namespaces are off here: the executable-link swaps "
                    "cannot be played: "
                 << unplayable;
  }
}

// A signed process that was identified and then enters a user namespace of
// its own no longer holds its identification: from there it could set its
// executable link to anything.
TEST_F(CodeIdentityTest, AnIdentifiedProcessThatLeavesOurUserNamespaceNoLongerHolds) {
  host::CodeIdentifier identifier(registryPath);
  Swapper process({swapperPath(), "leave"});
  ASSERT_EQ(process.line(), "ready");
  const auto check = identifier.identify(process.pid(), ::geteuid(), process.pidfd());
  ASSERT_TRUE(check.identity);
  const host::Descriptor folder(host::openProcFolder(process.pid(), process.pidfd()));
  ASSERT_TRUE(folder.valid());
  EXPECT_TRUE(identifier.stillHolds(folder.get(), check));
  ASSERT_TRUE(process.say("leave"));
  const std::string line = process.line();
  if (line.starts_with("unavailable")) {
    GTEST_SKIP() << "unprivileged user namespaces are off here (" << line << ")";
  }
  ASSERT_EQ(line, "left");
  EXPECT_FALSE(identifier.stillHolds(folder.get(), check));
  EXPECT_FALSE(identifier.identify(process.pid(), ::geteuid(), process.pidfd()).identity);
}

// A signed copy on tmpfs runs and is identified; then its bytes are replaced
// through a shared mapping (each page read before it is written), which on
// tmpfs leaves its size and times as they were. The next process from it is
// hashed again and refused; an unchanged copy is hashed again for every new
// process and still admitted.
TEST_F(CodeIdentityTest, AnExecutableOnTmpfsIsHashedForEveryNewProcess) {
  std::string tmpfs = "/dev/shm/identity-XXXXXX";
  struct statfs info {};
  if (::statfs("/dev/shm", &info) != 0 || info.f_type != TMPFS_MAGIC ||
      ::mkdtemp(tmpfs.data()) == nullptr) {
    GTEST_SKIP() << "no tmpfs at /dev/shm to play the overwrite on";
  }
  folders.push_back(tmpfs);
  const std::string copy = tmpfs + "/program", altered = directory + "/altered";
  ASSERT_TRUE(std::filesystem::copy_file(swapperPath(), copy));
  ::chmod(copy.c_str(), 0755);
  ASSERT_TRUE(copyAltered(swapperPath(), altered));
  host::CodeIdentifier identifier(registryPath);

  // Each row starts one process from the copy and identifies it.
  struct Case {
    const char* what;
    bool overwriteFirst;
    bool admitted;
  };
  const Case cases[] = {
      {"the first process", false, true},
      {"a second process from the unchanged copy", false, true},
      {"a process after the bytes were replaced", true, false},
  };
  std::uint64_t hashings = 0;
  for (const auto& c : cases) {
    if (c.overwriteFirst) {
      const auto before = identityOf(copy);
      const std::string bytes = testing_support::readFile(altered);
      const host::Descriptor fd(::open(copy.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      void* mapped = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
      ASSERT_NE(mapped, MAP_FAILED);
      auto* page = static_cast<volatile char*>(mapped);
      const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      for (std::size_t at = 0; at < bytes.size(); at += pageSize) {
        (void)page[at];  // read first: the write then finds the page present
      }
      std::memcpy(mapped, bytes.data(), bytes.size());
      ::munmap(mapped, bytes.size());
      EXPECT_EQ(identityOf(copy), before) << "tmpfs kept the size and times: nothing dates it";
      EXPECT_EQ(testing_support::readFile(copy), bytes);
    }
    Swapper process({copy, "wait"});
    ASSERT_EQ(process.line(), "ready") << c.what;
    EXPECT_FALSE(identifier.identifyWithoutHashing(process.pid(), ::geteuid(), process.pidfd()))
        << c.what << ": nothing on tmpfs is answered from the cache";
    const auto check = identifier.identify(process.pid(), ::geteuid(), process.pidfd());
    EXPECT_EQ(check.identity.has_value(), c.admitted) << c.what;
    EXPECT_EQ(identifier.digests().hashed(), ++hashings) << c.what << ": hashed again";
    process.end();  // a running executable cannot be written
  }
}

// The signing stand-in refuses to sign what the helper will never hash, and
// calls it unsigned, naming the limit; exactly at the limit it signs.
TEST_F(CodeIdentityTest, TheSigningStandInSignsNothingTheHelperWillNotHash) {
  const std::string limit = std::to_string(host::DigestCache::kMaxHashedBytes >> 20) + " MiB";
  struct Case {
    const char* what;
    std::int64_t size;
    std::vector<std::string> action;
    int status;
    const char* said;
  };
  // In order: the display at the limit shows what the row before it signed.
  const Case cases[] = {
      {"one byte over: signing",
       host::DigestCache::kMaxHashedBytes + 1,
       {"--sign", "--identifier", "org.example.big"},
       1,
       "never be admitted"},
      {"one byte over: display",
       host::DigestCache::kMaxHashedBytes + 1,
       {"--display"},
       1,
       "never be admitted"},
      {"at the limit: signing",
       host::DigestCache::kMaxHashedBytes,
       {"--sign", "--identifier", "org.example.big"},
       0,
       ""},
      {"at the limit: display", host::DigestCache::kMaxHashedBytes, {"--display"}, 0, ""},
  };
  const std::string file = directory + "/big";
  for (const auto& c : cases) {
    {
      // Sparse: no room taken.
      const host::Descriptor fd(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
      ASSERT_EQ(::ftruncate(fd.get(), c.size), 0) << c.what;
    }
    std::vector<std::string> argv{testing_support::buildDir() + "/codesign"};
    argv.insert(argv.end(), c.action.begin(), c.action.end());
    argv.insert(argv.end(), {"--registry", registryPath, file});
    const auto outcome = testing_support::run(argv, {}, 120s);
    EXPECT_EQ(outcome.exitStatus, c.status) << c.what << ": " << outcome.err;
    if (c.status != 0) {
      EXPECT_NE(outcome.err.find(limit), std::string::npos) << c.what << ": " << outcome.err;
      EXPECT_NE(outcome.err.find(c.said), std::string::npos) << c.what << ": " << outcome.err;
    }
  }
  EXPECT_TRUE(std::filesystem::remove(file));
}

}  // namespace

}  // namespace sensor_helper
