#pragma once
// SocketPoller: the server loop's readiness wait over every listening socket
// and connection, on epoll. Interest is kept in the kernel between passes and
// changed only when a descriptor's wish changes, so a pass costs work for the
// sockets that are ready, not for every open connection, and thousands of
// idle keep-alive connections cost nothing.
//
//   poller.Set(fd, SocketPoller::Readable);    // no system call when unchanged
//   poller.Wait(10000);
//   for (int fd : poller.Ready()) if (poller.IsReadable(fd)) ...
//
// Level-triggered: a socket with unread bytes is reported again on the next
// wait. A closed descriptor leaves the kernel's set by itself; a new
// connection that gets the same number calls Forget first.
#include <sys/epoll.h>

#include <cstdint>
#include <vector>

class SocketPoller {
 public:
  static constexpr std::uint32_t Readable = EPOLLIN;
  static constexpr std::uint32_t Writable = EPOLLOUT;

  SocketPoller();
  ~SocketPoller();
  SocketPoller(const SocketPoller&) = delete;
  SocketPoller& operator=(const SocketPoller&) = delete;

  // The events wanted for fd from now on (0: none, the descriptor stays
  // known). -1 is ignored.
  void Set(int fd, std::uint32_t events);
  // Drops what is known of fd (it was closed, or is about to be).
  void Forget(int fd);
  // Waits up to the time-out (microseconds, rounded up to whole
  // milliseconds; negative waits for ever). Returns the number of ready
  // descriptors; EINTR counts as none.
  int Wait(std::int64_t timeoutMicroseconds);

  const std::vector<int>& Ready() const { return ready_; }
  std::uint32_t Returned(int fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < returned_.size() && returnedPass_[fd] == pass_ ? returned_[fd] : 0;
  }
  // Errors and hang-ups count as readable: the next read reports them.
  bool IsReadable(int fd) const { return Returned(fd) & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP); }
  bool IsWritable(int fd) const { return Returned(fd) & (EPOLLOUT | EPOLLERR | EPOLLHUP); }
  std::uint32_t Wanted(int fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < wanted_.size() ? wanted_[fd] : 0;
  }

 private:
  void Grow(int fd);

  int epoll_ = -1;
  std::vector<std::uint32_t> wanted_;
  std::vector<std::uint8_t> known_;
  std::vector<std::uint32_t> returned_;
  std::vector<std::uint64_t> returnedPass_;
  std::uint64_t pass_ = 1;
  std::vector<epoll_event> events_;
  std::vector<int> ready_;
};
