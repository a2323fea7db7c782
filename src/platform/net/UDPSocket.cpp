#include "platform/net/UDPSocket.h"

#include <cerrno>

#include "platform/net/SocketSystem.h"

UDPSocket::UDPSocket(const UDPSocketOptions& options)
    : family_(options.family),
      timeoutMicroseconds_(options.timeoutMicroseconds),
      type_(options.type),
      protocol_(options.protocol),
      dualStackWanted_(options.dualStack) {
  if (options.openNow) Open();
}

UDPSocket::~UDPSocket() { Close(); }

void UDPSocket::Open() {
  std::lock_guard hold(mutex_);
  Close();
  lastError_ = EBADF;
  const bool dualStack = dualStackWanted_ && UseDualStack();
  const int family = dualStack ? AF_INET6 : family_;
  const int fd = CreateSocketWithTimeout(family, timeoutMicroseconds_, type_, protocol_, dualStackWanted_);
  if (fd < 0) {
    lastError_ = errno != 0 ? errno : EBADF;
    return;
  }
  descriptor_ = fd;
  family_ = static_cast<std::int16_t>(family);
  dualStackOpen_ = dualStack;
  lastError_ = 0;
}

void UDPSocket::Close() {
  std::lock_guard hold(mutex_);
  lastError_ = EBADF;
  if (descriptor_ < 0) return;
  ::shutdown(descriptor_, SHUT_RDWR);
  lastError_ = CloseSocketDescriptor(descriptor_) == 0 ? 0 : errno;
  descriptor_ = -1;
  dualStackOpen_ = false;
}

bool UDPSocket::EnsureFamily(int family) {
  std::lock_guard hold(mutex_);
  lastError_ = EBADF;
  if (descriptor_ >= 0 && (family_ == family || dualStackOpen_)) {
    lastError_ = 0;
    return true;
  }
  Close();
  family_ = static_cast<std::int16_t>(family);
  Open();
  return descriptor_ >= 0;
}

std::int32_t UDPSocket::SendTo(const void* bytes, std::size_t length, int flags, const sockaddr* address,
                               socklen_t addressLength) {
  lastError_ = EBADF;
  if (descriptor_ < 0) return -1;
  const ssize_t sent = ::sendto(descriptor_, bytes, length, flags, address, addressLength);
  lastError_ = sent < 0 ? errno : 0;
  return static_cast<std::int32_t>(sent);
}

int UDPSocket::SendMany(mmsghdr* messages, unsigned count) {
  lastError_ = EBADF;
  if (descriptor_ < 0) return -1;
  const int sent = ::sendmmsg(descriptor_, messages, count, 0);
  lastError_ = sent < 0 ? errno : 0;
  return sent;
}
