#pragma once
// Socket: one accepted connection of the HTTP server, plain TCP or TLS.
//
// On a port with a TLS context the first read decides: with mixed mode on, a
// client whose first byte begins an HTTP method (C, D, G, H, O, P, T) is
// served in plain text; every other client gets a TLS handshake. Accepted
// descriptors are non-blocking and the server polls before it reads, so a
// TLS read may return 0 bytes while a record is incomplete.
//
//   Socket s = listener.Accept(context);
//   if (WaitForReadable(s.Descriptor(), timeout)) n = s.Read(cursor);   // SocketClosedError at the end
//   s.Send(range);                                                       // the caller loops until empty
//
// Caveat: mixed mode serves plain HTTP on the TLS port. Code that must only
// ever answer over TLS asks IsTLS(), whatever the port.
//
// SocketPollSet gathers descriptors for one poll call; SocketReader reads a
// TLS connection as a DataReader that gives up after an idle second and
// answers to a stop event and an exit event.
#include <openssl/types.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/net/IPAddress.h"
#include "platform/threads/Event.h"

struct stack_st_X509;  // STACK_OF(X509)

// A SocketReader found its exit event signalled.
VLT_DECLARE_EXCEPTION(ExitHandlerException, DebuggableException);

class Socket {
 public:
  // A closed socket.
  Socket() = default;
  // Takes an accepted descriptor (the source becomes -1) and a counted
  // reference to the listening port's TLS context (null for a plain port).
  Socket(int& acceptedFd, SSL_CTX* context, const IPAddress& peer, bool detectPlain);
  Socket(Socket&& other) noexcept;
  // Closes this socket first, then takes the other's connection.
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  // Reads into [current, end) of the cursor and returns the count. The first
  // read decides between plain and TLS. A plain read raises SocketClosedError
  // when the peer has closed; a TLS read raises it on the peer's close and
  // returns 0 when no application data is ready. An empty range returns 0.
  std::uint64_t Read(ByteCursor& range);
  // As Read, leaving the bytes in place; no plain/TLS decision, no closed test.
  std::uint64_t Peek(ByteCursor& range);
  // One send from the range, advancing its begin; the caller loops.
  std::uint64_t Send(ByteRange& range);

  // Bytes are waiting in the TLS object: decrypted ones, or records read
  // ahead from the descriptor that no read has found incomplete since. A
  // caller reads before it waits for the descriptor, which may have nothing
  // more to report.
  bool HasPendingTLSData() const;
  // The connection has a TLS object (it speaks TLS, or its handshake runs).
  bool IsTLS() const { return ssl_ != nullptr; }
  // The client's certificate with a reference for the caller (X509_free), or
  // null on a plain connection or when the client sent none.
  X509* GetPeerCertificate() const;
  // The client's chain as the library holds it (not counted), or null.
  stack_st_X509* GetPeerCertificateChain() const;
  // The verdict of the client certificate's chain check (X509_V_OK when it
  // verified). The server context accepts any certificate for the handshake,
  // so only a certificate with X509_V_OK here may stand for an identity.
  long PeerCertificateVerifyResult() const;

  // Sends the TLS close notify (without waiting for the peer's), shuts the
  // sending side down and closes the descriptor. Failures are logged in the
  // "debug" category only. Keeps the context reference.
  void Shutdown() noexcept;
  // Shutdown, then the context reference is released. Never throws; any
  // number of calls.
  void Close() noexcept;
  // As Shutdown for the peer (close notify, end of the sending side) and for
  // this object's users (Descriptor() is -1 from now on), but the descriptor
  // stays open, as HeldDescriptor(), until Close, the destructor or a move
  // over it. For a thread that is not the connection's owner: the owner may
  // still watch the number in its poll set, and a closed number can be handed
  // to the next socket any thread opens; only the owner, once it has stopped
  // watching, may give the number back.
  void Hangup() noexcept;
  // Makes the coming close reset the connection: what the kernel still
  // holds of the answer is dropped, not sent, and the connection's memory
  // is freed at once. For an answer cut short whose client reads nothing,
  // which would otherwise keep the kernel sending it long after the close.
  // Never throws.
  void DiscardUnsentOnClose() noexcept;
  // Whether a Hangup has handed the connection back since the last Close:
  // Hangup sets it last, with release, so the owner that reads true here
  // (with acquire) sees everything Hangup did to the socket before it looks
  // at HeldDescriptor() or closes it. The owner's only sign; a count of
  // shared holders says nothing about the socket's fields.
  bool IsHungUp() const noexcept { return hungUp_.load(std::memory_order_acquire); }

