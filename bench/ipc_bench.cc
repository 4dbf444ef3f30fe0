// A snapshot-sized request/reply round trip through the IPC stand-in, against
// a bare server and client built the same way, alternating in the same run so
// that both see the same machine at the same time. Prints the ratio of the two
// medians at the end.
//
// What is the same on both sides:
// - the thread model: the server runs one Asio io_context on one I/O thread
//   (the helper's default), the client serves its own io_context on the
//   calling thread (as sensorctl does) and waits for the reply in the same
//   loop as the stand-in's waitUntil();
// - the socket pattern: a non-blocking Unix stream socket whose reads run on a
//   strand per connection: read until a read does not fill the buffer, then
//   wait for readiness (Asio's async_wait) and read again when it comes;
//   replies go through an outbox on that strand: a frame is sent at once when
//   nothing waits before it and the socket takes it whole, else
//   asio::async_write writes it when the socket is ready; the reply is handed
//   to the strand with asio::dispatch, as the exported object's reply is; a
//   request is handed to the client's strand with asio::post;
// - the bytes: the same request frames in (length, type, id) and the same
//   reply frames out (length, type, id, a 900-byte document), decoded by their
//   length prefix.
//
// What the stand-in adds, and what the figure measures: the named socket and
// its framing checks (wire::decode/encode), the kernel's credentials with
// every message in both directions (SO_PASSCRED, read with recvmsg; the
// kernel's pidfd with a connection's first message, SO_PASSPIDFD), the sender
// check of every request (its user id; a stat of /proc/<pid>/exe showing that
// the verified process still runs the same executable; a stat of the signing
// registry at most once a millisecond), the bookkeeping of requests in flight
// and of the frame timer, and the dispatch to the exported object and its
// reply callback. The client sets no requirement of the helper here, so
// replies are checked for their sender's user id only. The exported object
// answers at once with a fixed document, so only the machinery is measured.
//
// Placement: for each round, the client thread is pinned to one CPU the
// process may use and every other thread (both servers' I/O threads) to
// another, so that both servers see the same hand-off between two CPUs;
// left to itself, the scheduler may put one server on the client's CPU and
// the other elsewhere for a whole round, which decides the ratio more than
// the code does. Run under taskset to choose the CPUs (the first two of the
// set; with one, everything runs on it).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "bench/bench_support.h"
#include "contract/helper_constants.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/ipc/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;

const std::string kDocument(900, 'x');  // about the size of a compact snapshot
const std::string kReplyFrame = host::wire::encode({host::wire::Type::snapshotReply, 1, kDocument});
const std::size_t kRequestBytes = host::wire::kRequestFrameSize;
const std::size_t kReplyBytes = kReplyFrame.size();

std::vector<double> xpcTimes, bareTimes;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Answer : public sensor_helper::HelperXPCProtocol {
 public:
  void fetchSnapshot(SnapshotReply reply) override { reply(kDocument); }
  void uninstall(UninstallReply reply) override { reply(std::nullopt); }
};

class Accept : public platform::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(platform::Listener&, platform::Connection& c) override {
    c.setCodeSigningRequirement(sensor_helper::HelperConstants::appRequirement());
    c.setExportedInterface(platform::Interface::withHelperProtocol());
    c.setExportedObject(std::make_shared<Answer>());
    c.resume();
    return true;
  }
};

// One end of a bare connection: reads on its strand until the socket holds no
// more, then waits for readiness; writes an outbox of frames. `onFrame` is
// called on the strand with each complete frame (by its length prefix).
class BareEndpoint : public std::enable_shared_from_this<BareEndpoint> {
 public:
  BareEndpoint(asio::io_context& io, int fd, std::function<void(std::string_view)> onFrame)
      : strand_(asio::make_strand(io)), socket_(io), onFrame_(std::move(onFrame)) {
    asio::error_code ignored;
    socket_.assign(stream_protocol(), fd, ignored);
    socket_.non_blocking(true, ignored);
  }

  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->readMore(); });
  }

  // From any thread: the frame is written on the strand.
  void post(std::string frame) {
    asio::post(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue(std::move(frame));
    });
  }

  // On the strand (from onFrame): as the stand-in hands a reply back.
  void reply(std::string frame) {
    asio::dispatch(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue(std::move(frame));
    });
  }

  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ignored;
      self->socket_.close(ignored);
    });
  }

 private:
  void readMore() {
    if (!socket_.is_open()) return;
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), chunk_.data(), chunk_.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return;
      inbox_.append(chunk_.data(), static_cast<std::size_t>(n));
      std::size_t offset = 0;
      while (inbox_.size() - offset >= 4) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(inbox_.data() + offset);
        const std::size_t length = 4 + (std::size_t{bytes[0]} << 24 | std::size_t{bytes[1]} << 16 |
                                        std::size_t{bytes[2]} << 8 | std::size_t{bytes[3]});
        if (inbox_.size() - offset < length) break;
        onFrame_(std::string_view(inbox_).substr(offset, length));
        offset += length;
      }
      inbox_.erase(0, offset);
      if (static_cast<std::size_t>(n) < chunk_.size()) break;
    }
    socket_.async_wait(
        stream_protocol::socket::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& error) {
          if (!error) self->readMore();
        }));
  }

  // Written at once when nothing waits before it and the socket takes it
  // whole; otherwise by Asio, as the stand-in does.
  void queue(std::string frame) {
    std::size_t sent = 0;
    if (!writing_ && outbox_.empty()) {
      sent = host::sendWithoutWaiting(socket_.native_handle(), frame).value_or(0);
      if (sent == frame.size()) return;
    }
    frame.erase(0, sent);
    outbox_.push_back(std::move(frame));
    if (!writing_) writeNext();
  }

  void writeNext() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(outbox_.front()),
                      asio::bind_executor(strand_, [self = shared_from_this()](
                                                       const asio::error_code& error, std::size_t) {
                        if (error) return;
                        self->outbox_.pop_front();
                        if (self->outbox_.empty()) {
                          self->writing_ = false;
                        } else {
                          self->writeNext();
                        }
                      }));
  }

  Strand strand_;
  stream_protocol::socket socket_;
  std::function<void(std::string_view)> onFrame_;
  std::array<char, 4096> chunk_{};
  std::string inbox_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
};

