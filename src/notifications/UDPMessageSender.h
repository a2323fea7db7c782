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
//
// A run of messages can also be queued (Queue, Flush): the datagrams then
// reach the kernel up to BatchCapacity at a time in one sendmmsg call, and
// the fixed cost of a system call is paid once for all of them. Nothing on
// the wire changes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "foundation/net/IPAddress.h"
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
  ~UDPMessageSender();
  UDPMessageSender(const UDPMessageSender&) = delete;
  UDPMessageSender& operator=(const UDPMessageSender&) = delete;

  // Repeats SendOnce as often as the count says, even after a success; true
  // when any attempt delivered. UDPSocketError ends the repetitions. A null
  // `persistent` means the relay holds no persistent client connections.
  bool Send(const ClientMessage& message, std::uint64_t computerID, bool localOnly,
            ClientRegistrationList& registrations, PersistentClientDelivery* persistent);
  bool SendOnce(const ClientMessage& message, std::uint64_t computerID, bool localOnly,
                ClientRegistrationList& registrations, PersistentClientDelivery* persistent, std::uint32_t sequence);

  // Told of each queued message once, in queue order: whether any
  // repetition went out, or the failure that ended its repetitions (then
  // `delivered` is false). Called from inside Queue and Flush.
  using Outcome = std::function<void(bool delivered, const std::string* failure)>;

  // Send's decisions for each repetition, taken now and in the same order
  // (held connection, local-only, registered address), but a datagram for
  // UDP waits in the batch. The batch goes out when full, on Flush, and
  // before anything that needs another socket, so every datagram leaves by
  // the socket Send would have used. A failed datagram is logged as Send
  // logs it, its message's later repetitions are dropped, the socket is
  // closed and the next datagram opens a fresh one; the rest of the batch
  // still goes out, once each, from the first unsent datagram on.
  void Queue(const ClientMessage& message, std::uint64_t computerID, bool localOnly,
             ClientRegistrationList& registrations, PersistentClientDelivery* persistent, const Outcome& outcome);
  // Sends every queued datagram; tells `outcome` of each message that is
  // then complete.
  void Flush(const Outcome& outcome);

  const UDPSocket& Socket() const { return socket_; }

  static constexpr std::size_t SequenceStock = 64;
  // 64 datagrams per system call: the call's fixed cost is spread thin by
  // then, and the batch's buffers (512 bytes a datagram) stay near 40 KB.
  static constexpr std::size_t BatchCapacity = 64;

 private:
  struct Batch;
  enum class Route { Delivered, Dropped, ByUDP };

  std::uint32_t NextSequence();
  // One repetition up to the socket: encodes it into `bytes` (of
  // ClientDatagramCapacity), offers it to a held connection, applies the
  // local-only rule and finds the registered address.
  Route Prepare(const ClientMessage& message, std::uint64_t computerID, bool localOnly,
                ClientRegistrationList& registrations, PersistentClientDelivery* persistent, std::uint32_t sequence,
                std::uint8_t* bytes, std::size_t& length, IPAddress& address);
  // Whether the open socket can send to the family without reopening.
  bool SocketServes(int family) const;
  // The debug line of a datagram sent; the caller checked the category.
  void LogSent(const IPAddress& address, std::uint32_t command, std::uint32_t sequence) const;
  // Tells `outcome` of every complete message at the front of the batch.
  void Resolve(const Outcome& outcome);

  std::uint16_t port_;
  std::uint8_t repetitions_;
  std::array<std::uint32_t, SequenceStock> sequences_{};
  std::size_t nextSequence_ = SequenceStock;  // all taken
  UDPSocket socket_;
  std::unique_ptr<Batch> batch_;  // made at the first Queue
};
