#pragma once
// What the gather thread asks of the relay's HTTP server when a gathered
// action-site masthead changes the TLS demand or the certificates that sign
// it. The server thread owns the TLS context and the client trust store, so
// the demands wait here until it takes them at its next pass, woken for it.
// Nothing goes over the network: the server applies them whatever addresses
// it listens on, and no request from outside can pose as them.
//
//   ServerRefreshRequests refreshes;
//   refreshes.RequestTLSSettings(true, MakeRef(""));      // any thread
//   refreshes.Attach([&server] { server.Sender().WakeServer(); });
//   ServerRefreshRequests::Pending pending = refreshes.Take();   // server thread
//
// Demands made before a server is attached wait for it; a later TLS demand
// replaces an earlier one not yet taken.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "foundation/text/UString.h"

class ServerRefreshRequests {
 public:
  struct TLSSettings {
    bool requireTLS13 = false;
    // Empty: the server's default cipher list.
    CopiedUString<UTF8> cipherList;
  };
  struct Pending {
    std::optional<TLSSettings> tls;
    bool reloadTrustStore = false;
  };

  void RequestTLSSettings(bool requireTLS13, UStringRef<UTF8> cipherList);
  void RequestTrustStoreReload();
  // The server's wake-up, called after every demand (an empty function
  // detaches); called at once when demands are waiting already.
  void Attach(std::function<void()> wake);

  bool HasPending() const { return hasPending_.load(std::memory_order_acquire); }
  Pending Take();

 private:
  void WakeLocked();

  std::mutex lock_;
  Pending pending_;              // lock_
  std::function<void()> wake_;   // lock_
  std::atomic<bool> hasPending_{false};
};
