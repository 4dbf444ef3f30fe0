// A client process for the request-path timings (request_path_bench.cc):
// plain blocking socket calls, so that the client costs both servers alike and
// as little as it can.
//
//   request_client SOCKET CONNECTIONS REQUESTS [SAVE]
//
// Opens CONNECTIONS connections to the Unix socket SOCKET in turn; on each it
// sends REQUESTS snapshot requests one after the other, each once the reply
// to the one before has been read whole. Prints one line:
//   "median_us M worst_us W seconds S replies N"
// with the median and worst round trip in microseconds and the whole time in
// seconds. With SAVE, the last reply's document is written to that file.
// Exit status: 0 every reply came, 3 a connection ended first (the "not
// admitted" frame included), 4 no connection, 2 usage.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/ipc/wire_format.h"

namespace sensor_helper {

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// One request and its whole reply frame, read into `reply`.
bool roundTrip(int fd, std::uint32_t id, std::string* reply) {
  if (!writeAll(fd, host::wire::encode({host::wire::Type::fetchSnapshot, id, std::nullopt}))) {
    return false;
  }
  unsigned char prefix[4];
  if (!readAll(fd, reinterpret_cast<char*>(prefix), sizeof prefix)) return false;
  const std::size_t length = std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 |
                             std::size_t{prefix[2]} << 8 | std::size_t{prefix[3]};
  if (length > host::wire::kMaxFrame) return false;
  reply->assign(reinterpret_cast<const char*>(prefix), sizeof prefix);
  reply->resize(sizeof prefix + length);
  if (!readAll(fd, reply->data() + sizeof prefix, length)) return false;
  host::wire::Message message;
  std::size_t consumed = 0;
  return host::wire::decode(*reply, host::wire::Direction::toClient, &message, &consumed) ==
             host::wire::Decoded::message &&
         message.type == host::wire::Type::snapshotReply && message.id == id;
}

int run(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string path = argv[1];
  const long connections = std::atol(argv[2]);
  const long requests = std::atol(argv[3]);
  if (connections <= 0 || requests <= 0) return 2;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(connections * requests));
  std::string reply;
  const auto begin = Clock::now();
  for (long c = 0; c < connections; ++c) {
    const int fd = connectTo(path);
    if (fd < 0) return 4;
    for (long r = 0; r < requests; ++r) {
      const auto start = Clock::now();
      if (!roundTrip(fd, static_cast<std::uint32_t>(r + 1), &reply)) {
        ::close(fd);
        return 3;
      }
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(times.begin(), times.end());
  std::printf("median_us %.2f worst_us %.2f seconds %.4f replies %zu\n", times[times.size() / 2],
              times.back(), seconds, times.size());
  if (argc > 4) {
    host::wire::Message message;
    std::size_t consumed = 0;
    host::wire::decode(reply, host::wire::Direction::toClient, &message, &consumed);
    std::ofstream(argv[4], std::ios::binary) << message.value.value_or("");
  }
  return 0;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::run(argc, argv); }
