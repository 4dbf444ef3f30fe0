/*
 * Starts programs for tests with their output on pipes, gathers what they write under a time
 * limit, and manages the scratch folders and files around them. A `Child` is spawned in its
 * constructor, which leaves it holding the read ends of two pipes. `wait()` drains these until
 * both close or time runs out, then reaps the process, and `run()` does both steps in one call.
 * `waited_` records that the pid is no longer the object's to signal or reap, so `kill()`,
 * `reap()` and the destructor check it first.
 */
#include "tests/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

extern char** environ;

namespace sensor_helper {

namespace testing_support {

namespace {

// Applies the changes in order to a map keyed by name, so the last one for a name wins: "A=1"
// followed by "A" leaves A unset. The default root goes in before the changes, which can therefore
// replace or remove it.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry;
  }
  // The programs under test read the simulated Mac unless a test says
  // otherwise, even on a machine whose real SMC driver is loaded.
  if (vars.count("HELPER_SYSFS_ROOT") == 0) {
    vars["HELPER_SYSFS_ROOT"] = "HELPER_SYSFS_ROOT=/nonexistent/sysfs-root";
  }
  for (const auto& change : changes) {
    const auto eq = change.find('=');
    if (eq == std::string::npos) {
      vars.erase(change);
    } else {
      vars[change.substr(0, eq)] = change;
    }
  }
  std::vector<std::string> result;
  result.reserve(vars.size());
  for (auto& [name, entry] : vars) result.push_back(entry);
  return result;
}

// The result borrows the strings' buffers, so `texts` must outlive it unchanged. The closing null
// marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             int inherited) {
  int out[2], err[2], in[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies made by dup2
  // below do not carry the flag. A child that kept in[1] would never see its own input end.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Comes after the other three because a pipe end may itself be number 3, and by now it has been
  // copied to its place.
  if (inherited >= 0) posix_spawn_file_actions_adddup2(&actions, inherited, 3);
  auto args = argv;
  auto env = mergedEnvironment(environment);
  auto argp = pointers(args);
  auto envp = pointers(env);
  started_ = std::chrono::steady_clock::now();
  // There is no PATH search, so argv[0] must name the program's file. After a failure, wait()
  // returns the default Outcome: exit status -1, no signal, not timed out.
  if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(in[1]);  // the child reads end-of-file on its standard input
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

Child::~Child() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

void Child::kill(int signal) {
  // Once reaped, the pid may belong to an unrelated process, which must not get the signal.
  if (pid_ > 0 && !waited_) ::kill(pid_, signal);
}

void Child::reap() {
  if (pid_ > 0 && !waited_) ::waitpid(pid_, nullptr, 0);
  waited_ = true;
}

Outcome Child::wait(std::chrono::milliseconds timeout) {
  Outcome outcome;
  if (pid_ <= 0) return outcome;
  // The limit counts from the spawn, not from this call: wait(5 s) called 2 s after the start has
  // 3 s left.
  const auto deadline = started_ + timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    // Both pipes are watched together, since a child blocked on one full pipe might never finish
    // the other. poll ignores a negative descriptor, so a closed stream drops out.
    pollfd fds[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
    // An interrupted poll goes round again with the remaining time recomputed.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  waited_ = true;
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  // At most one of these applies: exit(3) gives exitStatus 3 and signal 0, while a SIGKILL leaves
  // exitStatus at -1 and sets signal to 9.
  if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            std::chrono::milliseconds timeout) {
  Child child(argv, environment);
  return child.wait(timeout);
}

namespace {

// The scratch folders this process made, removed when it ends. A child forked
// from it that ends through exit() leaves them to their maker.
class ScratchFolders {
 public:
  ~ScratchFolders() {
    if (::getpid() != owner_) return;
    for (const auto& path : paths_) removeTree(path);
  }

  void add(const std::string& path) {
    const std::lock_guard lock(mutex_);
    paths_.push_back(path);
  }

 private:
  // Taken at construction, so a forked copy still carries the maker's pid and fails the
  // destructor's comparison.
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

ScratchFolders& scratchFolders() {
  static ScratchFolders folders;
  return folders;
}

}  // namespace

std::string scratchDirectory(const std::string& prefix) {
  // Short: a socket path inside it must fit a socket address. New every time:
  // a folder left by an earlier run whose process had the same pid must not
  // be taken over with what that run left in it.
  std::string path = ::testing::TempDir() + prefix + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `path` then holds the real folder.
  if (::mkdtemp(path.data()) == nullptr) return {};
  scratchFolders().add(path);
  return path;
}

void removeTree(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link still counts as present and is
  // removed.
  if (path.empty() || !fs::exists(fs::symlink_status(path, error))) return;
  // A folder without write or search permission cannot be emptied: give its
  // owner both back first (links are not followed).
  if (fs::is_directory(fs::symlink_status(path, error))) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(path, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      // The iterator yields a folder before descending into it, so the permissions are restored in
      // time for the next increment to open it.
      if (it->is_directory(error) && !it->is_symlink(error)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        // One entry that fails must not end the loop, whose condition tests `error`.
        error.clear();
      }
    }
  }
  fs::remove_all(path, error);
}

bool present(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string buildDir() { return BUILD_DIR; }
std::string sourceDir() { return SOURCE_DIR; }

}  // namespace testing_support

}  // namespace sensor_helper
