#pragma once
// Pieces the load benches share: a one-shot meeting point for their client
// threads, so that the load starts at one moment and the clock with it, and
// a blocking client connection to a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

class BenchBarrier {
 public:
  explicit BenchBarrier(std::size_t n) : left_(n) {}
  void Arrive() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (--left_ == 0) changed_.notify_all();
    changed_.wait(hold, [&] { return left_ == 0; });
  }

 private:
  std::size_t left_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A connection to 127.0.0.1:port, from the loopback address `from` when one
// is given; reads give up after a minute. -1 when it cannot be made.
inline int ConnectLoopback(int port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
