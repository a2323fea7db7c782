// Sockets are close-on-exec from the moment they exist. Download plug-ins run
// as child processes started by other threads; a flag set by a separate call
// after socket() or accept() leaves a moment in which such a child inherits
// the descriptor. This executable replaces socket, accept and accept4 with
// versions that make the system call and then look at the new descriptor at
// once, before the caller can do anything more: what a child forked at that
// instant would inherit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "NetworkTestSupport.h"
#include "platform/net/ListeningSocket.h"
#include "platform/net/SocketCalls.h"
#include "platform/net/SocketSystem.h"

namespace {

struct Birth {
  int fd;
  bool closeOnExec;
};

// The descriptors made by this thread, with their flag at birth.
thread_local std::vector<Birth> births;

int Record(long result) {
  if (result >= 0) {
    const int fd = static_cast<int>(result);
    births.push_back({fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
  }
  return static_cast<int>(result);
}

}  // namespace

extern "C" int socket(int family, int type, int protocol) {
  return Record(::syscall(SYS_socket, family, type, protocol));
}

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  return Record(::syscall(SYS_accept4, fd, address, length, 0));
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  return Record(::syscall(SYS_accept4, fd, address, length, flags));
}

namespace {

// The descriptors the call made, each with its flag at birth.
template <class Call>
std::vector<Birth> BirthsOf(Call&& call) {
  births.clear();
  call();
  std::vector<Birth> made;
  made.swap(births);
  return made;
}

void ExpectCloseOnExecAtBirth(const std::vector<Birth>& made) {
  ASSERT_FALSE(made.empty()) << "no descriptor came through socket, accept or accept4";
  for (const Birth& b : made) EXPECT_TRUE(b.closeOnExec) << "descriptor " << b.fd << " was inheritable at birth";
}

TEST(SocketCloseOnExec, EverySocketIsCloseOnExecFromBirth) {
  int created = -1;
  ExpectCloseOnExecAtBirth(BirthsOf([&] { created = SocketCreate(AF_INET, SOCK_STREAM, IPPROTO_TCP); }));
  int withTimeout = -1;
  ExpectCloseOnExecAtBirth(
      BirthsOf([&] { withTimeout = CreateSocketWithTimeout(AF_INET, 1000000, SOCK_DGRAM, 0, false); }));
  ASSERT_NE(withTimeout, -1);
  ::close(created);
  ::close(withTimeout);

  HTTPServerConfiguration configuration;
  configuration.PortNumber = 0;
  std::optional<ListeningSocket> listener;
  ExpectCloseOnExecAtBirth(BirthsOf([&] { listener.emplace(IPAddress::Loopback(0), configuration); }));
  nettest::LoopbackClient client(listener->LocalPort(), false);
  ASSERT_TRUE(WaitForReadable(listener->Descriptor(), 10000000));
  ExpectCloseOnExecAtBirth(BirthsOf([&] { (void)listener->Accept(nullptr); }));
}

}  // namespace
