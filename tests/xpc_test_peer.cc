// A client process for the IPC tests: connects to a service, sends requests,
// and says by its exit status how it went.
//
//   xpc_test_peer SERVICE [--uid UID] [--requests N] [--uninstall] [--decode]
//                 [--timeout SECONDS]   how long to wait for every reply (default 20)
//   xpc_test_peer --socket PATH [--uid UID | --then-exec PROGRAM | --then-fork]
//   xpc_test_peer --inherited FD | --reply-on FD
//   xpc_test_peer --pid-reuse SERVICE UNSIGNED_PROGRAM kernel|fallback
//   xpc_test_peer --write-then-exec PATH PROGRAM
//   xpc_test_peer --hold PATH N
//   xpc_test_peer --hammer PATH
//
// --write-then-exec connects to the socket at PATH, writes one snapshot
// request, waits until the socket has something to read (at most 5 s) and
// then becomes PROGRAM (run as "PROGRAM --reply-on FD"), which reads the
// reply to that request: the exec-after-write attack, where the code that
// reads the reply is not the code that asked. --hold opens N connections to
// PATH and sends nothing; once every one of them has been closed by the
// server it prints "closed N" and exits 0. --hammer connects, requests and
// reads the answer (or the end) in a loop until killed.
//
// --pid-reuse plays a pid-reuse attack as the first process of a private pid
// namespace: it serves SERVICE itself (requiring the app's signature, with or
// without the kernel's pidfds); a child (this program, signed) connects and
// hands the connection to a grandchild running UNSIGNED_PROGRAM, then ends;
// its pid is given to a new signed process; then the grandchild sends a
// request. Prints "reused" and exits with the grandchild's status (0 served,
// 3 refused), or 6 when the pid could not be reused.
//
// The second form skips the client's own checks of the runtime directory and
// sends one snapshot request straight to the socket at PATH; with --then-exec
// it then becomes PROGRAM (run as "PROGRAM --inherited FD"), which sends one
// more request on the same connection; with --then-fork a child process sends
// that request while this one waits for it (and exits with the child's
// status). The "not admitted" frame counts as the connection's end.
//
// Exit status: 0 every reply came (each printed as "reply <bytes>" or
// "reply none"; with --decode, "reply decoded" or "reply undecodable" for a
// snapshot document), 3 the connection ended before that, 4 the service is not
// running, 5 timed out, 2 usage.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "contract/helper_constants.h"
#include "contract/helper_snapshot.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/ipc/wire_format.h"

namespace sensor_helper {

namespace {

bool sendRequest(int fd) {
  const std::string request =
      host::wire::encode({host::wire::Type::fetchSnapshot, 1, std::nullopt});
  return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(request.size());
}

// Reads one reply: 0 (printed), or 3 when refused or closed.
int replyOn(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    host::wire::Message message;
    std::size_t consumed = 0;
    if (host::wire::decode(data, host::wire::Direction::toClient, &message, &consumed) ==
        host::wire::Decoded::message) {
      if (message.type == host::wire::Type::notAdmitted) return 3;
      std::printf("reply %zu\n", message.value ? message.value->size() : 0);
      return 0;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return 3;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

int requestOn(int fd) { return sendRequest(fd) ? replyOn(fd) : 3; }

// A connected socket to PATH, or -1.
int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int writeThenExec(const std::string& path, const char* program) {
  const int fd = connectTo(path);
  if (fd < 0) return 4;
  if (!sendRequest(fd)) return 3;
  pollfd readable{fd, POLLIN, 0};
  ::poll(&readable, 1, 5000);
  const std::string descriptor = std::to_string(fd);
  ::execl(program, program, "--reply-on", descriptor.c_str(), static_cast<char*>(nullptr));
  return 2;
}

int hold(const std::string& path, int count) {
  std::vector<pollfd> held;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(path);
    if (fd < 0) return 4;
    held.push_back({fd, POLLIN, 0});
  }
  int closed = 0;
  while (closed < count) {
    if (::poll(held.data(), held.size(), -1) < 0) return 2;
    for (auto& p : held) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buffer[256];
      if (::read(p.fd, buffer, sizeof buffer) > 0) continue;
      ::close(p.fd);
      p.fd = -1;  // poll skips it from now on
      ++closed;
    }
  }
  std::printf("closed %d\n", closed);
  return 0;
}

[[noreturn]] void hammer(const std::string& path) {
  for (;;) {
    const int fd = connectTo(path);
    if (fd >= 0) {
      requestOn(fd);
      ::close(fd);
    }
  }
}

int rawRequest(const std::string& path, const char* thenExec, bool thenFork) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return 2;
  const int fd = connectTo(path);
  if (fd < 0) return 4;
  const int status = requestOn(fd);
  if (status != 0) return status;
  if (thenFork) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      std::fflush(stdout);
      ::_exit(requestOn(fd));
    }
    int childStatus = 0;
    if (child < 0 || ::waitpid(child, &childStatus, 0) != child) return 2;
    return WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 2;
  }
  if (thenExec == nullptr) return status;
  std::fflush(stdout);
  const std::string descriptor = std::to_string(fd);
  ::execl(thenExec, thenExec, "--inherited", descriptor.c_str(), static_cast<char*>(nullptr));
  return 2;
}

}  // namespace

class Answer : public sensor_helper::HelperXPCProtocol {
 public:
  void fetchSnapshot(SnapshotReply reply) override { reply(std::string("document")); }
  void uninstall(UninstallReply reply) override { reply(std::nullopt); }
};

