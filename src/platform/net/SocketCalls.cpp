/*
 * Turns the -1 and errno convention of the socket calls into exceptions. Most wrappers pass their
 * result through CheckSocketResult; SocketReceive and SocketSend test for a negative count
 * themselves. Either way errno goes to RaiseSocketError, the one place where a code is matched to
 * an exception type. No state is kept between calls, and the descriptors stay the caller's to
 * close.
 */
#include "platform/net/SocketCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "foundation/text/TextOperations.h"
#include "platform/files/FileErrors.h"

namespace {

CopiedUString<UTF8> SocketErrorMessage(std::int32_t code) {
  return UString::Concatenate(MakeRef("Socket Error: "), SystemErrorText(code).Ref());
}

}  // namespace

SocketError::SocketError(std::int32_t code) : ExceptionPL(SocketErrorMessage(code).Ref()), code_(code) {}

// EAGAIN has no case of its own, so a non-blocking receive that finds no data raises SocketError
// with Code() == EAGAIN, not SocketBusyError.
void RaiseSocketError(std::int32_t code) {
  switch (code) {
    case EINTR:
    case EINPROGRESS:
      throw SocketBusyError();
    case EMFILE:
      throw SocketFileLimit();
    case EADDRINUSE:
      throw SocketAddrInUse();
    default:
      throw SocketError(code);
  }
}

// Call this directly after the failed call, since a library call in between may overwrite errno.
void RaiseLastSocketError() { RaiseSocketError(errno); }

int CheckSocketResult(int result) {
  if (result == -1) RaiseLastSocketError();
  return result;
}

int SocketCreate(int family, int type, int protocol) {
  // Close-on-exec from birth: a flag set by a later fcntl leaves a moment in
  // which a child process started by another thread inherits the socket.
  return CheckSocketResult(::socket(family, type | SOCK_CLOEXEC, protocol));
}

void SocketBind(int fd, const sockaddr* address, socklen_t length) { CheckSocketResult(::bind(fd, address, length)); }

void SocketListen(int fd, int backlog) { CheckSocketResult(::listen(fd, backlog)); }

// On a non-blocking socket, SocketBusyError for EINPROGRESS means the connection attempt goes on,
// not that it failed.
void SocketConnect(int fd, const sockaddr* address, socklen_t length) {
  CheckSocketResult(::connect(fd, address, length));
}

int SocketAccept(int fd, sockaddr* address, socklen_t* length) {
  // Close-on-exec from birth, as SocketCreate.
  return CheckSocketResult(::accept4(fd, address, length, SOCK_CLOEXEC));
}

void SocketSetOption(int fd, int level, int option, const void* value, socklen_t length) {
  CheckSocketResult(::setsockopt(fd, level, option, value, length));
}

void SocketSetIntOption(int fd, int level, int option, std::int32_t value) {
  SocketSetOption(fd, level, option, &value, sizeof value);
}

void SocketSetNonBlocking(int fd) {
  int on = 1;
  CheckSocketResult(::ioctl(fd, FIONBIO, &on));
}

void SocketSetLinger(int fd) {
  const linger value{1, 0};
  SocketSetOption(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

// A return of 0 on a stream socket with room left means the peer has ended its side; no exception
// is raised for it.
std::uint64_t SocketReceive(int fd, ByteCursor& range, int flags) {
  const std::uint64_t room = range.Remaining();
  const ssize_t n = ::recv(fd, range.current, room, flags);
  if (n < 0) RaiseLastSocketError();
  range.current += n;
  return static_cast<std::uint64_t>(n);
}

std::uint64_t SocketSend(int fd, ByteRange& range, int flags) {
  const std::uint64_t length = range.Length();
  if (length == 0) return 0;
  // MSG_NOSIGNAL: a peer that has gone away must fail this call, not end the process.
  const ssize_t n = ::send(fd, range.begin, length, flags | MSG_NOSIGNAL);
  if (n < 0) RaiseLastSocketError();
  // A send may take part of the range: with 10 bytes given and 4 taken, begin moves by 4 and the
  // next call continues with the other 6.
  range.begin += n;
  return static_cast<std::uint64_t>(n);
}

// A time-out passes the check as 0, since -1 alone counts as failure.
int SocketPoll(pollfd* entries, nfds_t count, int milliseconds) {
  return CheckSocketResult(::poll(entries, count, milliseconds));
}

void SocketShutdown(int fd, int how) {
  const int mode = how == 0 ? SHUT_RD : (how == 1 ? SHUT_WR : SHUT_RDWR);
  CheckSocketResult(::shutdown(fd, mode));
}

void SocketCloseDescriptor(int fd) { CheckSocketResult(::close(fd)); }

void SocketCloseIfOpen(int fd) {
  if (fd != -1) SocketCloseDescriptor(fd);
}