// The bare server (one I/O thread) and the bare client (served on the calling
// thread), joined by a socket pair.
class Bare {
 public:
  Bare() : serverIo_(1), clientIo_(1) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    server_ = std::make_shared<BareEndpoint>(serverIo_, fds[0], [this](std::string_view request) {
      // The reply frame carries the request's id, as the stand-in's does.
      std::string frame = kReplyFrame;
      std::memcpy(frame.data() + 5, request.data() + 5, 4);
      server_->reply(std::move(frame));
    });
    client_ =
        std::make_shared<BareEndpoint>(clientIo_, fds[1], [this](std::string_view) { ++replies_; });
    server_->start();
    client_->start();
    thread_ = std::thread([this] { serverIo_.run(); });
  }

  ~Bare() {
    if (server_) server_->close();
    if (client_) client_->close();
    clientIo_.restart();
    clientIo_.poll();
    work_.reset();
    serverIo_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ready() const { return server_ != nullptr; }

  // One request and its reply, waited for as the stand-in's client waits.
  bool roundTrip() {
    const std::uint64_t before = replies_;
    std::string frame = host::wire::encode({host::wire::Type::fetchSnapshot, nextId_++, {}});
    client_->post(std::move(frame));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (replies_ == before) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      clientIo_.restart();
      clientIo_.run_one_for(left);
    }
    return true;
  }

 private:
  asio::io_context serverIo_;
  asio::io_context clientIo_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(serverIo_);
  std::shared_ptr<BareEndpoint> server_;
  std::shared_ptr<BareEndpoint> client_;
  std::thread thread_;
  std::uint64_t replies_ = 0;
  std::uint32_t nextId_ = 1;
};

// Pins the calling thread to the first CPU of `allowed` and every other
// thread of the process to the second (the first when there is one only).
void pinThreads(const cpu_set_t& allowed) {
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.empty()) return;
  const pid_t self = ::gettid();
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(tid == self ? cpus.front() : cpus.back(), &one);
    ::sched_setaffinity(tid, sizeof one, &one);
  }
}

// Alternates one round trip through the IPC stand-in and one through the bare
// pair per iteration.
void BM_RoundTrips(benchmark::State& state) {
  char directory[] = "/tmp/ipc-bench-XXXXXX";
  if (!::mkdtemp(directory)) return state.SkipWithError("no temporary directory");
  const std::string registryPath = std::string(directory) + "/registry.json";
  ::setenv("XDG_RUNTIME_DIR", directory, 1);
  if (!bench::signThisExecutableAsApp(registryPath)) return state.SkipWithError("cannot sign");
  host::SocketXPCOptions options;
  options.registryPath = registryPath;
  auto server = host::makeSocketXPC(options);
  Accept accept;
  auto listener = server->listener(sensor_helper::HelperConstants::machServiceName);
  listener->setDelegate(&accept);
  listener->resume();
  // The client serves its end on the calling thread, as sensorctl does.
  options.threads = 0;
  auto clientSide = host::makeSocketXPC(options);
  auto connection = clientSide->connect(sensor_helper::HelperConstants::machServiceName);
  connection->resume();
  Bare bare;
  if (!bare.ready()) return state.SkipWithError("no socket pair");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  pinThreads(allowed);

  const std::size_t xpcFrom = xpcTimes.size(), bareFrom = bareTimes.size();
  for (auto _ : state) {
    auto start = Clock::now();
    bool replied = false;
    connection->fetchSnapshot([&](std::optional<std::string> document) {
      benchmark::DoNotOptimize(document);
      replied = document.has_value();
    });
    if (!clientSide->waitUntil([&] { return replied; }, std::chrono::seconds(10))) {
      return state.SkipWithError("the stand-in did not reply");
    }
    xpcTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    start = Clock::now();
    if (!bare.roundTrip()) return state.SkipWithError("the bare server did not reply");
    bareTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // This round's figures; main() prints those of all rounds.
  const std::vector<double> xpcRound(xpcTimes.begin() + static_cast<std::ptrdiff_t>(xpcFrom),
                                     xpcTimes.end());
  const std::vector<double> bareRound(bareTimes.begin() + static_cast<std::ptrdiff_t>(bareFrom),
                                      bareTimes.end());
  state.counters["ipc_median_us"] = median(xpcRound);
  state.counters["bare_median_us"] = median(bareRound);
  state.counters["ratio"] = median(xpcRound) / median(bareRound);
  ::sched_setaffinity(0, sizeof allowed, &allowed);
  connection.reset();
  listener.reset();
  std::system((std::string("rm -rf ") + directory).c_str());
}
// Five rounds, each with servers (and threads) of its own, so that where the
// scheduler happens to place one pair of threads does not decide the figure;
// the medians are over the round trips of all rounds.
BENCHMARK(BM_RoundTrips)->Iterations(4000)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double xpc = median(xpcTimes), bare = median(bareTimes);
  if (xpc > 0 && bare > 0) {
    std::printf(
        "median round trip: IPC stand-in %.2f us, bare Asio server %.2f us, ratio %.2f "
        "(request %zu bytes, reply %zu bytes)\n",
        xpc, bare, xpc / bare, kRequestBytes, kReplyBytes);
  }
  benchmark::Shutdown();
}