class AppOnly : public platform::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(platform::Listener&, platform::Connection& c) override {
    c.setCodeSigningRequirement(sensor_helper::HelperConstants::appRequirement());
    c.setExportedInterface(platform::Interface::withHelperProtocol());
    c.setExportedObject(std::make_shared<Answer>());
    c.resume();
    return true;
  }
};

int pidReuse(const std::string& service, const char* self, const char* unsignedProgram,
             bool kernelPidfds) {
  host::SocketXPCOptions options;
  options.kernelPidfds = kernelPidfds;
  auto xpc = host::makeSocketXPC(options);
  auto listener = xpc->listener(service);
  AppOnly delegate;
  listener->setDelegate(&delegate);
  listener->resume();
  auto path = host::servicePath(service, nullptr);
  if (!path) return 2;
  int go[2];
  if (::pipe(go) != 0) return 2;
  const pid_t connecting = ::fork();
  if (connecting == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    if (::fork() == 0) {
      // The holder: waits for the word, then becomes the unsigned program.
      char byte;
      ::close(go[1]);
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      const std::string descriptor = std::to_string(fd);
      ::execl(unsignedProgram, unsignedProgram, "--inherited", descriptor.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::waitpid(connecting, nullptr, 0);
  // The connecting process has ended: its pid goes to a new signed process.
  {
    FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!last) return 6;
    std::fprintf(last, "%d", connecting - 1);
    std::fclose(last);
  }
  const pid_t reuser = ::fork();
  if (reuser == 0) {
    ::execl(self, self, "--sleep", static_cast<char*>(nullptr));
    ::_exit(2);
  }
  if (reuser != connecting) {
    ::kill(reuser, SIGKILL);
    return 6;
  }
  std::printf("reused\n");
  std::fflush(stdout);
  if (::write(go[1], "x", 1) != 1) return 2;
  int status = 0;
  // The holder is our grandchild, reparented to us as the namespace's first process.
  pid_t ended;
  while ((ended = ::wait(&status)) > 0 && ended == reuser) {
  }
  ::kill(reuser, SIGKILL);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

namespace {

int run(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "--sleep") == 0) {
    ::pause();
    return 0;
  }
  if (std::strcmp(argv[1], "--pid-reuse") == 0 && argc == 5) {
    return pidReuse(argv[2], argv[0], argv[3], std::strcmp(argv[4], "kernel") == 0);
  }
  if (std::strcmp(argv[1], "--inherited") == 0 && argc == 3) return requestOn(std::atoi(argv[2]));
  if (std::strcmp(argv[1], "--reply-on") == 0 && argc == 3) return replyOn(std::atoi(argv[2]));
  if (std::strcmp(argv[1], "--write-then-exec") == 0 && argc == 4) {
    return writeThenExec(argv[2], argv[3]);
  }
  if (std::strcmp(argv[1], "--hold") == 0 && argc == 4) return hold(argv[2], std::atoi(argv[3]));
  if (std::strcmp(argv[1], "--hammer") == 0 && argc == 3) hammer(argv[2]);
  if (std::strcmp(argv[1], "--socket") == 0 && argc >= 3) {
    const char* thenExec = nullptr;
    const bool thenFork = argc == 4 && std::strcmp(argv[3], "--then-fork") == 0;
    if (argc == 5 && std::strcmp(argv[3], "--uid") == 0) {
      const auto uid = static_cast<uid_t>(std::atoi(argv[4]));
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
    } else if (argc == 5 && std::strcmp(argv[3], "--then-exec") == 0) {
      thenExec = argv[4];
    }
    return rawRequest(argv[2], thenExec, thenFork);
  }
  const std::string service = argv[1];
  int requests = 1;
  bool uninstall = false;
  bool decode = false;
  int timeout = 20;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--uid") == 0 && i + 1 < argc) {
      const auto uid = static_cast<uid_t>(std::atoi(argv[++i]));
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
    } else if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) {
      requests = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--uninstall") == 0) {
      uninstall = true;
    } else if (std::strcmp(argv[i], "--decode") == 0) {
      decode = true;
    } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout = std::atoi(argv[++i]);
    } else {
      return 2;
    }
  }
  std::mutex mutex;
  std::condition_variable changed;
  int replies = 0;
  bool ended = false;
  auto xpc = host::makeSocketXPC();
  auto connection = xpc->connect(service);
  connection->setInvalidationHandler([&] {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  });
  connection->resume();
  auto record = [&](const std::optional<std::string>& value) {
    std::lock_guard lock(mutex);
    if (value && decode) {
      std::printf("reply %s\n", sensor_helper::readSnapshot(*value) ? "decoded" : "undecodable");
    } else if (value) {
      std::printf("reply %zu\n", value->size());
    } else {
      std::printf("reply none\n");
    }
    ++replies;
    changed.notify_all();
  };
  for (int i = 0; i < requests; ++i) {
    if (uninstall) {
      connection->uninstall(record);
    } else {
      connection->fetchSnapshot(record);
    }
  }
  std::unique_lock lock(mutex);
  const bool done = changed.wait_for(lock, std::chrono::seconds(timeout),
                                     [&] { return replies == requests || ended; });
  std::fflush(stdout);
  if (replies == requests) return 0;
  if (!done) return 5;
  return connection->ending() == platform::ClientConnection::Ending::notRunning ? 4 : 3;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::run(argc, argv); }
