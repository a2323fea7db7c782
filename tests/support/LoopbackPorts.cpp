/*
 * Holds a loopback port by keeping a bound socket open without listening on it, so the port lasts
 * as long as the descriptor. Moving transfers descriptor and port together, leaving -1 and 0
 * behind, so one object closes each socket.
 */
#include "support/LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace testsupport {

ReservedLoopbackPort::ReservedLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Reuse must be set before bind to count for it. The port in address is still 0, so the system
  // picks one and getsockname writes it back.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, as close may overwrite errno.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "reserving a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

ReservedLoopbackPort::~ReservedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

ReservedLoopbackPort::ReservedLoopbackPort(ReservedLoopbackPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

ReservedLoopbackPort& ReservedLoopbackPort::operator=(ReservedLoopbackPort&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

}  // namespace testsupport
