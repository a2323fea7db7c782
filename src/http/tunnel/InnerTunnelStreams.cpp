#include "http/tunnel/InnerTunnelStreams.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

std::mutex streamsLock;
// Local port -> the DMZ relay's address. At most one entry per port: the
// system gives a port to one connection to the HTTP port at a time.
std::map<std::uint16_t, std::string>& Streams() {
  static std::map<std::uint16_t, std::string> streams;
  return streams;
}

void Forget(std::uint16_t port) {
  if (port == 0) return;
  std::lock_guard<std::mutex> hold(streamsLock);
  Streams().erase(port);
}

}  // namespace

InnerTunnelStreams::Mark::~Mark() { Forget(port_); }

InnerTunnelStreams::Mark& InnerTunnelStreams::Mark::operator=(Mark&& other) noexcept {
  if (this != &other) {
    Forget(port_);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

InnerTunnelStreams::Mark InnerTunnelStreams::Add(std::uint16_t localPort, std::string dmzAddress) {
  if (localPort == 0) return Mark();
  std::lock_guard<std::mutex> hold(streamsLock);
  Streams()[localPort] = std::move(dmzAddress);
  return Mark(localPort);
}

std::optional<std::string> InnerTunnelStreams::Find(std::uint16_t peerPort) {
  std::lock_guard<std::mutex> hold(streamsLock);
  const auto found = Streams().find(peerPort);
  if (found == Streams().end()) return std::nullopt;
  return found->second;
}
