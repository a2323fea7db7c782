#include "notifications/UDPMessageSender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/setup/RandomNumbers.h"
#include "foundation/errors/LogSeam.h"
#include "notifications/ClientMessageDatagram.h"
#include "platform/net/SocketSystem.h"
#include "registration/ClientRegistrationList.h"

UDPSocketError::UDPSocketError() : ExceptionPL("Error: socket operation failed.") {}

namespace {

void LogSendFailure(std::int32_t error) {
  LogLine("critical", "ERROR: unable to send packet (Error #" + std::to_string(error) + ").\n");
}

void LogShortSend(std::int64_t sent, std::size_t length) {
  LogLine("critical", "Error: " + std::to_string(sent) + " bytes of message sent, " + std::to_string(length) +
                          " expected.\n");
}

}  // namespace

// The queued datagrams and the messages they belong to, oldest first.
// Repetitions of one message sit next to each other.
struct UDPMessageSender::Batch {
  struct Datagram {
    std::uint8_t bytes[ClientDatagramCapacity];
    std::size_t length = 0;
    sockaddr_in6 target{};  // a sockaddr_in when targetLength says so
    socklen_t targetLength = 0;
    int family = 0;
    IPAddress address;  // for the log line
    std::uint32_t command = 0;
    std::uint32_t sequence = 0;
    std::size_t message = 0;  // index in `messages`
  };
  struct Message {
    bool open = true;  // repetitions may still be queued
    bool delivered = false;
    bool failed = false;
    std::size_t waiting = 0;  // queued datagrams not yet sent or dropped
    std::string failure;
  };

  std::array<Datagram, BatchCapacity> datagrams;
  std::size_t count = 0;
  std::array<mmsghdr, BatchCapacity> headers{};
  std::array<iovec, BatchCapacity> vectors{};
  std::vector<Message> messages;
  std::size_t told = 0;  // messages[0, told) were handed to the outcome
};

UDPMessageSender::UDPMessageSender(std::uint32_t port, std::uint8_t repetitions)
    : port_(static_cast<std::uint16_t>(port)),
      repetitions_(repetitions),
      socket_(UDPSocketOptions().SetFamily(AF_INET).SetTimeout(0).SetType(SOCK_DGRAM, 0).SetDualStack(true)) {}

UDPMessageSender::~UDPMessageSender() = default;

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

UDPMessageSender::Route UDPMessageSender::Prepare(const ClientMessage& message, std::uint64_t computerID,
                                                  bool localOnly, ClientRegistrationList& registrations,
                                                  PersistentClientDelivery* persistent, std::uint32_t sequence,
                                                  std::uint8_t* bytes, std::size_t& length, IPAddress& address) {
  std::uint8_t* position = bytes;
  if (!EncodeClientMessage(position, bytes + ClientDatagramCapacity, message, sequence)) return Route::Dropped;
  length = static_cast<std::size_t>(position - bytes);

  if (persistent && persistent->IsEnabled() && persistent->Send(bytes, length, sequence, computerID))
    return Route::Delivered;
  if (localOnly && computerID != registrations.GetComputerID()) return Route::Dropped;

  if (!registrations.GetAddress(computerID, address, false)) return Route::Dropped;
  // The limited broadcast address would reach every machine of the segment.
  if (address.IsIPv4() && address.IPv4Value() == 0xFFFFFFFFu) return Route::Dropped;
  return Route::ByUDP;
}

bool UDPMessageSender::SocketServes(int family) const {
  return socket_.IsOpen() && (socket_.Family() == family || socket_.IsDualStackOpen());
}

void UDPMessageSender::LogSent(const IPAddress& address, std::uint32_t command, std::uint32_t sequence) const {
  const auto text = address.ToText();
  LogLine("debug", "Sent UDP ping to " + std::string(AsStringView(text.Text())) + " command id=" +
                       std::to_string(command) + ", seq#=" + std::to_string(sequence));
}

bool UDPMessageSender::SendOnce(const ClientMessage& message, std::uint64_t computerID, bool localOnly,
                                ClientRegistrationList& registrations, PersistentClientDelivery* persistent,
                                std::uint32_t sequence) {
  std::uint8_t buffer[ClientDatagramCapacity];
  std::size_t length = 0;
  IPAddress address;
  const Route route =
      Prepare(message, computerID, localOnly, registrations, persistent, sequence, buffer, length, address);
  if (route != Route::ByUDP) return route == Route::Delivered;

  const SocketAddressEntry target(address, port_, true);
  socket_.EnsureFamily(target.family);
  if (!socket_.IsOpen()) throw UDPSocketError();

  const std::int32_t sent = socket_.SendTo(buffer, length, 0, target.Address(), target.length);
  if (sent == -1) {
    LogSendFailure(socket_.LastError());
    throw UDPSocketError();
  }
  if (static_cast<std::size_t>(sent) == length) {
    if (IsLogCategoryEnabled("debug")) LogSent(address, message.command, sequence);
    return true;
  }
  LogShortSend(sent, length);
  throw UDPSocketError();
}

