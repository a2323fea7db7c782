#pragma once
// The HTTP server's listening sockets: one per configured binding address,
// on the configured port, accepting connections into Sockets.
//
//   std::vector<ListeningSocket> listeners;
//   if (!OpenListeningSockets(configuration, stopEvent, listeners)) return;   // stopped first
//   ...
//   Socket connection = listeners[0].Accept(tlsContext);
//
// The binding list is the configuration's ';'-separated BindAddressList. A
// piece that is not an address, a link-local IPv6 address without a zone
// index and a repeated address are logged in the "critical" category and
// skipped; an empty list means the wildcard (IPv6 "::" accepting IPv4 too in
// dual-stack mode, else 0.0.0.0). When no address can be opened, the attempt
// is repeated every 30 seconds until the stop event is signalled.
#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/net/IPAddress.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/Socket.h"

class ListeningSocket {
 public:
  static constexpr int Backlog = 128;

  // Opens a non-blocking TCP listener on the address and the configuration's
  // port. A specific IPv6 address listens for IPv6 only; the IPv6 wildcard
  // and IPv4 addresses carried as mapped addresses accept IPv4 peers too.
  // Failures close what was opened and raise the socket exceptions
  // (SocketAddrInUse when the port is taken), or NotANumeral for a zone that
  // is not an interface number.
  ListeningSocket(const IPAddress& address, const HTTPServerConfiguration& configuration);
  ListeningSocket(ListeningSocket&& other) noexcept;
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket();

  // The next pending connection, non-blocking, with its peer address (an
  // IPv4-mapped peer as plain IPv4), a counted reference to the context
  // (null for a plain port) and the configuration's mixed-mode flag. Raises
  // the socket exceptions: SocketBusyError when interrupted, SocketError
  // (EAGAIN) when nothing is pending, so the server polls first.
  Socket Accept(SSL_CTX* context);
  // As Accept, but an empty queue gives nothing instead of SocketError(EAGAIN).
  // With `noDescriptorLeft` given, running out of descriptors (EMFILE,
  // ENFILE) gives nothing too and sets it: the server's accept loop meets
  // that under load and handles it without an exception object, when
  // nothing that needs a descriptor can run.
  std::optional<Socket> TryAccept(SSL_CTX* context, bool* noDescriptorLeft = nullptr);

  int Descriptor() const { return fd_; }
  // The port the socket is bound to (the kernel's choice for port 0).
  std::uint16_t LocalPort() const;
  const IPAddress& Address() const { return address_; }

 private:
  int fd_ = -1;
  IPAddress address_;
  const HTTPServerConfiguration* configuration_;  // borrowed; outlives the listener
};

// The addresses of the configuration's binding list, after the rules above,
// with their "critical" log lines unless `logRefused` is false (for a reader
// other than the server, which has logged them once already).
std::vector<IPAddress> BindingAddresses(const HTTPServerConfiguration& configuration, bool logRefused = true);

// The default wait between two rounds of opening, in microseconds.
inline constexpr std::int64_t ListenRetryMicroseconds = 30000000;

// Appends a listener for every binding address that can be opened and
// returns true once at least one is open. Otherwise logs "Unable to start
// http server: ..." and waits `retryMicroseconds` on the stop event before
// the next round; returns false when the stop event is signalled first.
bool OpenListeningSockets(const HTTPServerConfiguration& configuration, Event& stopEvent,
                          std::vector<ListeningSocket>& listeners,
                          std::int64_t retryMicroseconds = ListenRetryMicroseconds);
