#pragma once
// Thin wrappers around the POSIX socket calls. A call that fails raises the
// exception its errno selects, so the server can tell an interrupted call, the
// descriptor limit and an address in use from every other failure:
//
//   EINTR, EINPROGRESS -> SocketBusyError
//   EMFILE             -> SocketFileLimit
//   EADDRINUSE         -> SocketAddrInUse
//   anything else      -> SocketError (carries the code)
//
//   int fd = SocketCreate(AF_INET6, SOCK_STREAM, IPPROTO_TCP);   // close-on-exec
//   SocketBind(fd, address, length);                              // may raise SocketAddrInUse
//
// Transfers take a byte range and move its start past the bytes moved.
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"

// A socket call failed; the message is "Socket Error: " and the system's text
// for the code.
class SocketError : public ExceptionPL {
 public:
  explicit SocketError(std::int32_t code);
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

// The call was interrupted or is still in progress (EINTR, EINPROGRESS).
VLT_DECLARE_EXCEPTION(SocketBusyError, DebuggableException);
// The process has no descriptor left (EMFILE).
VLT_DECLARE_EXCEPTION(SocketFileLimit, DebuggableException);
// The address is taken (EADDRINUSE); an expected condition at start-up.
VLT_DECLARE_EXCEPTION(SocketAddrInUse, NonDumpableDebuggableException);
// The peer closed the connection.
VLT_DECLARE_EXCEPTION(SocketClosedError, DebuggableException);

// Raise the exception mapped from an errno value, or from the thread's errno.
[[noreturn]] void RaiseSocketError(std::int32_t code);
[[noreturn]] void RaiseLastSocketError();
// Raises the mapped exception when a call's result is -1; returns it otherwise.
int CheckSocketResult(int result);

// socket(); the descriptor is made close-on-exec so that child processes
// (download plug-ins) inherit no connection.
int SocketCreate(int family, int type, int protocol);
void SocketBind(int fd, const sockaddr* address, socklen_t length);
void SocketListen(int fd, int backlog);
void SocketConnect(int fd, const sockaddr* address, socklen_t length);
// accept(); the address buffer and its length may be null. Returns the new
// descriptor, which is not made close-on-exec or non-blocking here.
int SocketAccept(int fd, sockaddr* address, socklen_t* length);
void SocketSetOption(int fd, int level, int option, const void* value, socklen_t length);
void SocketSetIntOption(int fd, int level, int option, std::int32_t value);
// ioctl FIONBIO.
void SocketSetNonBlocking(int fd);
// SO_LINGER on with 0 seconds: close() resets the connection.
void SocketSetLinger(int fd);
// recv() into [current, end) of the cursor, advancing current; returns the count.
std::uint64_t SocketReceive(int fd, ByteCursor& range, int flags);
// send() from the range, advancing its begin; an empty or inverted range
// sends nothing. Never raises SIGPIPE: a closed peer is an EPIPE failure.
std::uint64_t SocketSend(int fd, ByteRange& range, int flags);
// poll(); returns the number of ready entries.
int SocketPoll(pollfd* entries, nfds_t count, int milliseconds);
// how 0 is SHUT_RD, 1 SHUT_WR, anything else SHUT_RDWR.
void SocketShutdown(int fd, int how);
void SocketCloseDescriptor(int fd);
// Nothing for -1.
void SocketCloseIfOpen(int fd);
