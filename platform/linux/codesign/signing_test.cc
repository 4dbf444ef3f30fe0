// SHA-256, the digest cache, the signing registry and the stand-in's trust rules.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/linux/codesign/code_identity_cache.h"
#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/codesign/file_system_trust.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/descriptor.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using ::testing::HasSubstr;

std::string digestOf(std::string_view text) { return host::sha256Hex(text); }

// A scratch folder of the test's own, removed with all it holds when the test
// ends, however it ends.
struct ScratchFolder {
  explicit ScratchFolder(const std::string& prefix)
      : path(testing_support::scratchDirectory(prefix)) {}
  ~ScratchFolder() {
    // The guard keeps remove_all away from an empty path, should no folder have been made.
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  // A copy would remove the folder a second time, possibly while the other owner still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string path;
};

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a caller opens it again.
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

TEST(SHA256, KnownVectors) {
  EXPECT_EQ(digestOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes are one too many for a single block: with the padding byte and the 8-byte
  // length they need 65 of 64, so the padding runs into a second block.
  EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const ScratchFolder scratch("digest");
  const std::string& directory = scratch.path;
  // A million bytes are exactly 15625 blocks of 64, so the padding ends up in a block of its own.
  // The vector also goes through the descriptor path instead of the in-memory one.
  writeFile(directory + "/million", std::string(1000000, 'a'));
  const host::Descriptor fd(::open((directory + "/million").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(host::sha256OfDescriptor(fd.get()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(SHA256, StopsPastTheBound) {
  const ScratchFolder scratch("digest");
  const std::string& directory = scratch.path;
  writeFile(directory + "/file", "abcd");
  // The file holds four bytes, so the rows put the bound just below, exactly at and well above its
  // size: the bound itself is still allowed.
  for (const auto& [bound, expected] :
       std::vector<std::pair<std::uint64_t, bool>>{{3, false}, {4, true}, {100, true}}) {
    const host::Descriptor fd(::open((directory + "/file").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(host::sha256OfDescriptor(fd.get(), bound).has_value(), expected) << bound;
  }
  EXPECT_FALSE(host::sha256OfDescriptor(-1)) << "a read error is no digest";
}

// The digest of a file at `path` through the cache; how many files it hashed.
std::optional<std::string> cachedDigest(host::DigestCache& cache, const std::string& path) {
  const host::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // A file that cannot be opened gives nothing, just like a digest the cache refuses; the cache's
  // counters tell the two apart.
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return std::nullopt;
  return cache.digestOf(fd.get(), host::FileIdentity::of(info));
}

TEST(DigestCache, HashesAFileOnceAndAgainWhenItChanges) {
  const ScratchFolder scratch("cache");
  const std::string& directory = scratch.path;
  const std::string path = directory + "/program";
  writeFile(path, "first");
  // The cache reads this variable through the lambda, so time stands still until the test moves it
  // and no check depends on the speed of the machine.
  std::chrono::steady_clock::time_point now{};
  host::DigestCache cache(host::DigestCache::kMaxHashedBytes, [&] { return now; });
  EXPECT_EQ(cachedDigest(cache, path), digestOf("first"));
  EXPECT_EQ(cachedDigest(cache, path), digestOf("first"));
  EXPECT_EQ(cache.hashed(), 1u) << "the second look is a cache hit";
  writeFile(path, "other");  // same size, new modification time
  // "first" and "other" are both five bytes long, and two quick writes could carry the same time
  // stamp. Setting the modification time to 12345 s makes the identity differ for certain;
  // UTIME_OMIT leaves the access time alone.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  // Without this step the changed file would still be in its rest and get no digest.
  now += host::DigestCache::kMinRest;
  EXPECT_EQ(cachedDigest(cache, path), digestOf("other"));
  EXPECT_EQ(cache.hashed(), 2u);
  // A new file in its place (another inode) is hashed too, rest or not.
  writeFile(directory + "/next", "third");
  ::rename((directory + "/next").c_str(), path.c_str());
  EXPECT_EQ(cachedDigest(cache, path), digestOf("third"));
  EXPECT_EQ(cache.hashed(), 3u);
  // No look was put off: the changed file had waited out kMinRest, and its replacement was a new
  // inode with no hashing behind it.
  EXPECT_EQ(cache.rested(), 0u);
}

// A file whose identity keeps changing is hashed again only after a rest of
// kRestFactor times its last hashing (at least kMinRest); until then it is
// no digest, at no cost. Other files do not wait for its rest.
TEST(DigestCache, AFileWhoseIdentityKeepsChangingRestsBetweenHashings) {
  using namespace std::chrono_literals;
  const ScratchFolder scratch("cache");
  const std::string& directory = scratch.path;
  const std::string path = directory + "/program", other = directory + "/other";
  writeFile(path, "content");
  writeFile(other, "other");
  std::chrono::steady_clock::time_point now{};
  auto step = std::chrono::steady_clock::duration::zero();
  // Each reading of the clock moves it by `step`.
  host::DigestCache cache(host::DigestCache::kMaxHashedBytes, [&] { return now += step; });
  std::int64_t touches = 0;
  const auto touch = [&] {
    // Each call sets another modification second, 1, 2, 3 and so on, so the identity is new at
    // every look although the content stays the same.
    struct timespec times[2] = {{0, UTIME_OMIT}, {++touches, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // This first hashing starts the rest that the first row of the table runs into.
  ASSERT_TRUE(cachedDigest(cache, path));
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration advance;  // before the look
    bool hashed;
  };
  // The clock stands still: every hashing takes no time, the rest is kMinRest.
  const Case minimum[] = {
      {"changed at once", 0s, false},
      {"changed again within the rest", host::DigestCache::kMinRest - 1ns, false},
      {"the rest is over", 1ns, true},
      {"changed at once after that hashing", 0s, false},
  };
  for (const auto& c : minimum) {
    touch();
    // The advances add up. After 0 and kMinRest - 1ns, the third row's 1ns lands exactly on
    // kMinRest, so a rest is over at its limit and not one tick later.
    now += c.advance;
    const auto before = cache.hashed();
    EXPECT_EQ(cachedDigest(cache, path).has_value(), c.hashed) << c.what;
    EXPECT_EQ(cache.hashed() - before, c.hashed ? 1u : 0u) << c.what;
  }
  // The clock has not moved since the last refusal, so a rest that applied to the whole cache
  // would show here.
  EXPECT_EQ(cachedDigest(cache, other), digestOf("other")) << "another file does not rest";
  // Rows one, two and four of the table; neither the hashed row nor the other file counts as
  // rested.
  EXPECT_EQ(cache.rested(), 3u);

  // A hashing that took 1 s (the clock moves 1 s at each reading, and a
  // hashing reads it when it begins and when it ends): the next one rests 3 s.
  now += 1h;
  // Touched while step is still zero, so that the clock begins to run by itself only with the look
  // that is measured.
  touch();
  step = 1s;
  ASSERT_TRUE(cachedDigest(cache, path));
  // With the clock moving at each reading, now holds the last reading made during the hashing,
  // which is where the rest begins.
  const auto ended = now;
  touch();
  // now + step is what the next look will read. With a rest of 3 s, the readings 1 s and 2 s after
  // the end are refused, and the loop stops before the one at 3 s.
  for (int look = 1; now + step < ended + host::DigestCache::kRestFactor * 1s; ++look) {
    EXPECT_FALSE(cachedDigest(cache, path)) << "look " << look << " within the rest";
  }
  EXPECT_TRUE(cachedDigest(cache, path)) << "the first look after the rest";
}

// Callers that need one file identity hashed while a hashing of it is under
// way wait for it and share its digest: one hashing. A caller that saw its
// process only after that hashing began (kSinceMark) does not use it and
// hashes again; such digests are never cached.
TEST(DigestCache, CallersOfOneFileShareOneHashing) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    // reuse is the policy under test. markAfterTheHashingBegan chooses which mark the waiting
    // callers pass, and shared is whether they should receive the first hashing's digest.
    host::DigestCache::Reuse reuse;
    bool markAfterTheHashingBegan;
    bool shared;
  };
  const Case cases[] = {
      {"cached", host::DigestCache::Reuse::kCached, true, true},
      {"seen before the hashing began", host::DigestCache::Reuse::kSinceMark, false, true},
      {"seen after the hashing began", host::DigestCache::Reuse::kSinceMark, true, false},
  };
  constexpr int kWaiting = 4;
  for (const auto& c : cases) {
    // A pipe makes a file whose reading lasts until the test closes it.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    host::Descriptor reading(ends[0]), writing(ends[1]);
    // The three bytes are written beforehand, so the hashing can read them and then blocks for
    // more as long as the writing end is open.
    ASSERT_EQ(::write(writing.get(), "abc", 3), 3);
    struct stat info {};
    ASSERT_EQ(::fstat(reading.get(), &info), 0);
    const auto identity = host::FileIdentity::of(info);
    host::DigestCache cache;
    // Taken before the thread exists, so it surely lies before the start of the hashing.
    const std::uint64_t before = cache.mark();
    std::optional<std::string> first;
    std::thread hashing(
        [&] { first = cache.digestOf(reading.get(), identity, c.reuse, cache.mark()); });
    const auto waitFor = [](const auto& done) {
      // The deadline turns a condition that never comes true into a failed check instead of an
      // endless loop.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return done();
    };
    // The mark moves when a hashing begins. Waiting for that makes sure the other callers arrive
    // in the middle of it.
    ASSERT_TRUE(waitFor([&] { return cache.mark() != before; })) << c.what;
    // On a new cache the mark goes from 0 to 1 as the hashing begins. A caller holding 0 came
    // before it and may share its digest; one holding 1 came after and may not.
    const std::uint64_t since = c.markAfterTheHashingBegan ? cache.mark() : before;
    std::vector<std::optional<std::string>> digests(kWaiting);
    std::vector<std::thread> waiting;
    waiting.reserve(digests.size());
    for (auto& digest : digests) {
      waiting.emplace_back(
          [&] { digest = cache.digestOf(reading.get(), identity, c.reuse, since); });
    }
    // All four must be waiting before the pipe is closed. A caller arriving later might find a
    // finished digest and show nothing about sharing.
    EXPECT_TRUE(waitFor([&] { return cache.waited() == kWaiting; })) << c.what;
    writing.reset();  // the hashing reads to the end
    hashing.join();
    for (auto& thread : waiting) thread.join();
    EXPECT_EQ(first, digestOf("abc")) << c.what;
    for (const auto& digest : digests) {
      // Hashing again reads the pipe at its end: the digest of nothing.
      EXPECT_EQ(digest, c.shared ? digestOf("abc") : digestOf("")) << c.what;
    }
    // Unshared, the waiting callers hash again: together once, or one after
    // another when a hashing ends before the others look.
    if (c.shared) {
      EXPECT_EQ(cache.hashed(), 1u) << c.what;
    } else {
      EXPECT_GE(cache.hashed(), 2u) << c.what;
    }
    // A digest made under kSinceMark serves the callers that waited for it but leaves nothing
    // behind for later lookups.
    EXPECT_EQ(cache.cached(identity).has_value(), c.reuse == host::DigestCache::Reuse::kCached)
        << c.what;
  }
}

// While one identity of a file is hashed, another identity of the same file
// (device and inode) is not hashed beside it: it rests, at once.
TEST(DigestCache, AnotherIdentityOfAFileUnderHashingRests) {
  using namespace std::chrono_literals;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  host::Descriptor reading(ends[0]), writing(ends[1]);
  struct stat info {};
  ASSERT_EQ(::fstat(reading.get(), &info), 0);
  const auto identity = host::FileIdentity::of(info);
  host::DigestCache cache;
  std::thread hashing([&] { EXPECT_TRUE(cache.digestOf(reading.get(), identity)); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // A new cache starts at mark 0, so any other value shows that the thread's hashing has begun.
  // From then on it blocks on the open pipe.
  while (cache.mark() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(cache.mark(), 1u) << "the hashing began";
  auto touched = identity;
  // Changing only the modification second keeps device and inode, so the cache sees the same file
  // under another identity without the pipe being touched.
  ++touched.modifiedSeconds;
  // This must return while the pipe is still open. A cache that waited here would hang the test,
  // because the writing end is closed only afterwards.
  EXPECT_FALSE(cache.digestOf(reading.get(), touched)) << "another identity under hashing";
  EXPECT_EQ(cache.rested(), 1u);
  writing.reset();
  hashing.join();
  // One hashing in total: the other identity was turned away, not hashed after the first was done.
  EXPECT_EQ(cache.hashed(), 1u);
}

TEST(DigestCache, AFileBiggerThanTheBoundIsNeverHashed) {
  const ScratchFolder scratch("cache");
  const std::string& directory = scratch.path;
  const std::string path = directory + "/huge";
  // Sparse: 64 GiB that take no room.
  const host::Descriptor fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0700));
  // The 64-bit operand is needed: 64 << 30 is 2 to the power of 36, which does not fit a 32-bit
  // int.
  ASSERT_EQ(::ftruncate(fd.get(), std::int64_t{64} << 30), 0);
  host::DigestCache cache;
  EXPECT_FALSE(cachedDigest(cache, path));
  // Zero shows that the file was refused without counting as a hashing.
  EXPECT_EQ(cache.hashed(), 0u);
  // With a bound of 4, five bytes are refused and four are hashed, so the cache treats its bound
  // as inclusive, as sha256OfDescriptor does.
  host::DigestCache small(4);
  writeFile(directory + "/five", "12345");
  EXPECT_FALSE(cachedDigest(small, directory + "/five"));
  writeFile(directory + "/four", "1234");
  EXPECT_EQ(cachedDigest(small, directory + "/four"), digestOf("1234"));
}

TEST(FileSystemTrust, OnlyFileSystemsThatDateEveryWriteKeepDigests) {
  using host::FileSystemTrust;
  const std::pair<std::int64_t, FileSystemTrust> cases[] = {
      {EXT4_SUPER_MAGIC, FileSystemTrust::kIdentityCoversContent},
      {XFS_SUPER_MAGIC, FileSystemTrust::kIdentityCoversContent},
      {BTRFS_SUPER_MAGIC, FileSystemTrust::kIdentityCoversContent},
      {TMPFS_MAGIC, FileSystemTrust::kHashEachProcess},
      {RAMFS_MAGIC, FileSystemTrust::kHashEachProcess},
      {OVERLAYFS_SUPER_MAGIC, FileSystemTrust::kHashEachProcess},
      {NFS_SUPER_MAGIC, FileSystemTrust::kHashEachProcess},
      {0x12345678, FileSystemTrust::kHashEachProcess},
      {FUSE_SUPER_MAGIC, FileSystemTrust::kNever},
  };
  for (const auto& [type, trust] : cases) {
    EXPECT_EQ(host::fileSystemTrust(type), trust) << std::hex << type;
  }
  EXPECT_EQ(host::fileSystemTrustOf(-1), FileSystemTrust::kNever) << "unknown: never";
  const host::Descriptor self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct statfs info {};
  ASSERT_EQ(::fstatfs(self.get(), &info), 0);
  // The file system under the test program differs between machines, so the expected value is
  // derived from the type that fstatfs reports.
  EXPECT_EQ(host::fileSystemTrustOf(self.get()), host::fileSystemTrust(info.f_type));
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = testing_support::scratchDirectory("registry");
    // "nested" is not created here, so a test that saves also exercises the creation of the
    // directory.
    path = directory + "/nested/registry.json";
  }
  void TearDown() override {
    ::chmod((directory + "/nested").c_str(), 0700);
    // Runs after the directory's mode has been reset, since an ordinary user can empty a directory
    // only with write and search permission on it.
    std::filesystem::remove_all(directory);
  }
  std::string directory, path;
};

TEST_F(RegistryTest, SavesAndLoadsEntries) {
  // The directory is missing as well, and that too must count as an empty registry and not as a
  // directory that fails its check.
  EXPECT_TRUE(host::SigningRegistry::load(path, nullptr)) << "a missing file is an empty registry";
  host::SigningRegistry registry;
  const std::string digest(64, 'a');
  // The fields are filled by position: identifier, team, appStore, anchorApple. The last two are
  // both bool, so the compiler would not notice if they were swapped.
  registry.set(digest, {"org.example.app", "TEAM123456", true, true});
  std::string error;
  ASSERT_TRUE(registry.save(path, &error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto loaded = host::SigningRegistry::load(path, &error);
  ASSERT_TRUE(loaded) << error;
  auto entry = loaded->find(digest);
  ASSERT_TRUE(entry);
  const auto identity = entry->identity();
  EXPECT_EQ(identity.identifier, "org.example.app");
  EXPECT_EQ(identity.leafOU, "TEAM123456");
  EXPECT_TRUE(identity.anchorApple);
  EXPECT_EQ(identity.leafFields.count(platform::kAppStoreMarkerOID), 1u);
  EXPECT_FALSE(loaded->find(std::string(64, 'b')));
}

TEST_F(RegistryTest, RefusesFilesOthersCouldHaveWritten) {
  host::SigningRegistry registry;
  // An empty but valid registry, so the refusals below can come only from modes and ownership.
  ASSERT_TRUE(registry.save(path, nullptr));
  std::string error;
  ::chmod(path.c_str(), 0622);
  EXPECT_FALSE(host::SigningRegistry::load(path, &error));
  EXPECT_THAT(error, HasSubstr("writable by others"));
  ::chmod(path.c_str(), 0600);
  ::chmod((directory + "/nested").c_str(), 0777);
  // The file is back at 0600 by now, which leaves the directory's 0777 as the only reason to
  // refuse.
  EXPECT_FALSE(host::SigningRegistry::load(path, &error));
  EXPECT_THAT(error, HasSubstr("directory"));
  ::chmod((directory + "/nested").c_str(), 0700);
  // The mode checks above have already run, so skipping here drops only the ownership part.
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file away needs root";
  // Past the skip the test runs as root, so 65534 is neither the reader nor root. The file's mode
  // stays 0600, which leaves the owner as the only fault.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(host::SigningRegistry::load(path, &error));
  EXPECT_THAT(error, HasSubstr("another user"));
}

TEST_F(RegistryTest, RefusesMalformedFiles) {
  // Saving creates the directory and the file with modes that load accepts. The truncating writes
  // below keep that file and its mode, so each refusal is due to the text.
  host::SigningRegistry().save(path, nullptr);
  // The rows get a little further through load each time: no JSON, no object, no array, a bad
  // entry, a bad digest, a missing identifier, then members of the wrong type. The last one
  // repeats a member at the top level.
  const char* bad[] = {
      "nope",
      "[]",
      "{}",
      R"({"entries":{}})",
      R"({"entries":[1]})",
      R"({"entries":[{"sha256":"xyz","identifier":"a"}]})",
      R"({"entries":[{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})",
      R"({"entries":[{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","identifier":"a","appStore":1}]})",
      R"({"entries":[{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","identifier":"a","team":5}]})",
      R"({"entries":[],"entries":[]})",
  };
  for (const char* text : bad) {
    std::ofstream(path, std::ios::trunc) << text;
    std::string error;
    EXPECT_FALSE(host::SigningRegistry::load(path, &error)) << text;
    // The reason has to name the file whichever step refused it.
    EXPECT_THAT(error, HasSubstr(path)) << text;
  }
}

TEST_F(RegistryTest, AnEntryWithoutTheAnchorFlagDoesNotChainToThePlatformRoot) {
  host::SigningRegistry().save(path, nullptr);
  const std::string digest(64, 'c');
  std::ofstream(path, std::ios::trunc)
      << R"({"entries":[{"sha256":")" << digest << R"(","identifier":"org.example.app"}]})";
  std::string error;
  auto loaded = host::SigningRegistry::load(path, &error);
  ASSERT_TRUE(loaded) << error;
  ASSERT_TRUE(loaded->find(digest));
  // SigningEntry itself defaults this flag to true, so the check fails if load leaves the field
  // alone when the member is absent.
  EXPECT_FALSE(loaded->find(digest)->anchorApple);
  EXPECT_FALSE(loaded->find(digest)->identity().anchorApple);
}

TEST_F(RegistryTest, RepeatedDigestsOrKeysMakeTheWholeFileUnreadableAndAreNamed) {
  host::SigningRegistry().save(path, nullptr);
  const std::string a(64, 'a'), b(64, 'b');
  // The extra text goes in just before the closing brace, so it must bring its own leading comma.
  auto entry = [](const std::string& digest, const std::string& more = "") {
    return R"({"sha256":")" + digest + R"(","identifier":"org.example.app","anchorApple":true)" +
           more + "}";
  };
  struct Case {
    const char* what;
    std::string text;
    std::string named;
  };
  // A valid entry comes first in the first two cases, so the faulty one is not at index 0 and a
  // message with a fixed index would be caught. In the last case the digest itself is repeated, so
  // only the member's name is expected.
  const Case cases[] = {
      {"a digest listed twice",
       R"({"entries":[)" + entry(b) + "," + entry(a) + "," + entry(a) + "]}", "sha256 " + a},
      {"a key repeated in an entry",
       R"({"entries":[)" + entry(b) + "," + entry(a, R"(,"anchorApple":false)") + "]}",
       "entries[1] (sha256 " + a + R"(): "anchorApple" appears twice)"},
      {"a repeated digest key", R"({"entries":[)" + entry(b, R"(,"sha256":")" + a + R"(")") + "]}",
       R"("sha256" appears twice)"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    std::string error;
    EXPECT_FALSE(host::SigningRegistry::load(path, &error)) << c.what;
    EXPECT_THAT(error, HasSubstr(c.named)) << c.what;
  }
}

TEST_F(RegistryTest, TheCacheLoadsAgainOnlyWhenTheFileChanges) {
  host::SigningRegistry registry;
  const std::string a(64, 'a'), b(64, 'b');
  registry.set(a, {"org.example.app", std::nullopt, false, true});
  ASSERT_TRUE(registry.save(path, nullptr));
  host::RegistryCache cache(path);
  auto first = cache.current();
  ASSERT_TRUE(first->registry);
  EXPECT_TRUE(first->registry->find(a));
  // Equality here means the very same load, not merely equal contents: an unchanged file must not
  // be parsed again.
  EXPECT_EQ(cache.current(), first) << "the same file: the same load";
  EXPECT_TRUE(cache.stillCurrent(first));
  registry.set(b, {"org.example.app", std::nullopt, false, true});
  ASSERT_TRUE(registry.save(path, nullptr));  // replaced: a new inode
  EXPECT_FALSE(cache.stillCurrent(first));
  auto second = cache.current();
  ASSERT_TRUE(second->registry);
  EXPECT_TRUE(second->registry->find(b));
  // Written in place, so unlike after the save above the inode stays the same and the change has
  // to be noticed by other means.
  std::ofstream(path, std::ios::trunc) << "not json";
  auto broken = cache.current();
  // The load itself is still returned; only the registry inside it is absent. A missing file
  // differs from this, as it yields a registry without entries.
  EXPECT_FALSE(broken->registry) << "a file that does not load signs nobody";
  ::unlink(path.c_str());
  auto missing = cache.current();
  ASSERT_TRUE(missing->registry) << "a missing file is an empty registry";
  EXPECT_FALSE(missing->registry->find(a));
}

// A stat that found the registry unchanged stands for the confirmations of
// the next span, on the cache's clock, and no longer; loading never relies on
// it.
TEST_F(RegistryTest, AConfirmationStandsForItsSpanAndNoLonger) {
  using namespace std::chrono_literals;
  host::SigningRegistry registry;
  const std::string a(64, 'a'), b(64, 'b');
  registry.set(a, {"org.example.app", std::nullopt, false, true});
  ASSERT_TRUE(registry.save(path, nullptr));
  std::chrono::steady_clock::time_point now{};  // the clock's epoch: no special case
  // A span of 1 ms on a clock that the test moves by hand.
  host::RegistryCache cache(path, 1ms, [&] { return now; });
  auto first = cache.current();
  ASSERT_TRUE(first->registry);
  registry.set(b, {"org.example.app", std::nullopt, false, true});
  // The file is replaced while the clock stands still, so the cache can notice only by looking at
  // the file.
  ASSERT_TRUE(registry.save(path, nullptr));
  EXPECT_TRUE(cache.stillCurrent(first)) << "confirmed when it was loaded, no stat since";
  now += 1ms - 1ns;
  EXPECT_TRUE(cache.stillCurrent(first)) << "still within the span";
  // Now exactly 1 ms has passed since the load, and the confirmation no longer holds: the span
  // excludes its own end.
  now += 1ns;
  EXPECT_FALSE(cache.stillCurrent(first)) << "the span is over: the change is seen";
  // Asked again at the same instant, so a failed look that had started a new span would wrongly
  // answer true.
  EXPECT_FALSE(cache.stillCurrent(first)) << "a failed confirmation confirms nothing";
  auto second = cache.current();
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->registry->find(b));
  ::unlink(path.c_str());
  // The clock has not moved since the second load, so a cache that trusted its span here would
  // return that load again.
  EXPECT_NE(cache.current(), second) << "loading looks at the file whatever the clock says";
  host::RegistryCache uncached(path);
  auto missing = uncached.current();
  // The file appears where there was none, and the empty registry loaded before must no longer
  // count as current.
  ASSERT_TRUE(registry.save(path, nullptr));
  EXPECT_FALSE(uncached.stillCurrent(missing)) << "without a span every confirmation stats";
}

}  // namespace

}  // namespace sensor_helper
