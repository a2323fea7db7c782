#include "http/tunnel/DMZTakeOver.h"

#include <unistd.h>

#include "foundation/errors/LogSeam.h"

bool IsListedTunnelPeer(const std::vector<CopiedUString<UTF8>>& allowed, std::string_view address) {
  for (const CopiedUString<UTF8>& entry : allowed)
    if (AsStringView(entry.Ref()) == address) return true;
  return false;
}

DMZTakeOver::DMZTakeOver(std::uint16_t httpPort, std::uint16_t plumberPort, TubeTiming timing,
                         TunnelStatePublisher& state)
    : httpPort_(httpPort), plumberPort_(plumberPort), timing_(timing), state_(state) {}

DMZTakeOver::~DMZTakeOver() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  server_.reset();
}

bool DMZTakeOver::IsAllowedPeer(std::string_view address) const {
  return IsListedTunnelPeer(ReadParentRelayIPs(), address);
}

bool DMZTakeOver::Accepts(const std::string& address) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return server_ == nullptr || !server_->IsRunningEnd() || server_->PeerAddress() == address;
}

bool DMZTakeOver::TakeOver(const std::string& address, const std::function<void()>& answer, int descriptor,
                           std::shared_ptr<void> connectionOwner) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!Accepts(address)) {
    ::close(descriptor);
    return false;
  }
  try {
    // The old end goes first: while it listens, the new end could not bind
    // the local tunnel port. The new end is built (its port bound) before
    // the answer, so that the parent is told "200" only for a tunnel that
    // exists; a failure leaves the request unanswered and its connection
    // closed.
    server_.reset();
    auto server = std::make_unique<PlumberServer>(address, httpPort_, plumberPort_, timing_, state_);
    answer();
    server->KeepConnectionOwner(std::move(connectionOwner));
    const int adopted = descriptor;
    descriptor = -1;
    server->Start(adopted);
    server_ = std::move(server);
  } catch (...) {
    if (descriptor >= 0) ::close(descriptor);
    throw;
  }
  return true;
}

void DMZTakeOver::Collect() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (server_ != nullptr && !server_->IsRunningEnd()) server_.reset();
}

bool DMZTakeOver::HasRunningEnd() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return server_ != nullptr && server_->IsRunningEnd();
}
