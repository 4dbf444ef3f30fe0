// Snapshot-sized request/reply round trips through the IPC stand-in against
// bare servers and a bare client of the same thread model, alternating in the
// same run so that all see the same machine at the same time. Prints the
// ratios of the medians at the end.
//
// What is the same on every side:
// - the thread model: the server runs one Asio io_context on one I/O thread
//   (the helper's default) and hands every request to one worker thread (an
//   io_context of its own, as the helper's sensors queue is), which makes the
//   reply; the client serves its own io_context on the calling thread (as
//   sensorctl does) and waits for the reply in the same loop as the
//   stand-in's waitUntil();
// - the socket pattern: non-blocking Unix stream sockets read with recvmsg
//   and the kernel's credentials (SO_PASSCRED) on every read, until a read
//   does not fill the buffer, then a wait for readiness (Asio's async_wait);
//   a reply is sent at once when nothing waits before it and the socket
//   takes it whole, else asio::async_write writes it when the socket is
//   ready;
// - the bytes: the same request frames in (length, type, id) and the same
//   reply frames out (length, type, id, document).
//
// Two bare servers: "back" hands each reply from the worker back to the I/O
// thread, which writes it; "direct" has the worker write it (under the
// connection's lock) and hands it back only when the socket is full, as the
// stand-in does (bench/bare_connection.h).
//
// What the stand-in adds, and what the figures measure: the named socket and
// its framing checks, the kernel's pidfd with a connection's first message,
// the sender check of every request (its user id; a stat of /proc/<pid>/exe
// and of its user namespace showing that the verified process still runs the
// same executable; a stat of the signing registry at most once a
// millisecond), the bookkeeping of requests in flight and of the frame
// timer, and the dispatch to the exported object and its reply callback.
//
// BM_RoundTrips: the exported object answers on its worker with a fixed
// 900-byte document, so only the machinery is measured.
// BM_WholeRequests: the helper's real service (HelperService) on the machine
// the helper process reads by default (the compiled-in simulated Mac) answers, its sensors queue
// and snapshot included; the bare servers answer with a document of the same size.
//
// Placement: every thread of the process is pinned to the first CPU the
// process may use (run under taskset to choose it), so that the client and
// both kinds of server share one CPU alike; left to itself, the scheduler may
// put one server on the client's CPU and the other elsewhere for a whole
// round, which decides the ratio more than the code does.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_connection.h"
#include "bench/bench_support.h"
#include "contract/helper_constants.h"
#include "helper/helper_service.h"
#include "platform/default/machine_choice.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/ipc/wire_format.h"
#include "platform/linux/posix_files.h"

namespace sensor_helper {

namespace {

using Clock = std::chrono::steady_clock;
using asio::local::stream_protocol;

const std::string kDocument(900, 'x');  // about the size of a compact snapshot

// The round trips of one benchmark, by server.
struct Figures {
  std::vector<double> standIn, back, direct;
  std::size_t replyBytes = 0;
};
Figures machineryFigures, wholeFigures;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A worker: an io_context served by a thread of its own, as the helper's
// sensors queue is.
class Worker {
 public:
  Worker() : thread_([this] { io_.run(); }) {}
  ~Worker() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// Answers on the worker with the fixed document.
class Answer : public sensor_helper::HelperXPCProtocol {
 public:
  explicit Answer(asio::io_context& worker) : worker_(worker) {}
  void fetchSnapshot(SnapshotReply reply) override {
    asio::post(worker_, [reply = std::move(reply)] { reply(kDocument); });
  }
  void uninstall(UninstallReply reply) override { reply(std::nullopt); }

 private:
  asio::io_context& worker_;
};

class Accept : public platform::ListenerDelegate {
 public:
  explicit Accept(asio::io_context& worker) : worker_(worker) {}
  bool shouldAcceptNewConnection(platform::Listener&, platform::Connection& c) override {
    c.setCodeSigningRequirement(sensor_helper::HelperConstants::appRequirement());
    c.setExportedInterface(platform::Interface::withHelperProtocol());
    c.setExportedObject(std::make_shared<Answer>(worker_));
    c.resume();
    return true;
  }

 private:
  asio::io_context& worker_;
};

// The bare client's end of a connection, served on the calling thread: reads
// with the kernel's credentials until the socket holds no more, then waits
// for readiness; counts the reply frames (by their length prefix) of its own
// user. Requests are handed to it with asio::post, as the stand-in's client
// hands them to its strand.
class BareClient : public std::enable_shared_from_this<BareClient> {
 public:
  BareClient(asio::io_context& io, int fd) : io_(io), socket_(io) {
    asio::error_code ignored;
    socket_.assign(stream_protocol(), fd, ignored);
    socket_.non_blocking(true, ignored);
  }

  void start() {
    asio::post(io_, [self = shared_from_this()] { self->readMore(); });
  }

