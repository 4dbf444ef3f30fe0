// What identifying a sender costs, and what a file built to be hashed over
// and over costs the checker:
//
// 1. identifyWithoutHashing() and identify() of a process whose executable
//    (this program) is cached: microseconds per call, and of that the check
//    of its executable mappings (runsOnlyTrustedCode) alone;
// 2. eight threads that need one uncached file of SIZE MiB at once: how many
//    hashings and how long until all have the digest;
// 3. a file of SIZE MiB whose modification time is touched every millisecond
//    while four threads ask for its digest for three seconds: how many
//    hashings, how many were refused for a rest, and the share of one
//    thread's time they took (hashings x the time of the one in 2).
//
// Usage: identity_bench [SIZE] (default 64)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/codesign/mapped_code.h"
#include "platform/linux/codesign/peer_identity.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/descriptor.h"

namespace sensor_helper {

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

std::optional<std::string> digestThroughCache(host::DigestCache& cache, const std::string& path) {
  const host::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return std::nullopt;
  return cache.digestOf(fd.get(), host::FileIdentity::of(info));
}

void cachedIdentification(const std::string& folder) {
  const std::string registryPath = folder + "/registry.json";
  const host::Descriptor self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  host::SigningRegistry registry;
  registry.set(host::sha256OfDescriptor(self.get()).value_or(""),
               {"org.example.bench", "TEAM123456", false, true});
  if (!registry.save(registryPath, nullptr)) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    char byte;
    ::close(ends[1]);
    while (::read(ends[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ends[0]);
  const host::Descriptor pidfd(host::openPidfd(child));
  host::CodeIdentifier identifier(registryPath);
  const bool signedChild =
      identifier.identify(child, ::geteuid(), pidfd.get()).identity.has_value();
  constexpr int kCalls = 20000;
  auto began = Clock::now();
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    answered += identifier.identifyWithoutHashing(child, ::geteuid(), pidfd.get()) ? 1 : 0;
  }
  const double withoutHashing = microseconds(Clock::now() - began) / kCalls;
  began = Clock::now();
  for (int i = 0; i < kCalls; ++i) identifier.identify(child, ::geteuid(), pidfd.get());
  const double full = microseconds(Clock::now() - began) / kCalls;
  const host::Descriptor procFolder(host::openProcFolder(child, pidfd.get()));
  const host::Descriptor exe(::openat(procFolder.get(), "exe", O_RDONLY | O_CLOEXEC));
  int passed = 0;
  began = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    passed += host::runsOnlyTrustedCode(procFolder.get(), exe.get(), ::geteuid()) ? 1 : 0;
  }
  const double mappings = microseconds(Clock::now() - began) / kCalls;
  ::close(ends[1]);
  ::waitpid(child, nullptr, 0);
  std::printf(
      "cached process (signed: %s): identifyWithoutHashing %.1f us/call (%d of %d "
      "answered), identify %.1f us/call; hashed %llu time(s); of which the executable "
      "mappings %.1f us/call (%d of %d passed)\n",
      signedChild ? "yes" : "no", withoutHashing, answered, kCalls, full,
      static_cast<unsigned long long>(identifier.digests().hashed()), mappings, passed, kCalls);
}

// Returns how long one hashing of `file` took.
Clock::duration sharedHashing(const std::string& file) {
  host::DigestCache cache;
  std::vector<std::thread> threads;
  const auto began = Clock::now();
  std::atomic<int> digests{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (digestThroughCache(cache, file)) ++digests;
    });
  }
  for (auto& thread : threads) thread.join();
  const auto took = Clock::now() - began;
  std::printf("8 threads, one uncached file: %d digests, %llu hashing(s), %.0f ms\n",
              digests.load(), static_cast<unsigned long long>(cache.hashed()),
              microseconds(took) / 1000);
  return took;
}

void churn(const std::string& file, Clock::duration oneHashing) {
  host::DigestCache cache;
  std::atomic<bool> running{true};
  std::thread toucher([&] {
    for (std::int64_t n = 1; running; ++n) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {n, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<long long> asked{0};
  std::vector<std::thread> threads;
  const auto began = Clock::now();
  const auto end = began + std::chrono::seconds(3);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        digestThroughCache(cache, file);
        ++asked;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  running = false;
  toucher.join();
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  const double hashing =
      std::chrono::duration<double>(oneHashing).count() * static_cast<double>(cache.hashed());
  std::printf(
      "touched every ms, 4 threads for %.1f s: %lld asks, %llu hashings, %llu rested: "
      "about %.0f%% of one thread hashing\n",
      wall, asked.load(), static_cast<unsigned long long>(cache.hashed()),
      static_cast<unsigned long long>(cache.rested()), 100.0 * hashing / wall);
}

int run(int argc, char** argv) {
  const long size = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 64;
  if (size <= 0 || size > 256) {
    std::fprintf(stderr, "usage: identity_bench [SIZE in MiB, 1 to 256]\n");
    return 2;
  }
  std::string folder = (std::filesystem::temp_directory_path() / "identity-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const std::string file = folder + "/big";
  {
    const host::Descriptor fd(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    std::vector<char> block(1 << 20, 'x');
    for (long i = 0; i < size; ++i) {
      if (::write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        return 1;
      }
    }
  }
  cachedIdentification(folder);
  churn(file, sharedHashing(file));
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::run(argc, argv); }
