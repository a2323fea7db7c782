#pragma once
// HeldConnection: one connection that a client or a child relay asked this
// relay to keep open, taken over from the HTTP server once the take-over was
// answered. Notifications are written into it from the notifier threads and
// the heartbeat tasks; its own lock serializes every use of the socket (a TLS
// session is not safe for two threads, and frames of two writers must never
// interleave).
//
//   auto held = std::make_shared<HeldConnection>(std::move(socket));
//   if (!held->IsAlive() || !held->WriteAll(bytes, length)) set.Drop(id);
//
// The socket stays non-blocking. A write goes on until every byte is out: a
// peer that does not read for the write deadline fails it, and the caller
// drops the connection; bytes never go out partly and then again.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "foundation/net/IPAddress.h"
#include "platform/net/Socket.h"

class HeldConnection {
 public:
  // How long a write may wait for the peer to make room, by default.
  static constexpr std::int64_t DefaultWriteDeadlineMicroseconds = 10'000'000;

  explicit HeldConnection(Socket&& socket);
  // Counted under `peer` instead of the socket's peer: the address its
  // take-over was decided for (for a stream through the DMZ tunnel, the
  // address the DMZ relay names, not the tunnel's own end).
  HeldConnection(Socket&& socket, const IPAddress& peer);
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  const IPAddress& Peer() const { return peer_; }
  bool IsTLS() const { return tls_; }

  // False once the peer closed or reset the connection, or after Shutdown.
  // Never waits: one look at what arrived. Whatever the peer sent is read
  // and dropped (a client says nothing on this connection but may send
  // keep-alive bytes), at most 512 bytes per call.
  bool IsAlive();
  // Writes all bytes, waiting for room at most `deadlineMicroseconds` in
  // all; false (and nothing more written) once the peer fails or the
  // deadline passes. The connection is unusable after a false.
  bool WriteAll(const std::uint8_t* bytes, std::size_t length,
                std::int64_t deadlineMicroseconds = DefaultWriteDeadlineMicroseconds);
  // Ends the connection; later calls do nothing. While a writer waits for
  // room, the connection is only shut down (which ends the wait) and the
  // writer closes it.
  void Shutdown();

 private:
  // Called with socketLock_ held.
  bool IsAliveLocked();

  std::mutex writeLock_;   // one writer for a whole message
  std::mutex socketLock_;  // every call on the socket; never held while waiting
  Socket socket_;          // socketLock_
  bool shutDown_ = false;  // socketLock_
  IPAddress peer_;
  bool tls_;
};