  void request(std::string frame) {
    asio::post(io_, [self = shared_from_this(), frame = std::move(frame)] {
      (void)host::sendWithoutWaiting(self->socket_.native_handle(), frame);
    });
  }

  void close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

  std::uint64_t replies() const { return replies_; }

 private:
  void readMore() {
    if (!socket_.is_open()) return;
    for (;;) {
      iovec vector{chunk_.data(), chunk_.size()};
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return;
      const cmsghdr* c = CMSG_FIRSTHDR(&message);
      ucred credentials{};
      if (c == nullptr || c->cmsg_type != SCM_CREDENTIALS) return;
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      if (credentials.uid != ::geteuid()) return;
      inbox_.append(chunk_.data(), static_cast<std::size_t>(n));
      std::size_t offset = 0;
      while (inbox_.size() - offset >= 4) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(inbox_.data() + offset);
        const std::size_t length = 4 + (std::size_t{bytes[0]} << 24 | std::size_t{bytes[1]} << 16 |
                                        std::size_t{bytes[2]} << 8 | std::size_t{bytes[3]});
        if (inbox_.size() - offset < length) break;
        ++replies_;
        offset += length;
      }
      inbox_.erase(0, offset);
      if (static_cast<std::size_t>(n) < chunk_.size()) break;
    }
    socket_.async_wait(stream_protocol::socket::wait_read,
                       [self = shared_from_this()](const asio::error_code& error) {
                         if (!error) self->readMore();
                       });
  }

  asio::io_context& io_;
  stream_protocol::socket socket_;
  std::array<char, 4096> chunk_{};
  std::string inbox_;
  std::uint64_t replies_ = 0;
};

// A bare server (one I/O thread and one worker, bench/bare_connection.h) and
// the bare client (served on the calling thread), joined by a socket pair.
class Bare {
 public:
  Bare(const std::string& document, bool direct)
      : document_(document), serverIo_(1), clientIo_(1), worker_(std::make_unique<Worker>()) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    const int on = 1;
    for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    stream_protocol::socket serverSocket(serverIo_);
    asio::error_code ignored;
    serverSocket.assign(stream_protocol(), fds[0], ignored);
    auto server = std::make_shared<bench::BareConnection>(std::move(serverSocket), worker_->io(),
                                                          document_, direct);
    asio::post(serverIo_, [server] { server->readMore(); });
    client_ = std::make_shared<BareClient>(clientIo_, fds[1]);
    client_->start();
    thread_ = std::thread([this] { serverIo_.run(); });
  }

  ~Bare() {
    if (client_) client_->close();
    clientIo_.restart();
    clientIo_.poll();
    worker_.reset();
    work_.reset();
    serverIo_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ready() const { return client_ != nullptr; }

  // One request and its reply, waited for as the stand-in's client waits.
  bool roundTrip() {
    const std::uint64_t before = client_->replies();
    client_->request(host::wire::encode({host::wire::Type::fetchSnapshot, nextId_++, {}}));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (client_->replies() == before) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      clientIo_.restart();
      clientIo_.run_one_for(left);
    }
    return true;
  }

 private:
  const std::string document_;
  asio::io_context serverIo_;
  asio::io_context clientIo_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(serverIo_);
  std::unique_ptr<Worker> worker_;
  std::shared_ptr<BareClient> client_;
  std::thread thread_;
  std::uint32_t nextId_ = 1;
};

// Pins every thread of the process to the first CPU of `allowed`.
void pinThreads(const cpu_set_t& allowed) {
  std::size_t cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  if (cpu == CPU_SETSIZE) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    ::sched_setaffinity(tid, sizeof one, &one);
  }
}

