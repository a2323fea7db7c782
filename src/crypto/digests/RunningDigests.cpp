#include "crypto/digests/RunningDigests.h"

#include <limits>

#include "foundation/system/Clock.h"
#include "settings/TypedSettings.h"

namespace {

// The relay setting read afresh at each call, hours widened to microseconds
// (an absurdly large value saturates rather than wrapping to a small age).
std::int64_t UploadManagerCleanupAge() {
  const ConfigurationNumber hours(2, "VLTRelay", "UploadManager", "CleanupHours", 72);
  constexpr std::int64_t Hour = 3600000000LL;
  const std::int64_t h = hours.Value();
  return h > std::numeric_limits<std::int64_t>::max() / Hour ? std::numeric_limits<std::int64_t>::max() : h * Hour;
}

}  // namespace

// --- LockedHashSet

LockedHashSet::LockedHashSet(HashSetRegistry& registry, Key key, std::shared_ptr<HashSetInfo> info)
    : digests_(&info->digests), registry_(&registry), key_(std::move(key)), info_(std::move(info)) {}

LockedHashSet::~LockedHashSet() {
  if (!finished_) registry_->Release(info_);
}

void LockedHashSet::Begin() { digests_->Begin(); }

void LockedHashSet::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  digests_->ReceiveRange(begin, end);
}

void LockedHashSet::End() {
  digests_->End();
  const std::shared_ptr<HashSetInfo> info = registry_->Finish(key_);
  hashValue_ = info->digests.Find(info->algorithm)->GetHashValue();
  finished_ = true;
}

const OpenSSLHashValue& LockedHashSet::HashValue() const {
  if (!finished_) throw HashCalculationNotFinished();
  return hashValue_;
}

// --- HashSetRegistry

HashSetRegistry::HashSetRegistry(CleanupAge cleanupAge, Clock clock)
    : cleanupAge_(cleanupAge ? std::move(cleanupAge) : CleanupAge(&UploadManagerCleanupAge)),
      clock_(clock ? std::move(clock) : Clock(&MonotonicMicroseconds)) {}

std::unique_ptr<LockedHashSet> HashSetRegistry::Create(const std::string& sender, const std::string& key,
                                                       std::int32_t nid) {
  Key k(sender, key);
  auto info = std::make_shared<HashSetInfo>(nid);
  RecursiveLockGuard hold(lock_);
  const std::int64_t now = clock_();
  const auto at = entries_.find(k);
  if (at != entries_.end()) {
    if (at->second->inUse) throw LockedHashSetInUse();
    entries_.erase(at);
  }
  DropExpiredLocked(now);
  info->inUse = true;
  info->lastUse = now;
  entries_.emplace(k, info);
  return std::unique_ptr<LockedHashSet>(new LockedHashSet(*this, std::move(k), std::move(info)));
}

std::unique_ptr<LockedHashSet> HashSetRegistry::Open(const std::string& sender, const std::string& key) {
  Key k(sender, key);
  RecursiveLockGuard hold(lock_);
  const auto at = entries_.find(k);
  if (at == entries_.end()) throw GUIDNotInHashMap();
  if (at->second->inUse) throw LockedHashSetInUse();
  at->second->inUse = true;
  at->second->lastUse = clock_();
  return std::unique_ptr<LockedHashSet>(new LockedHashSet(*this, std::move(k), at->second));
}

std::size_t HashSetRegistry::Count() {
  RecursiveLockGuard hold(lock_);
  return entries_.size();
}

void HashSetRegistry::Release(const std::shared_ptr<HashSetInfo>& info) {
  RecursiveLockGuard hold(lock_);
  info->inUse = false;
}

std::shared_ptr<HashSetInfo> HashSetRegistry::Finish(const Key& key) {
  RecursiveLockGuard hold(lock_);
  const auto at = entries_.find(key);
  if (at == entries_.end()) throw GUIDNotInHashMap();
  std::shared_ptr<HashSetInfo> info = at->second;
  entries_.erase(at);
  info->inUse = false;
  DropExpiredLocked(clock_());
  return info;
}

void HashSetRegistry::DropExpiredLocked(std::int64_t now) {
  const std::int64_t age = cleanupAge_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry a request holds is never dropped under it.
    if (!it->second->inUse && it->second->lastUse < now - age) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}
