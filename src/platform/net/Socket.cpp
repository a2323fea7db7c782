#include "platform/net/Socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "foundation/errors/LogSeam.h"
#include "platform/net/SocketCalls.h"
#include "platform/net/TLSCalls.h"

namespace {

// The first letters of CONNECT, DELETE, GET, HEAD, OPTIONS, POST, PUT, PATCH
// and TRACE. A TLS record starts with a content type (0x14 to 0x18), never
// with one of them.
bool BeginsHTTPMethod(std::uint8_t byte) {
  switch (byte) {
    case 'C':
    case 'D':
    case 'G':
    case 'H':
    case 'O':
    case 'P':
    case 'T':
      return true;
    default:
      return false;
  }
}

}  // namespace

Socket::Socket(int& acceptedFd, SSL_CTX* context, const IPAddress& peer, bool detectPlain)
    : fd_(acceptedFd), context_(context), peer_(peer), detectPlain_(detectPlain) {
  acceptedFd = -1;
  if (context_) SSL_CTX_up_ref(context_);
}

Socket::Socket(Socket&& other) noexcept { TakeFrom(other); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    TakeFrom(other);
  }
  return *this;
}

void Socket::TakeFrom(Socket& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  heldFd_ = std::exchange(other.heldFd_, -1);
  hungUp_.store(other.hungUp_.exchange(false, std::memory_order_acquire), std::memory_order_relaxed);
  ssl_ = std::exchange(other.ssl_, nullptr);
  context_ = std::exchange(other.context_, nullptr);
  peer_ = std::exchange(other.peer_, IPAddress());
  tlsDecided_ = std::exchange(other.tlsDecided_, false);
  tlsStalled_ = std::exchange(other.tlsStalled_, false);
  detectPlain_ = other.detectPlain_;
  requestCount_ = std::exchange(other.requestCount_, 0);
  certificateState_ = std::exchange(other.certificateState_, 0);
}

void Socket::EnsureTLS() {
  if (context_ != nullptr) {
    bool plain = false;
    if (detectPlain_) {
      std::uint8_t first = 0;
      ByteCursor peek(&first, &first + 1);
      if (SocketReceive(fd_, peek, MSG_PEEK) == 0) throw SocketClosedError();
      plain = BeginsHTTPMethod(first);
    }
    if (!plain) {
      SSLFree(std::exchange(ssl_, nullptr));
      ssl_ = SSLNew(context_);
      // Whatever the descriptor holds is read at once, instead of each
      // record's header and then its body: one system call per request.
      SSL_set_read_ahead(ssl_, 1);
      SSLSetFd(ssl_, fd_);
      SSLAccept(ssl_);
    }
  }
  tlsDecided_ = true;
}

std::uint64_t Socket::Read(ByteCursor& range) {
  if (range.IsFull()) return 0;
  if (!tlsDecided_) {
    EnsureTLS();
    // The handshake waits for the client's next flight: a read now would only
    // ask the descriptor again for what the handshake just found missing.
    if (ssl_ && SSL_is_init_finished(ssl_) == 0) {
      tlsStalled_ = true;
      return 0;
    }
  }
  if (ssl_) {
    const std::uint64_t n = SSLRead(ssl_, range);
    tlsStalled_ = n == 0;
    return n;
  }
  const std::uint64_t n = SocketReceive(fd_, range, 0);
  if (n == 0) throw SocketClosedError();
  return n;
}

std::uint64_t Socket::Peek(ByteCursor& range) {
  if (range.IsFull()) return 0;
  if (ssl_) return SSLPeek(ssl_, range);
  return SocketReceive(fd_, range, MSG_PEEK);
}

std::uint64_t Socket::Send(ByteRange& range) {
  if (range.IsEmpty()) return 0;
  if (ssl_) return SSLWrite(ssl_, range);
  return SocketSend(fd_, range, 0);
}

bool Socket::HasPendingTLSData() const {
  return ssl_ != nullptr && (SSL_pending(ssl_) > 0 || (!tlsStalled_ && SSL_has_pending(ssl_) == 1));
}

X509* Socket::GetPeerCertificate() const { return ssl_ ? SSL_get1_peer_certificate(ssl_) : nullptr; }

stack_st_X509* Socket::GetPeerCertificateChain() const { return ssl_ ? SSL_get_peer_cert_chain(ssl_) : nullptr; }

long Socket::PeerCertificateVerifyResult() const {
  if (ssl_ == nullptr) return X509_V_ERR_UNSPECIFIED;
  X509* certificate = SSL_get0_peer_certificate(ssl_);
  if (certificate == nullptr) return X509_V_ERR_UNSPECIFIED;
  return SSL_get_verify_result(ssl_);
}

