#pragma once
// OCSPCache: the process-wide cache of server-certificate revocation status,
// keyed by server name ("host" or "host:port"). The requester consults it
// before connecting (a server known good is contacted without a revocation
// check, one known revoked is not contacted at all) and the revocation check
// in the TLS handshake stores what it found. An entry expires a lifetime
// after its status last changed; a lifetime of 0 turns caching off.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "foundation/text/UStringRef.h"
#include "platform/threads/Locks.h"

class OCSPCache {
 public:
  static constexpr std::int32_t Good = 0;
  static constexpr std::int32_t Revoked = 1;
  static constexpr std::int32_t Unknown = 2;

  // The clock gives microseconds since 1970 (whole seconds); tests pass their own.
  explicit OCSPCache(std::function<std::int64_t()> clock = {});
  static OCSPCache& Instance();

  // Reads _VLTRelay_HTTPRequester_OCSPCacheHours (default 6).
  void SetLifetimeHours();
  void SetLifetimeHours(std::uint32_t hours) { lifetimeHours_.store(hours, std::memory_order_relaxed); }

  // The cached status, or Unknown when nothing valid is cached.
  std::int32_t Lookup(UStringRef<UTF8> serverName);
  // 1 when the entry changed, 0 when it already held that status (the time
  // is then not refreshed).
  std::int32_t Store(UStringRef<UTF8> serverName, std::int32_t status);

 private:
  struct Entry {
    std::int64_t changed = 0;
    std::int32_t status = 16;  // no status stored yet
  };

  std::function<std::int64_t()> clock_;
  RecursiveMutex mutex_;
  std::map<std::string, Entry> entries_;
  // Written without the mutex: a changed setting needs no ordering with lookups.
  // Every request sender sets it from the settings as it is made, on
  // whatever thread that runs, outside the entries' lock.
  std::atomic<std::uint32_t> lifetimeHours_{6};
};
