#include "notifications/persistent/HeldConnection.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include "foundation/system/Clock.h"

HeldConnection::HeldConnection(Socket&& socket)
    : socket_(std::move(socket)), peer_(socket_.Peer()), tls_(socket_.IsTLS()) {}

HeldConnection::HeldConnection(Socket&& socket, const IPAddress& peer)
    : socket_(std::move(socket)), peer_(peer), tls_(socket_.IsTLS()) {}

bool HeldConnection::IsAlive() {
  const std::lock_guard<std::mutex> hold(socketLock_);
  return !shutDown_ && IsAliveLocked();
}

bool HeldConnection::IsAliveLocked() {
  const int fd = socket_.Descriptor();
  if (fd < 0) return false;
  try {
    if (tls_) {
      // Raw bytes must not be taken from under the TLS session: the session
      // reads what came (alerts, a close notify, the peer's data) and the
      // application bytes are dropped.
      std::uint8_t drop[512];
      ByteCursor cursor(drop, drop + sizeof drop);
      (void)socket_.Read(cursor);
      // A close notify makes the session refuse further reads.
      if ((SSL_get_shutdown(socket_.TLSObject()) & SSL_RECEIVED_SHUTDOWN) != 0) return false;
      std::uint8_t probe = 0;
      const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return false;
      return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    std::uint8_t probe = 0;
    ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) {
      std::uint8_t drop[512];
      n = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n > 0) return true;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE;
  } catch (...) {
    return false;
  }
}

bool HeldConnection::WriteAll(const std::uint8_t* bytes, std::size_t length, std::int64_t deadlineMicroseconds) {
  const std::lock_guard<std::mutex> writing(writeLock_);
  const std::int64_t until = MonotonicMicroseconds() + deadlineMicroseconds;
  ByteRange rest(bytes, bytes + length);
  for (;;) {
    int fd = -1;
    {
      const std::lock_guard<std::mutex> hold(socketLock_);
      fd = socket_.Descriptor();
      if (shutDown_ || fd < 0) {
        socket_.Shutdown();
        return false;
      }
      try {
        while (!rest.IsEmpty()) {
          // A TLS write that could not finish is repeated with the same
          // bytes; the partial-write mode of the server's context makes each
          // completed call count only what went out.
          if (tls_) {
            if (socket_.Send(rest) == 0) break;
            continue;
          }
          const ssize_t n = ::send(fd, rest.begin, static_cast<std::size_t>(rest.end - rest.begin),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            rest.begin += n;
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          socket_.Shutdown();
          return false;
        }
      } catch (...) {
        socket_.Shutdown();
        return false;
      }
      if (rest.IsEmpty()) return true;
    }
    // Waiting for room without the socket lock: a shut-down meanwhile ends
    // the wait, and the descriptor stays open until this writer closes it.
    const std::int64_t left = until - MonotonicMicroseconds();
    if (left <= 0 || !WaitForWritable(fd, left)) {
      const std::lock_guard<std::mutex> hold(socketLock_);
      socket_.Shutdown();
      return false;
    }
  }
}

void HeldConnection::Shutdown() {
  const std::lock_guard<std::mutex> hold(socketLock_);
  shutDown_ = true;
  std::unique_lock<std::mutex> writer(writeLock_, std::try_to_lock);
  if (writer.owns_lock()) {
    socket_.Shutdown();
  } else if (socket_.Descriptor() >= 0) {
    // A writer waits for room on this descriptor: the number must stay
    // taken until it has stopped waiting, so only the connection ends here.
    (void)::shutdown(socket_.Descriptor(), SHUT_RDWR);
  }
}
