#pragma once
// UDPMessageSender: delivers one client message to one computer, first
// through a persistent connection the client (or a neighbour of its subnet)
// holds open, else as a UDP datagram to the computer's registered address.
// Built for one message or kept for a run of them (the client notifier's);
// its socket is opened only when a datagram really goes out by UDP, and then
// serves every later datagram of the sender.
//
//   UDPMessageSender sender(port, repetitions);
//   sender.Send(message, computerID, localOnly, registrations, persistent);
//
// Every repetition of a message carries the same random sequence number, so
// a client acts on it once. The numbers come from the strong generator in
// draws of SequenceStock at a time: one draw per message cost more than the
// datagram's whole trip through the kernel.
#include <array>
#include <cstddef>
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "notifications/ClientNotificationMessage.h"
#include "platform/net/UDPSocket.h"

class ClientRegistrationList;

// "Error: socket operation failed."
class UDPSocketError : public ExceptionPL {
 public:
  UDPSocketError();
};

// The persistent client connections as the sender sees them: whether any are
// enabled, and an offer of the datagram bytes that answers true only when
// they went out over a held connection.
class PersistentClientDelivery {
 public:
  virtual ~PersistentClientDelivery() = default;
  virtual bool IsEnabled() = 0;
  virtual bool Send(const std::uint8_t* bytes, std::size_t length, std::uint32_t sequence,
                    std::uint64_t computerID) = 0;
};

class UDPMessageSender {
 public:
  // Only the low 16 bits of the port and 8 bits of the count are used.
  UDPMessageSender(std::uint32_t port, std::uint8_t repetitions);
  UDPMessageSender(const UDPMessageSender&) = delete;
  UDPMessageSender& operator=(const UDPMessageSender&) = delete;

  // Repeats SendOnce as often as the count says, even after a success; true
  // when any attempt delivered. UDPSocketError ends the repetitions. A null
  // `persistent` means the relay holds no persistent client connections.
  bool Send(const ClientMessage& message, std::uint64_t computerID, bool localOnly,
            ClientRegistrationList& registrations, PersistentClientDelivery* persistent);
  bool SendOnce(const ClientMessage& message, std::uint64_t computerID, bool localOnly,
                ClientRegistrationList& registrations, PersistentClientDelivery* persistent, std::uint32_t sequence);

  const UDPSocket& Socket() const { return socket_; }

  static constexpr std::size_t SequenceStock = 64;

 private:
  std::uint32_t NextSequence();

  std::uint16_t port_;
  std::uint8_t repetitions_;
  std::array<std::uint32_t, SequenceStock> sequences_{};
  std::size_t nextSequence_ = SequenceStock;  // all taken
  UDPSocket socket_;
};
