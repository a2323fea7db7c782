#include "notifications/UDPMessageSender.h"

#include <cstring>
#include <string>
#include <vector>

#include "crypto/setup/RandomNumbers.h"
#include "foundation/errors/LogSeam.h"
#include "notifications/ClientMessageDatagram.h"
#include "platform/net/SocketSystem.h"
#include "registration/ClientRegistrationList.h"

UDPSocketError::UDPSocketError() : ExceptionPL("Error: socket operation failed.") {}

UDPMessageSender::UDPMessageSender(std::uint32_t port, std::uint8_t repetitions)
    : port_(static_cast<std::uint16_t>(port)),
      repetitions_(repetitions),
      socket_(UDPSocketOptions().SetFamily(AF_INET).SetTimeout(0).SetType(SOCK_DGRAM, 0).SetDualStack(true)) {}

std::uint32_t UDPMessageSender::NextSequence() {
  if (nextSequence_ == SequenceStock) {
    const std::vector<std::uint8_t> drawn = RandomBytes(sizeof sequences_);
    std::memcpy(sequences_.data(), drawn.data(), sizeof sequences_);
    nextSequence_ = 0;
  }
  return sequences_[nextSequence_++];
}

bool UDPMessageSender::Send(const ClientMessage& message, std::uint64_t computerID, bool localOnly,
                            ClientRegistrationList& registrations, PersistentClientDelivery* persistent) {
  const std::uint32_t sequence = NextSequence();
  bool delivered = false;
  for (unsigned attempt = 0; attempt < repetitions_; ++attempt) {
    if (SendOnce(message, computerID, localOnly, registrations, persistent, sequence)) delivered = true;
  }
  return delivered;
}

bool UDPMessageSender::SendOnce(const ClientMessage& message, std::uint64_t computerID, bool localOnly,
                                ClientRegistrationList& registrations, PersistentClientDelivery* persistent,
                                std::uint32_t sequence) {
  std::uint8_t buffer[ClientDatagramCapacity];
  std::uint8_t* position = buffer;
  if (!EncodeClientMessage(position, buffer + sizeof buffer, message, sequence)) return false;
  const std::size_t length = static_cast<std::size_t>(position - buffer);

  if (persistent && persistent->IsEnabled() && persistent->Send(buffer, length, sequence, computerID)) return true;
  if (localOnly && computerID != registrations.GetComputerID()) return false;

  IPAddress address;
  if (!registrations.GetAddress(computerID, address, false)) return false;
  // The limited broadcast address would reach every machine of the segment.
  if (address.IsIPv4() && address.IPv4Value() == 0xFFFFFFFFu) return false;

  const SocketAddressEntry target(address, port_, true);
  socket_.EnsureFamily(target.family);
  if (!socket_.IsOpen()) throw UDPSocketError();

  const std::int32_t sent = socket_.SendTo(buffer, length, 0, target.Address(), target.length);
  if (sent == -1) {
    LogLine("critical", "ERROR: unable to send packet (Error #" + std::to_string(socket_.LastError()) + ").\n");
    throw UDPSocketError();
  }
  if (static_cast<std::size_t>(sent) == length) {
    if (IsLogCategoryEnabled("debug")) {
      const auto text = address.ToText();
      LogLine("debug", "Sent UDP ping to " + std::string(AsStringView(text.Text())) +
                           " command id=" + std::to_string(message.command) + ", seq#=" + std::to_string(sequence));
    }
    return true;
  }
  LogLine("critical", "Error: " + std::to_string(sent) + " bytes of message sent, " + std::to_string(length) +
                          " expected.\n");
  throw UDPSocketError();
}
