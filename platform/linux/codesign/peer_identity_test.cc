// CodeIdentifier on real processes: children of this test, which run this
// test's own executable, signed or not in a registry of the test's own.
#include "platform/linux/codesign/peer_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/descriptor.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

// A child of this test that waits until it is told to end (or its parent
// ends), pinned by a pidfd.
class WaitingChild {
 public:
  WaitingChild() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe[1]);
      char byte;
      while (::read(pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(pipe[0]);
    release_.reset(pipe[1]);
    pidfd_.reset(host::openPidfd(pid_));
  }
  ~WaitingChild() { end(); }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // Ends the child and reaps it; its pidfd stays open.
  void end() {
    if (pid_ <= 0) return;
    release_.reset();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -pid_;
  }

 private:
  pid_t pid_ = -1;
  host::Descriptor release_, pidfd_;
};

std::string ownDigest() {
  const host::Descriptor self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  return host::sha256OfDescriptor(self.get()).value_or("");
}

class IdentifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = testing_support::scratchDirectory("identify");
    ASSERT_FALSE(directory.empty());
    registryPath = directory + "/registry.json";
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  // A registry that signs this test's executable (or nobody).
  void sign(bool self) {
    host::SigningRegistry registry;
    if (self) registry.set(ownDigest(), {"org.example.test", "TEAM123456", false, true});
    ASSERT_TRUE(registry.save(registryPath, nullptr));
  }

  std::string directory, registryPath;
};

// identifyWithoutHashing answers in full whenever no hashing is needed, and
// otherwise names the file to hash without hashing it.
TEST_F(IdentifierTest, IdentifyingWithoutHashingAnswersOnlyWhatNeedsNoHashing) {
  sign(true);
  host::CodeIdentifier identifier(registryPath);
  WaitingChild child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_GE(child.pidfd(), 0);
  struct stat self {};
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);

  host::FileIdentity toHash;
  EXPECT_FALSE(identifier.identifyWithoutHashing(child.pid(), ::geteuid(), child.pidfd(), &toHash))
      << "nothing cached yet: it must be hashed";
  EXPECT_EQ(toHash, host::FileIdentity::of(self)) << "the file to hash is the child's executable";
  EXPECT_FALSE(identifier.identifyWithoutHashing(child.pid(), ::geteuid(), child.pidfd()))
      << "no place for the file is fine";
  EXPECT_EQ(identifier.digests().hashed(), 0u);

  const auto full = identifier.identify(child.pid(), ::geteuid(), child.pidfd());
  ASSERT_TRUE(full.identity);
  EXPECT_EQ(identifier.digests().hashed(), 1u);

  const auto cached = identifier.identifyWithoutHashing(child.pid(), ::geteuid(), child.pidfd());
  ASSERT_TRUE(cached) << "cached now: a full answer";
  ASSERT_TRUE(cached->identity);
  EXPECT_EQ(cached->identity->identifier, "org.example.test");
  EXPECT_EQ(cached->executable, full.executable);
  EXPECT_EQ(identifier.digests().hashed(), 1u) << "the answer hashed nothing";

  // Answers that fail before any file is read are full answers.
  struct Case {
    const char* what;
    pid_t pid;
    uid_t uid;
    int pidfd;
  };
  const Case failing[] = {
      {"another user", child.pid(), ::geteuid() + 1, child.pidfd()},
      {"no pid", 0, ::geteuid(), child.pidfd()},
      {"no pidfd", child.pid(), ::geteuid(), -1},
  };
  for (const auto& c : failing) {
    host::FileIdentity untouched;
    const auto answer = identifier.identifyWithoutHashing(c.pid, c.uid, c.pidfd, &untouched);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_FALSE(answer->identity) << c.what;
    EXPECT_EQ(untouched, host::FileIdentity{}) << c.what;
  }
  const pid_t pid = child.pid();
  child.end();
  const auto ended = identifier.identifyWithoutHashing(pid, ::geteuid(), child.pidfd());
  ASSERT_TRUE(ended) << "an ended process is a full answer";
  EXPECT_FALSE(ended->identity);
  EXPECT_EQ(identifier.digests().hashed(), 1u);
}

// A cached digest that is not in the registry is a full answer too: unsigned.
TEST_F(IdentifierTest, ACachedUnsignedExecutableIsAFullRefusal) {
  sign(false);
  host::CodeIdentifier identifier(registryPath);
  WaitingChild child;
  ASSERT_GE(child.pidfd(), 0);
  EXPECT_FALSE(identifier.identify(child.pid(), ::geteuid(), child.pidfd()).identity);
  const auto answer = identifier.identifyWithoutHashing(child.pid(), ::geteuid(), child.pidfd());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->identity);
  ASSERT_TRUE(answer->executable);
  EXPECT_EQ(identifier.digests().hashed(), 1u);
}

// A caller that holds the process's /proc folder hands it on: the answers
// are those of a folder the identifier opens itself, the folder of a process
// that has ended (its pid free for another) admits nothing, and the folder
// stays the caller's, open.
TEST_F(IdentifierTest, AProcFolderHandedOnAnswersAsOneOpenedByTheIdentifier) {
  sign(true);
  host::CodeIdentifier identifier(registryPath);
  WaitingChild child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_GE(child.pidfd(), 0);
  const pid_t pid = child.pid();
  const host::Descriptor folder(host::openProcFolder(pid, child.pidfd()));
  ASSERT_TRUE(folder.valid());
  const auto stillOpen = [&] { return ::fcntl(folder.get(), F_GETFD) >= 0; };

  const auto opened = identifier.identify(pid, ::geteuid(), child.pidfd());
  ASSERT_TRUE(opened.identity) << "signed, with a folder of the identifier's own";
  struct Case {
    const char* what;
    int folder;
  };
  const Case running[] = {{"the caller's folder", folder.get()}, {"no folder: opened", -1}};
  for (const auto& c : running) {
    const auto full = identifier.identify(pid, ::geteuid(), child.pidfd(), c.folder);
    ASSERT_TRUE(full.identity) << c.what;
    EXPECT_EQ(full.identity->identifier, opened.identity->identifier) << c.what;
    EXPECT_EQ(full.executable, opened.executable) << c.what;
    const auto cached =
        identifier.identifyWithoutHashing(pid, ::geteuid(), child.pidfd(), nullptr, c.folder);
    ASSERT_TRUE(cached && cached->identity) << c.what << ": cached, a full answer";
    EXPECT_EQ(cached->executable, opened.executable) << c.what;
    EXPECT_TRUE(stillOpen()) << c.what;
  }
  // Failures before any file is read do not depend on the folder.
  EXPECT_FALSE(identifier.identify(pid, ::geteuid() + 1, child.pidfd(), folder.get()).identity)
      << "another user";
  EXPECT_FALSE(identifier.identify(pid, ::geteuid(), -1, folder.get()).identity) << "no pidfd";

  child.end();
  const auto ended = identifier.identify(pid, ::geteuid(), child.pidfd(), folder.get());
  EXPECT_FALSE(ended.identity) << "the folder of a process that has ended";
  EXPECT_FALSE(ended.executable) << "nothing of it is read";
  const auto endedAtOnce =
      identifier.identifyWithoutHashing(pid, ::geteuid(), child.pidfd(), nullptr, folder.get());
  ASSERT_TRUE(endedAtOnce) << "an ended process is a full answer";
  EXPECT_FALSE(endedAtOnce->identity);
  EXPECT_TRUE(stillOpen()) << "still the caller's after the failures";
  EXPECT_EQ(identifier.digests().hashed(), 1u) << "one hashing served every answer";
}

}  // namespace

}  // namespace sensor_helper
