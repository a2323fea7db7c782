/*
 * Passes demands from other threads to the server thread: a request is stored under the lock and
 * wakes the server, which collects all that is waiting with one Take.
 */
#include "relay/server/ServerRefreshRequests.h"

#include <utility>

void ServerRefreshRequests::RequestTLSSettings(bool requireTLS13, UStringRef<UTF8> cipherList) {
  const std::lock_guard<std::mutex> hold(lock_);
  pending_.tls = TLSSettings{requireTLS13, CopiedUString<UTF8>(cipherList)};
  WakeLocked();
}

void ServerRefreshRequests::RequestTrustStoreReload() {
  const std::lock_guard<std::mutex> hold(lock_);
  pending_.reloadTrustStore = true;
  WakeLocked();
}

void ServerRefreshRequests::Attach(std::function<void()> wake) {
  const std::lock_guard<std::mutex> hold(lock_);
  wake_ = std::move(wake);
  if (pending_.tls || pending_.reloadTrustStore) WakeLocked();
}

ServerRefreshRequests::Pending ServerRefreshRequests::Take() {
  const std::lock_guard<std::mutex> hold(lock_);
  // Cleared under the lock, so a demand that comes after this sets the flag again.
  hasPending_.store(false, std::memory_order_release);
  return std::exchange(pending_, Pending());
}

// Call with lock_ held; wake_ then runs under it too, so it must not call Take or make a request.
void ServerRefreshRequests::WakeLocked() {
  hasPending_.store(true, std::memory_order_release);
  // Under the lock, so that a server detaching meanwhile is never woken
  // after it is gone.
  if (wake_) wake_();
}