void UDPMessageSender::Queue(const ClientMessage& message, std::uint64_t computerID, bool localOnly,
                             ClientRegistrationList& registrations, PersistentClientDelivery* persistent,
                             const Outcome& outcome) {
  if (!batch_) batch_ = std::make_unique<Batch>();
  Batch& batch = *batch_;
  const std::uint32_t sequence = NextSequence();
  batch.messages.emplace_back();
  // Flush keeps an open message but moves it to the front, so it is always
  // found as the last one.
  try {
    for (unsigned attempt = 0; attempt < repetitions_; ++attempt) {
      if (batch.messages.back().failed) break;  // Send's repetitions end at a failure too
      std::uint8_t buffer[ClientDatagramCapacity];
      std::size_t length = 0;
      IPAddress address;
      const Route route =
          Prepare(message, computerID, localOnly, registrations, persistent, sequence, buffer, length, address);
      if (route == Route::Delivered) batch.messages.back().delivered = true;
      if (route != Route::ByUDP) continue;

      const SocketAddressEntry target(address, port_, true);
      if (!SocketServes(target.family)) {
        // What is queued leaves by the socket it was queued for.
        Flush(outcome);
        if (batch.messages.back().failed) break;
        socket_.EnsureFamily(target.family);
        if (!socket_.IsOpen()) throw UDPSocketError();
      }
      if (batch.count == BatchCapacity) {
        Flush(outcome);
        if (batch.messages.back().failed) break;
      }
      Batch::Datagram& datagram = batch.datagrams[batch.count++];
      std::memcpy(datagram.bytes, buffer, length);
      datagram.length = length;
      std::memcpy(&datagram.target, target.Address(), target.length);
      datagram.targetLength = target.length;
      datagram.family = target.family;
      datagram.address = address;
      datagram.command = message.command;
      datagram.sequence = sequence;
      datagram.message = batch.messages.size() - 1;
      ++batch.messages.back().waiting;
    }
  } catch (const std::exception& failure) {
    // Whatever was queued before went out before the failure, as with Send.
    Flush(outcome);
    Batch::Message& failed = batch.messages.back();
    if (!failed.failed) {
      failed.failed = true;
      failed.failure = failure.what();
      socket_.Close();
    }
  }
  batch.messages.back().open = false;
  Resolve(outcome);
}

void UDPMessageSender::Resolve(const Outcome& outcome) {
  Batch& batch = *batch_;
  while (batch.told < batch.messages.size()) {
    Batch::Message& message = batch.messages[batch.told];
    if (message.open || (!message.failed && message.waiting != 0)) return;
    ++batch.told;
    outcome(message.delivered && !message.failed, message.failed ? &message.failure : nullptr);
  }
}

void UDPMessageSender::Flush(const Outcome& outcome) {
  if (!batch_) return;
  Batch& batch = *batch_;
  const std::size_t count = batch.count;
  for (std::size_t i = 0; i < count; ++i) {
    Batch::Datagram& datagram = batch.datagrams[i];
    batch.vectors[i] = iovec{datagram.bytes, datagram.length};
    msghdr& header = batch.headers[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &datagram.target;
    header.msg_namelen = datagram.targetLength;
    header.msg_iov = &batch.vectors[i];
    header.msg_iovlen = 1;
    batch.headers[i].msg_len = 0;
  }

  // Marks the message of the datagram at `at` failed, closes the socket
  // (the next datagram opens a fresh one) and steps past the message's
  // later repetitions.
  const auto fail = [&](std::size_t at, std::string text) {
    Batch::Message& message = batch.messages[batch.datagrams[at].message];
    message.failed = true;
    message.failure = std::move(text);
    socket_.Close();
    std::size_t next = at + 1;
    while (next < count && batch.datagrams[next].message == batch.datagrams[at].message) ++next;
    message.waiting = 0;
    return next;
  };

  // Asked once per batch, not per datagram: each answer fetches the current
  // log sink, and the batch leaves within microseconds anyway.
  const bool debug = IsLogCategoryEnabled("debug");
  std::size_t next = 0;
  while (next < count) {
    const Batch::Datagram& first = batch.datagrams[next];
    if (!SocketServes(first.family)) {
      socket_.EnsureFamily(first.family);
      if (!socket_.IsOpen()) {
        next = fail(next, UDPSocketError().what());
        Resolve(outcome);
        continue;
      }
    }
    // The kernel stops at the first datagram it cannot send and reports
    // how many went before it; that one's error comes from sending again.
    const int sent = socket_.SendMany(&batch.headers[next], static_cast<unsigned>(count - next));
    if (sent <= 0) {
      LogSendFailure(socket_.LastError());
      next = fail(next, UDPSocketError().what());
      Resolve(outcome);
      continue;
    }
    const std::size_t end = next + static_cast<std::size_t>(sent);
    bool shortSend = false;
    for (; next < end; ++next) {
      const Batch::Datagram& datagram = batch.datagrams[next];
      Batch::Message& message = batch.messages[datagram.message];
      if (message.failed) continue;  // went out after its message's short send
      --message.waiting;
      const std::size_t length = batch.headers[next].msg_len;
      if (length == datagram.length) {
        message.delivered = true;
        if (debug) LogSent(datagram.address, datagram.command, datagram.sequence);
      } else {
        // UDP sends a datagram whole or not at all; kept as Send has it.
        LogShortSend(static_cast<std::int64_t>(length), datagram.length);
        message.failed = true;
        message.failure = UDPSocketError().what();
        message.waiting = 0;
        shortSend = true;
      }
      Resolve(outcome);
    }
    if (shortSend) socket_.Close();
  }
  batch.count = 0;
  Resolve(outcome);

  // Only a message still being queued stays, at the front.
  if (batch.told == batch.messages.size()) {
    batch.messages.clear();
  } else {
    Batch::Message open = std::move(batch.messages.back());
    batch.messages.clear();
    batch.messages.push_back(std::move(open));
  }
  batch.told = 0;
}
