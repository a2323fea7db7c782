#include "http/tunnel/InnerTunnelStreams.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace {

struct Entry {
  // Which mark holds the entry.
  std::uint64_t serial = 0;
  std::string dmzAddress;
};

std::mutex streamsLock;
std::uint64_t lastSerial = 0;
// A stream's ends -> the DMZ relay's address. The system gives one pair of
// ends to one open connection at a time; the newest stream with them holds
// the entry.
std::map<InnerTunnelStreams::Ends, Entry>& Streams() {
  static std::map<InnerTunnelStreams::Ends, Entry> streams;
  return streams;
}

void Forget(const std::optional<InnerTunnelStreams::Ends>& ends, std::uint64_t serial) {
  if (!ends) return;
  std::lock_guard<std::mutex> hold(streamsLock);
  const auto found = Streams().find(*ends);
  if (found != Streams().end() && found->second.serial == serial) Streams().erase(found);
}

InnerTunnelStreams::Mark Enter(const InnerTunnelStreams::Ends& ends, std::string dmzAddress) {
  std::lock_guard<std::mutex> hold(streamsLock);
  const std::uint64_t serial = ++lastSerial;
  Streams()[ends] = Entry{serial, std::move(dmzAddress)};
  return InnerTunnelStreams::Mark(ends, serial);
}

std::optional<InnerTunnelStreams::End> EndOf(const sockaddr_storage& address) {
  InnerTunnelStreams::End end;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    end.address[10] = 0xff;
    end.address[11] = 0xff;
    std::memcpy(end.address.data() + 12, &v4.sin_addr, 4);
    end.port = ntohs(v4.sin_port);
    return end;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(end.address.data(), &v6.sin6_addr, 16);
    end.port = ntohs(v6.sin6_port);
    return end;
  }
  return std::nullopt;
}

// The socket's own end (getsockname) or its peer's (getpeername).
std::optional<InnerTunnelStreams::End> SocketEnd(int descriptor, bool own) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int result = own ? ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  if (result != 0) return std::nullopt;
  return EndOf(address);
}

}  // namespace

InnerTunnelStreams::Mark::~Mark() { Forget(ends_, serial_); }

InnerTunnelStreams::Mark& InnerTunnelStreams::Mark::operator=(Mark&& other) noexcept {
  if (this != &other) {
    Forget(ends_, serial_);
    ends_ = std::exchange(other.ends_, std::nullopt);
    serial_ = other.serial_;
  }
  return *this;
}

InnerTunnelStreams::Mark InnerTunnelStreams::Add(int descriptor, std::string dmzAddress) {
  const std::optional<End> local = SocketEnd(descriptor, true);
  const std::optional<End> remote = SocketEnd(descriptor, false);
  if (!local || !remote) return Mark();
  return Enter(Ends{*local, *remote}, std::move(dmzAddress));
}

InnerTunnelStreams::Mark InnerTunnelStreams::AddBeforeConnect(int descriptor, const sockaddr* remote,
                                                               std::string dmzAddress) {
  sockaddr_storage address{};
  std::memcpy(&address, remote, remote->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  const std::optional<End> local = SocketEnd(descriptor, true);
  const std::optional<End> far = EndOf(address);
  // Unbound, the local end has no port yet.
  if (!local || !far || local->port == 0) return Mark();
  return Enter(Ends{*local, *far}, std::move(dmzAddress));
}

std::optional<std::string> InnerTunnelStreams::FindAccepted(int descriptor) {
  // Asked for every connection from this machine, on accept and for each of
  // its requests: with no stream marked (no DMZ tunnel, as on most relays)
  // the answer is known without asking the system for the socket's ends. A
  // stream is marked before it connects, so before the server accepts it.
  {
    std::lock_guard<std::mutex> hold(streamsLock);
    if (Streams().empty()) return std::nullopt;
  }
  const std::optional<End> peer = SocketEnd(descriptor, false);
  const std::optional<End> own = SocketEnd(descriptor, true);
  if (!peer || !own) return std::nullopt;
  std::lock_guard<std::mutex> hold(streamsLock);
  const auto found = Streams().find(Ends{*peer, *own});
  if (found == Streams().end()) return std::nullopt;
  return found->second.dmzAddress;
}