int Socket::EndConnection() noexcept {
  const int fd = std::exchange(fd_, -1);
  SSL* ssl = std::exchange(ssl_, nullptr);
  try {
    if (ssl) {
      // One call: the close notify goes out, the peer's is not awaited.
      (void)SSL_shutdown(ssl);
      ERR_clear_error();
    }
    // After a reset by the peer (the usual end of a short connection) this
    // fails with ENOTCONN: the failure becomes an exception, and its text,
    // only for a debug line that is written.
    if (fd != -1 && ::shutdown(fd, SHUT_WR) != 0) {
      const int code = errno;
      if (IsLogCategoryEnabled(MakeRef("debug"))) RaiseSocketError(code);
    }
  } catch (const std::exception& e) {
    try {
      if (IsLogCategoryEnabled(MakeRef("debug"))) {
        if (const auto* d = dynamic_cast<const DebuggableException*>(&e)) {
          LogMessage(MakeRef("debug")) << "Socket shutdown error: " << d->Description();
        } else {
          LogMessage(MakeRef("debug")) << "Socket shutdown error: " << e.what();
        }
      }
    } catch (...) {
      // Logging must not turn a close into a failure.
    }
  }
  SSLFree(ssl);
  return fd;
}

void Socket::Shutdown() noexcept {
  const int fd = EndConnection();
  if (fd != -1) (void)::close(fd);
}

void Socket::Hangup() noexcept {
  const int fd = EndConnection();
  if (fd != -1) {
    if (heldFd_ != -1) (void)::close(heldFd_);
    heldFd_ = fd;
  }
  // Last: the hand-over to the owner's thread.
  hungUp_.store(true, std::memory_order_release);
}

void Socket::DiscardUnsentOnClose() noexcept {
  const int fd = fd_ != -1 ? fd_ : heldFd_;
  if (fd == -1) return;
  const linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void Socket::Close() noexcept {
  Shutdown();
  if (heldFd_ != -1) (void)::close(std::exchange(heldFd_, -1));
  if (context_) SSL_CTX_free(std::exchange(context_, nullptr));
  hungUp_.store(false, std::memory_order_relaxed);
}

SocketPollSet::SocketPollSet() {
  entries_.reserve(100);
  index_.reserve(100);
}

void SocketPollSet::Add(int fd, short events) {
  if (fd == -1) return;
  const auto [it, inserted] = index_.try_emplace(fd, entries_.size());
  if (inserted) {
    entries_.push_back(pollfd{fd, events, 0});
  } else {
    entries_[it->second].events |= events;
  }
}

void SocketPollSet::Clear() {
  entries_.clear();
  index_.clear();
}

int SocketPollSet::Poll(std::int64_t timeoutMicroseconds) {
  const std::int64_t milliseconds = timeoutMicroseconds / 1000;
  const int pollMilliseconds =
      milliseconds > 2147483647 ? 2147483647 : (milliseconds < 0 ? -1 : static_cast<int>(milliseconds));
  for (pollfd& entry : entries_) entry.revents = 0;
  if (entries_.empty()) {
    if (pollMilliseconds > 0) {
      timespec pause{pollMilliseconds / 1000, static_cast<long>(pollMilliseconds % 1000) * 1000000L};
      while (::nanosleep(&pause, &pause) == -1 && errno == EINTR) {
      }
    }
    return 0;
  }
  return SocketPoll(entries_.data(), entries_.size(), pollMilliseconds);
}

short SocketPollSet::Returned(int fd) const {
  if (fd == -1) return 0;
  const auto it = index_.find(fd);
  return it == index_.end() ? 0 : entries_[it->second].revents;
}

bool WaitForReadable(int fd, std::int64_t timeoutMicroseconds) {
  SocketPollSet set;
  set.AddRead(fd);
  set.Poll(timeoutMicroseconds);
  return set.IsReadable(fd);
}

bool WaitForWritable(int fd, std::int64_t timeoutMicroseconds) {
  SocketPollSet set;
  set.AddWrite(fd);
  set.Poll(timeoutMicroseconds);
  return set.IsWritable(fd);
}

SocketReader::SocketReader(Event& stopEvent, int fd, SSL* ssl, Event* exitEvent)
    : EventInterruptor(stopEvent), fd_(fd), ssl_(ssl), exitEvent_(exitEvent) {
  VLT_REQUIRE(ssl != nullptr);  // the reader is made for TLS connections only
}

bool SocketReader::AtEnd() {
  Check();
  return false;
}

void SocketReader::Read(ByteCursor& cursor) {
  // Records read ahead wait in the TLS object, not on the descriptor; once a
  // read finds only part of one, the rest must come from the descriptor.
  bool stalled = false;
  while (!cursor.IsFull()) {
    const bool buffered = SSL_pending(ssl_) > 0 || (!stalled && SSL_has_pending(ssl_) == 1);
    if (!buffered && !WaitForReadable(fd_, IdleWaitMicroseconds)) break;
    // Nothing read while the descriptor was readable means a record is still
    // incomplete (or a handshake message came in): wait for the rest. The
    // peer's close raises SocketClosedError from the read itself.
    stalled = SSLRead(ssl_, cursor) == 0;
  }
  if (exitEvent_ && exitEvent_->Wait(0)) throw ExitHandlerException();
}
