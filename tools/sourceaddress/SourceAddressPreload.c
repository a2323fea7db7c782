// A preload library for the end-to-end tests: makes a process's outgoing
// connections leave from the loopback address named in
// VLT_TEST_SOURCE_ADDRESS, as they would from a machine of its own. On one
// machine every connection to 127.0.0.2, 127.0.0.3, ... leaves from
// 127.0.0.1 unless its source is bound, and a relay takes a peer at
// 127.0.0.1 for this machine's own agent; a relay of a test tree started with
// this library is seen by the relay above it at its own address.
//
//   LD_PRELOAD=libvlt_source_address.so VLT_TEST_SOURCE_ADDRESS=127.0.0.3 VLTRelay ...
//
// Only unbound IPv4 sockets connecting to 127/8 are bound, and never for
// 127.0.0.1 itself: a connection to 127.0.0.1 means this machine (the
// process's own server, the local agent) and leaves from there as on any
// machine. The port is left to the connect (IP_BIND_ADDRESS_NO_PORT), so
// the bind takes none of the ports the tests hold. A bind that fails fails
// the connect with its error: a connection from the wrong address would
// pass a test it should fail.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

typedef int (*ConnectFunction)(int, const struct sockaddr*, socklen_t);

// 0 when done or not needed, else the errno of the failed step.
static int BindSource(int fd, const struct sockaddr* target, socklen_t length) {
  if (target == NULL || length < (socklen_t)sizeof(struct sockaddr_in) || target->sa_family != AF_INET) return 0;
  struct sockaddr_in to;
  memcpy(&to, target, sizeof to);
  const uint32_t host = ntohl(to.sin_addr.s_addr);
  if ((host >> 24) != 127 || host == INADDR_LOOPBACK) return 0;

  const char* text = getenv("VLT_TEST_SOURCE_ADDRESS");
  struct sockaddr_in source;
  memset(&source, 0, sizeof source);
  source.sin_family = AF_INET;
  if (text == NULL || inet_pton(AF_INET, text, &source.sin_addr) != 1) return 0;

  struct sockaddr_in bound;
  socklen_t boundLength = sizeof bound;
  memset(&bound, 0, sizeof bound);
  if (getsockname(fd, (struct sockaddr*)&bound, &boundLength) != 0) return errno;
  if (bound.sin_family != AF_INET || bound.sin_port != 0 || bound.sin_addr.s_addr != htonl(INADDR_ANY)) return 0;

  const int on = 1;
  (void)setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  if (bind(fd, (const struct sockaddr*)&source, sizeof source) != 0) return errno;
  return 0;
}

int connect(int fd, const struct sockaddr* target, socklen_t length) {
  static ConnectFunction next = NULL;
  if (next == NULL) next = (ConnectFunction)dlsym(RTLD_NEXT, "connect");
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const int saved = errno;
  const int failed = BindSource(fd, target, length);
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  errno = saved;
  return next(fd, target, length);
}
