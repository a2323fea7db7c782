#include "platform/net/ListeningSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include "foundation/text/Format.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextOperations.h"
#include "platform/net/SocketCalls.h"
#include "platform/net/SocketSystem.h"

namespace {

constexpr std::string_view kIllegalBindingAddress = "Illegal binding-address specification: {msg}";
constexpr std::string_view kLinkLocalWithoutZone =
    "Illegal binding-address specification: {addr} is a link-local IPV6 address and thus requires a zone index.";
constexpr std::string_view kDuplicateAddress = "Ignoring duplicate address: ";
constexpr std::string_view kOpeningSocket = "Opening socket with IP address: ";
constexpr std::string_view kCannotListen = "Can't listen on address [{ip}]: {msg}";
constexpr std::string_view kUnableToStart =
    "Unable to start http server: socket may already be in use on port {p},  next retry in {x} seconds";

void LogCritical(const CopiedUString<UTF8>& line) {
  LogMessage(MakeRef("critical")) << line.Ref();
}

UStringRef<UTF8> MessageOf(const std::exception& e, CopiedUString<UTF8>& holder) {
  if (const auto* d = dynamic_cast<const DebuggableException*>(&e)) return d->Description();
  holder = CopiedUString<UTF8>(MakeRef(e.what()));
  return holder.Ref();
}

}  // namespace

ListeningSocket::ListeningSocket(const IPAddress& address, const HTTPServerConfiguration& configuration)
    : address_(address), configuration_(&configuration) {
  const SocketAddressEntry entry(address, configuration.PortNumber, true);
  fd_ = SocketCreate(entry.family, SOCK_STREAM, IPPROTO_TCP);
  try {
    if (entry.family == AF_INET6 && UseDualStack()) {
      // A specific IPv6 address serves IPv6 only; the wildcard "::" and IPv4
      // addresses carried as mapped addresses take IPv4 peers as well.
      const bool specific = !entry.mapped && std::any_of(address.Bytes(), address.Bytes() + 16,
                                                         [](std::uint8_t b) { return b != 0; });
      SocketSetIntOption(fd_, IPPROTO_IPV6, IPV6_V6ONLY, specific ? 1 : 0);
    }
    SocketSetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
    SocketSetNonBlocking(fd_);
    SocketBind(fd_, entry.Address(), entry.length);
    SocketListen(fd_, Backlog);
  } catch (...) {
    ::close(std::exchange(fd_, -1));
    throw;
  }
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(other.address_), configuration_(other.configuration_) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = other.address_;
    configuration_ = other.configuration_;
  }
  return *this;
}

ListeningSocket::~ListeningSocket() {
  if (fd_ != -1) ::close(fd_);
}

std::optional<Socket> ListeningSocket::TryAccept(SSL_CTX* context, bool* noDescriptorLeft) {
  sockaddr_in6 peer{};  // 28 bytes: room for either family
  socklen_t length = sizeof peer;
  // Close-on-exec and non-blocking from birth: child processes inherit no
  // connection, and no second call makes the socket non-blocking.
  const int result = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // An empty queue is the usual end of a burst of accepts, not a failure.
  if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  if (result < 0 && noDescriptorLeft != nullptr && (errno == EMFILE || errno == ENFILE)) {
    *noDescriptorLeft = true;
    return std::nullopt;
  }
  int fd = CheckSocketResult(result);
  IPAddress peerAddress = IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr*>(&peer));
  peerAddress.UnmapIPv4();
  return Socket(fd, context, peerAddress, configuration_->AllowSSLMixedMode);
}

Socket ListeningSocket::Accept(SSL_CTX* context) {
  std::optional<Socket> accepted = TryAccept(context);
  if (!accepted) RaiseSocketError(EAGAIN);
  return std::move(*accepted);
}

std::uint16_t ListeningSocket::LocalPort() const {
  sockaddr_in6 local{};
  socklen_t length = sizeof local;
  CheckSocketResult(::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length));
  // sin_port and sin6_port lie at the same offset.
  return ntohs(local.sin6_port);
}

std::vector<IPAddress> BindingAddresses(const HTTPServerConfiguration& configuration, bool logRefused) {
  std::vector<IPAddress> addresses;
  const UStringRef<UTF8> text = configuration.BindAddressList.Ref();
  if (text.IsEmpty()) {
    addresses.push_back(UseDualStack() ? IPAddress::ParseText(MakeRef("::")) : IPAddress());
    return addresses;
  }
  for (const UStringRef<UTF8> piece : SplitUString(text, MakeRef(";"), true, true)) {
    IPAddress address;
    bool legal = false;
    try {
      address = IPAddress(piece);
      legal = address.IsValid();
    } catch (const NumeralTooLarge&) {
      // A number too large for any address part is as illegal as any other
      // malformed piece: skip it rather than abandon the whole list.
    }
    if (!legal) {
      if (logRefused && IsLogCategoryEnabled(MakeRef("critical"))) {
        LogCritical(RenderFormatText(MakeRef(kIllegalBindingAddress), piece));
      }
      continue;
    }
    if (address.IsIPv6LinkLocal() && !address.HasZone()) {
      if (logRefused && IsLogCategoryEnabled(MakeRef("critical"))) {
        LogCritical(RenderFormatText(MakeRef(kLinkLocalWithoutZone), piece));
      }
      continue;
    }
    const bool duplicate = std::any_of(addresses.begin(), addresses.end(),
                                       [&](const IPAddress& a) { return a.IsIdentical(address); });
    if (duplicate) {
      if (logRefused && IsLogCategoryEnabled(MakeRef("critical"))) {
        LogMessage(MakeRef("critical")) << kDuplicateAddress << piece;
      }
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

bool OpenListeningSockets(const HTTPServerConfiguration& configuration, Event& stopEvent,
                          std::vector<ListeningSocket>& listeners, std::int64_t retryMicroseconds) {
  while (true) {
    for (const IPAddress& address : BindingAddresses(configuration)) {
      const auto addressText = address.ToText();
      if (IsLogCategoryEnabled(MakeRef("debug"))) {
        LogMessage(MakeRef("debug")) << kOpeningSocket << addressText.Text();
      }
      try {
        listeners.emplace_back(address, configuration);
      } catch (const std::exception& e) {
        if (IsLogCategoryEnabled(MakeRef("critical"))) {
          CopiedUString<UTF8> holder;
          LogCritical(RenderFormatText(MakeRef(kCannotListen), addressText.Text(), MessageOf(e, holder)));
        }
      }
    }
    if (!listeners.empty()) return true;
    if (IsLogCategoryEnabled(MakeRef("critical"))) {
      LogCritical(RenderFormatText(MakeRef(kUnableToStart), DecimalText(configuration.PortNumber),
                                   DecimalText(retryMicroseconds / 1000000)));
    }
    if (stopEvent.Wait(retryMicroseconds)) return false;
  }
}
