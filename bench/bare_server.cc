// The baseline of the request-path timings (request_path_bench.cc): a server
// process of the helper's thread model with none of its checks or work.
//
//   bare_server SOCKET DOCUMENT back|direct
//
// Listens on the Unix socket SOCKET. One I/O thread serves an Asio
// io_context (epoll): it accepts, reads every connection with recvmsg and the
// kernel's credentials (SO_PASSCRED, as the helper reads), until a read does
// not fill the buffer, then waits for readiness; it hands each request frame
// to one worker thread (an io_context of its own, as the helper's sensors
// queue is), which encodes the reply: the bytes of the file DOCUMENT in a
// snapshot reply frame with the request's id. With "back" the worker hands
// the frame back to the I/O thread, which writes it; with "direct" the worker
// writes it itself when nothing waits before it (under the connection's
// lock), and hands it back only when the socket is full. Runs until killed.
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bare_connection.h"
#include "platform/linux/ipc/service_socket.h"

namespace sensor_helper {

namespace {

using asio::local::stream_protocol;

std::string document;
bool direct = false;

void acceptNext(stream_protocol::acceptor& acceptor, asio::io_context& io,
                asio::io_context& worker) {
  acceptor.async_accept([&](const asio::error_code& error, stream_protocol::socket socket) {
    if (!error)
      std::make_shared<bench::BareConnection>(std::move(socket), worker, document, direct)
          ->readMore();
    acceptNext(acceptor, io, worker);
  });
}

int runProgram(int argc, char** argv) {
  if (argc != 4) return 2;
  {
    std::ifstream in(argv[2], std::ios::binary);
    document.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  direct = std::strcmp(argv[3], "direct") == 0;
  std::string error;
  const int fd = host::listenOn(argv[1], &error);
  if (fd < 0) return 1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  asio::io_context io(1), worker(1);
  auto ioWork = asio::make_work_guard(io);
  auto workerWork = asio::make_work_guard(worker);
  stream_protocol::acceptor acceptor(io, stream_protocol(), fd);
  acceptNext(acceptor, io, worker);
  std::thread ioThread([&] { io.run(); });
  std::thread workerThread([&] { worker.run(); });
  ioThread.join();
  workerThread.join();
  return 0;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::runProgram(argc, argv); }