// A scratch runtime folder with a registry in which this executable is
// signed as the app; removed with what it holds when it goes.
class Scratch {
 public:
  Scratch() {
    char directory[] = "/tmp/ipc-bench-XXXXXX";
    if (!::mkdtemp(directory)) return;
    path_ = directory;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    if (!bench::signThisExecutableAsApp(registry())) path_.clear();
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool ready() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string registry() const { return path_ + "/registry.json"; }

 private:
  std::string path_;
};

// One stand-in round trip on `connection`, in microseconds; the document, if
// wanted; negative when no reply came.
double standInRoundTrip(platform::ClientConnection& connection, platform::XPC& clientSide,
                        std::string* document = nullptr) {
  const auto start = Clock::now();
  bool replied = false;
  connection.fetchSnapshot([&](std::optional<std::string> reply) {
    benchmark::DoNotOptimize(reply);
    replied = reply.has_value();
    if (document != nullptr && reply) *document = std::move(*reply);
  });
  if (!clientSide.waitUntil([&] { return replied; }, std::chrono::seconds(10))) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Alternates one round trip through the stand-in and one through each bare
// pair per iteration, on one CPU; records them in `figures`.
void alternate(benchmark::State& state, platform::ClientConnection& connection,
               platform::XPC& clientSide, const std::string& document, Figures* figures) {
  Bare back(document, false), direct(document, true);
  if (!back.ready() || !direct.ready()) return state.SkipWithError("no socket pair");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  pinThreads(allowed);
  figures->replyBytes = host::wire::encode({host::wire::Type::snapshotReply, 1, document}).size();
  Figures round;
  auto timed = [](Bare& bare) {
    const auto start = Clock::now();
    if (!bare.roundTrip()) return -1.0;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    const double standIn = standInRoundTrip(connection, clientSide);
    const double viaBack = timed(back);
    const double viaDirect = timed(direct);
    if (standIn < 0 || viaBack < 0 || viaDirect < 0) {
      return state.SkipWithError("a server did not reply");
    }
    round.standIn.push_back(standIn);
    round.back.push_back(viaBack);
    round.direct.push_back(viaDirect);
  }
  state.counters["standin_median_us"] = median(round.standIn);
  state.counters["bare_back_median_us"] = median(round.back);
  state.counters["bare_direct_median_us"] = median(round.direct);
  state.counters["ratio_back"] = median(round.standIn) / median(round.back);
  state.counters["ratio_direct"] = median(round.standIn) / median(round.direct);
  for (auto list : {&Figures::standIn, &Figures::back, &Figures::direct}) {
    (figures->*list).insert((figures->*list).end(), (round.*list).begin(), (round.*list).end());
  }
  ::sched_setaffinity(0, sizeof allowed, &allowed);
}

// The machinery: an exported object that answers on its worker with a fixed
// document.
void BM_RoundTrips(benchmark::State& state) {
  Scratch scratch;
  if (!scratch.ready()) return state.SkipWithError("no scratch folder");
  host::SocketXPCOptions options;
  options.registryPath = scratch.registry();
  auto server = host::makeSocketXPC(options);
  Worker worker;
  Accept accept(worker.io());
  auto listener = server->listener(sensor_helper::HelperConstants::machServiceName);
  listener->setDelegate(&accept);
  listener->resume();
  // The client serves its end on the calling thread, as sensorctl does.
  options.threads = 0;
  auto clientSide = host::makeSocketXPC(options);
  auto connection = clientSide->connect(sensor_helper::HelperConstants::machServiceName);
  connection->resume();
  if (standInRoundTrip(*connection, *clientSide) < 0) {
    return state.SkipWithError("the stand-in did not reply");
  }
  alternate(state, *connection, *clientSide, kDocument, &machineryFigures);
  connection.reset();
  listener.reset();
}

// The whole request: the helper's service on the default simulated machine.
void BM_WholeRequests(benchmark::State& state) {
  Scratch scratch;
  if (!scratch.ready()) return state.SkipWithError("no scratch folder");
  // The machine the helper process reads by default (the compiled-in Mac).
  ::unsetenv("HELPER_SIM_MACHINE");
  const platform::Machine machine = platform::chooseMachine();
  auto files = host::makePosixFileManager();
  auto tools = host::makePosixTools();
  const InstalledFiles installed(scratch.path());
  auto dispatch = host::makeAsioDispatch();
  auto service = std::make_shared<HelperService>(HelperService::Platform{
      machine.kernel, machine.hid, *dispatch, *files, *tools, installed, ::getuid(), [](int) {}});
  host::SocketXPCOptions options;
  options.registryPath = scratch.registry();
  auto server = host::makeSocketXPC(options);
  auto listener = service->startListener(*server);
  options.threads = 0;
  auto clientSide = host::makeSocketXPC(options);
  auto connection = clientSide->connect(sensor_helper::HelperConstants::machServiceName);
  connection->resume();
  // The bare servers answer with a document of the helper's.
  std::string document;
  if (standInRoundTrip(*connection, *clientSide, &document) < 0) {
    return state.SkipWithError("the helper did not reply");
  }
  alternate(state, *connection, *clientSide, document, &wholeFigures);
  connection.reset();
  listener.reset();
}

// Five rounds each, with servers (and threads) of their own; the medians
// printed at the end are over the round trips of all rounds.
BENCHMARK(BM_RoundTrips)->Iterations(4000)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeRequests)->Iterations(4000)->Repetitions(5)->Unit(benchmark::kMicrosecond);

void printFigures(const char* what, const Figures& figures) {
  const double standIn = median(figures.standIn), back = median(figures.back),
               direct = median(figures.direct);
  if (standIn <= 0 || back <= 0 || direct <= 0) return;
  std::printf(
      "%s: median round trip stand-in %.2f us, bare (reply handed back) %.2f us, bare (reply "
      "written by the worker) %.2f us; ratios %.2f and %.2f (request %zu bytes, reply %zu "
      "bytes)\n",
      what, standIn, back, direct, standIn / back, standIn / direct, host::wire::kRequestFrameSize,
      figures.replyBytes);
}

int runProgram(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printFigures("machinery", machineryFigures);
  printFigures("whole request", wholeFigures);
  benchmark::Shutdown();
  return 0;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::runProgram(argc, argv); }
