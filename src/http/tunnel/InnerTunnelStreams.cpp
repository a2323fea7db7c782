#include "http/tunnel/InnerTunnelStreams.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace {

std::mutex streamsLock;
// A stream's ends -> the DMZ relay's address. The system gives one pair of
// ends to one connection at a time.
std::map<InnerTunnelStreams::Ends, std::string>& Streams() {
  static std::map<InnerTunnelStreams::Ends, std::string> streams;
  return streams;
}

void Forget(const std::optional<InnerTunnelStreams::Ends>& ends) {
  if (!ends) return;
  std::lock_guard<std::mutex> hold(streamsLock);
  Streams().erase(*ends);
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

InnerTunnelStreams::Mark::~Mark() { Forget(ends_); }

InnerTunnelStreams::Mark& InnerTunnelStreams::Mark::operator=(Mark&& other) noexcept {
  if (this != &other) {
    Forget(ends_);
    ends_ = std::exchange(other.ends_, std::nullopt);
  }
  return *this;
}

InnerTunnelStreams::Mark InnerTunnelStreams::Add(int descriptor, std::string dmzAddress) {
  const std::optional<End> local = SocketEnd(descriptor, true);
  const std::optional<End> remote = SocketEnd(descriptor, false);
  if (!local || !remote) return Mark();
  const Ends ends{*local, *remote};
  std::lock_guard<std::mutex> hold(streamsLock);
  Streams()[ends] = std::move(dmzAddress);
  return Mark(ends);
}

std::optional<std::string> InnerTunnelStreams::FindAccepted(int descriptor) {
  const std::optional<End> peer = SocketEnd(descriptor, false);
  const std::optional<End> own = SocketEnd(descriptor, true);
  if (!peer || !own) return std::nullopt;
  std::lock_guard<std::mutex> hold(streamsLock);
  const auto found = Streams().find(Ends{*peer, *own});
  if (found == Streams().end()) return std::nullopt;
  return found->second;
}
