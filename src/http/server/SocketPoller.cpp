#include "http/server/SocketPoller.h"

#include <unistd.h>

#include <cerrno>

#include "platform/net/SocketCalls.h"

SocketPoller::SocketPoller() : events_(1024) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) RaiseLastSocketError();
  ready_.reserve(events_.size());
}

SocketPoller::~SocketPoller() {
  if (epoll_ >= 0) ::close(epoll_);
}

void SocketPoller::Grow(int fd) {
  const std::size_t need = static_cast<std::size_t>(fd) + 1;
  if (need <= wanted_.size()) return;
  const std::size_t size = need < 2 * wanted_.size() ? 2 * wanted_.size() : need + 64;
  wanted_.resize(size, 0);
  known_.resize(size, 0);
  returned_.resize(size, 0);
  returnedPass_.resize(size, 0);
}

void SocketPoller::Set(int fd, std::uint32_t events) {
  if (fd < 0) return;
  Grow(fd);
  if (known_[fd] && wanted_[fd] == events) return;
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  int op = known_[fd] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_, op, fd, &e) != 0) {
    // The kernel forgot a closed descriptor, or kept one we forgot.
    op = errno == ENOENT ? EPOLL_CTL_ADD : (errno == EEXIST ? EPOLL_CTL_MOD : -1);
    if (op < 0 || ::epoll_ctl(epoll_, op, fd, &e) != 0) RaiseLastSocketError();
  }
  known_[fd] = 1;
  wanted_[fd] = events;
}

void SocketPoller::Forget(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= known_.size()) return;
  if (known_[fd]) (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  known_[fd] = 0;
  wanted_[fd] = 0;
  returnedPass_[fd] = 0;
}

int SocketPoller::Wait(std::int64_t timeoutMicroseconds) {
  ++pass_;
  ready_.clear();
  const int ms = timeoutMicroseconds < 0 ? -1 : static_cast<int>((timeoutMicroseconds + 999) / 1000);
  const int n = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), ms);
  if (n < 0) {
    if (errno == EINTR) return 0;
    RaiseLastSocketError();
  }
  for (int i = 0; i < n; ++i) {
    const int fd = events_[i].data.fd;
    if (fd < 0 || static_cast<std::size_t>(fd) >= returned_.size()) continue;
    returned_[fd] = events_[i].events;
    returnedPass_[fd] = pass_;
    ready_.push_back(fd);
  }
  return static_cast<int>(ready_.size());
}