  int Descriptor() const { return fd_; }
  // The descriptor that Hangup kept open, or -1.
  int HeldDescriptor() const { return heldFd_; }
  SSL* TLSObject() const { return ssl_; }
  const IPAddress& Peer() const { return peer_; }
  bool DetectsPlain() const { return detectPlain_; }
  // Kept with the connection by the HTTP server.
  std::uint32_t RequestCount() const { return requestCount_; }
  void SetRequestCount(std::uint32_t count) { requestCount_ = count; }
  // Whether the client certificate was checked, kept with the connection by
  // the relay's access check so that it is checked once per connection:
  // 0 not yet, 1 verified, 2 not verified.
  std::uint8_t CertificateState() const { return certificateState_; }
  void SetCertificateState(std::uint8_t state) { certificateState_ = state; }

 private:
  // Decides plain or TLS on the first read.
  void EnsureTLS();
  // Close notify and end of the sending side; returns the still open
  // descriptor (-1 when there was none) and leaves the socket closed.
  int EndConnection() noexcept;
  void TakeFrom(Socket& other) noexcept;

  int fd_ = -1;
  int heldFd_ = -1;
  std::atomic<bool> hungUp_{false};
  SSL* ssl_ = nullptr;          // owned
  SSL_CTX* context_ = nullptr;  // one counted reference
  IPAddress peer_;
  bool tlsDecided_ = false;
  // The last TLS read found no whole record: what the TLS object holds
  // waits for more bytes from the descriptor.
  bool tlsStalled_ = false;
  bool detectPlain_ = false;
  std::uint32_t requestCount_ = 0;
  std::uint8_t certificateState_ = 0;
};

// The descriptors of one poll call, with their requested and returned events.
// A descriptor added twice has one entry with both requests; -1 is ignored.
// Room for 100 entries is reserved up front, and an entry is found through a
// map, so a server loop pass costs no allocation per connection.
class SocketPollSet {
 public:
  SocketPollSet();

  void AddRead(int fd) { Add(fd, POLLIN); }
  void AddWrite(int fd) { Add(fd, POLLOUT); }
  void Add(int fd, short events);
  // Removes every entry, keeping the reserved room.
  void Clear();

  // Waits up to the time-out (microseconds, turned into milliseconds by
  // signed division by 1,000; negative waits without limit) and returns the
  // number of ready entries. With no entries it only sleeps that long.
  int Poll(std::int64_t timeoutMicroseconds);

  // False for -1 and for descriptors not in the set.
  bool IsReadable(int fd) const { return Returned(fd) & POLLIN; }
  bool IsWritable(int fd) const { return Returned(fd) & POLLOUT; }
  bool IsEmpty() const { return entries_.empty(); }
  std::uint64_t Count() const { return entries_.size(); }
  short Returned(int fd) const;

 private:
  std::vector<pollfd> entries_;
  std::unordered_map<int, std::size_t> index_;
};

// Poll one descriptor; true when it became readable (writable) in time.
bool WaitForReadable(int fd, std::int64_t timeoutMicroseconds);
bool WaitForWritable(int fd, std::int64_t timeoutMicroseconds);

// A DataReader over a TLS connection it does not own. A read fills what
// arrives and returns after one idle second at the latest, possibly with
// fewer bytes than asked (even none); the caller loops. AtEnd answers false,
// after raising StopRequest once the stop event is signalled; a read raises
// ExitHandlerException once the exit event is signalled, and
// SocketClosedError when the peer closes.
class SocketReader : public DataReader, public EventInterruptor {
 public:
  static constexpr std::int64_t IdleWaitMicroseconds = 1000000;

  // `ssl` must be the connection's TLS object; `exitEvent` may be null.
  SocketReader(Event& stopEvent, int fd, SSL* ssl, Event* exitEvent);

  void Rewind() override {}
  bool AtEnd() override;
  bool HasData() override { return !AtEnd(); }
  void Read(ByteCursor& cursor) override;

 private:
  int fd_;
  SSL* ssl_;
  Event* exitEvent_;
};
