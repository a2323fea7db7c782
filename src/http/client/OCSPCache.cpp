/*
 * Keeps the last status stored per server name in a map guarded by one mutex. Lookup removes an
 * expired entry as it meets it; no separate sweep runs.
 */
#include "http/client/OCSPCache.h"

#include "crypto/setup/CurrentTime.h"
#include "settings/TypedSettings.h"

OCSPCache::OCSPCache(std::function<std::int64_t()> clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return CurrentLocalTimePoint(); };
}

OCSPCache& OCSPCache::Instance() {
  static OCSPCache cache;
  return cache;
}

void OCSPCache::SetLifetimeHours() {
  const ConfigurationNumber hours(2, "VLTRelay", "HTTPRequester", "OCSPCacheHours", 6);
  lifetimeHours_.store(hours.Value(), std::memory_order_relaxed);
}

std::int32_t OCSPCache::Lookup(UStringRef<UTF8> serverName) {
  ScopedMutexLock hold(mutex_);
  const std::string key(AsStringView(serverName));
  const std::uint32_t hours = lifetimeHours_.load(std::memory_order_relaxed);
  if (hours == 0) {
    entries_.erase(key);
    return Unknown;
  }
  const auto it = entries_.find(key);
  if (it == entries_.end()) return Unknown;
  const std::int64_t age = clock_() - it->second.changed;
  // With 6 hours the limit is 21,600,000,000 microseconds, and an entry exactly that old has
  // expired.
  if (age < static_cast<std::int64_t>(hours) * 3'600'000'000LL) return it->second.status;
  entries_.erase(it);
  return Unknown;
}

std::int32_t OCSPCache::Store(UStringRef<UTF8> serverName, std::int32_t status) {
  ScopedMutexLock hold(mutex_);
  // A name not seen before gets an entry with status 16, which differs from Good, Revoked and
  // Unknown, so storing one of these stamps its time.
  Entry& entry = entries_[std::string(AsStringView(serverName))];
  if (entry.status == status) return 0;
  entry.status = status;
  entry.changed = clock_();
  return 1;
}
