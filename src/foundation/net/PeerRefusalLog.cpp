#include "foundation/net/PeerRefusalLog.h"

#include <iterator>
#include <utility>

#include "foundation/errors/LogSeam.h"

PeerRefusalLog::PeerRefusalLog() : PeerRefusalLog("a limit requests share") {}

PeerRefusalLog::PeerRefusalLog(std::string limit) : limit_(std::move(limit)) {}

PeerRefusalLog::~PeerRefusalLog() {
  std::string summary;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (counting_ && heldBack_ > 0) summary = SummaryLocked();
  }
  if (!summary.empty()) Write(summary);
}

void PeerRefusalLog::Write(const std::string& line) {
  if (IsLogCategoryEnabled(MakeRef("critical"))) LogMessage(MakeRef("critical")) << line;
}

std::string PeerRefusalLog::SummaryLocked() const {
  return "Refusals by " + limit_ + ": " + (addressesUncounted_ ? "at least " : "") + std::to_string(addresses_) +
         " addresses turned away " + std::to_string(refusals_) + " times in one minute, " + std::to_string(lines_) +
         " of them named in lines of their own (at most " + std::to_string(LinesPerMinute) + " a minute" +
         (ownLines_ > 0 ? ", those of this machine and its parent not counted)" : ")");
}

std::string PeerRefusalLog::EndMinuteLocked(std::int64_t now) {
  if (!counting_ || now - minuteStart_ < Interval) return {};
  std::string summary = heldBack_ > 0 ? SummaryLocked() : std::string();
  counting_ = false;
  lines_ = 0;
  ownLines_ = 0;
  refusals_ = 0;
  addresses_ = 0;
  heldBack_ = 0;
  addressesUncounted_ = false;
  return summary;
}

PeerRefusalLog::Peer* PeerRefusalLog::RememberLocked(const FairSharePeerKey& key, std::int64_t now, bool own) {
  const auto found = peers_.find(key);
  if (found != peers_.end()) return &found->second;
  // Strangers fill at most RememberedPeers: the rest is kept for this
  // machine and the parent.
  const std::size_t bound = own ? RememberedPeers + RememberedOwnPeers : RememberedPeers;
  if (peers_.size() >= bound) {
    // A sweep walks every peer remembered: at most once a minute, so a
    // stream of refusals of ever new peers costs no walk each. It keeps the
    // peers refused in this minute (or they would be counted twice) and
    // those whose line's minute is not over.
    if (sweptMinute_ == minute_) return nullptr;
    sweptMinute_ = minute_;
    for (auto at = peers_.begin(); at != peers_.end();) {
      const Peer& peer = at->second;
      const bool spent = peer.minute != minute_ && (!peer.told || now - *peer.told >= Interval);
      at = spent ? peers_.erase(at) : std::next(at);
    }
    if (peers_.size() >= bound) return nullptr;
  }
  return &peers_.emplace(key, Peer()).first->second;
}

bool PeerRefusalLog::Due(const IPAddress& peer, std::int64_t now) { return DueAs(peer, false, now); }

bool PeerRefusalLog::Due(const PeerStanding& who, std::int64_t now) {
  // Judged outside the lock: the judge may take locks of its own.
  return DueAs(who.Address(), who.IsOwn(), now);
}

bool PeerRefusalLog::DueAs(const IPAddress& peer, bool own, std::int64_t now) {
  const FairSharePeerKey key = FairSharePeerKey::Of(peer);
  std::string summary;
  bool due = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    summary = EndMinuteLocked(now);
    if (!counting_) {
      counting_ = true;
      ++minute_;
      minuteStart_ = now;
    }
    ++refusals_;
    Peer* remembered = RememberLocked(key, now, own);
    if (remembered == nullptr) {
      // Not told of, and not known to be a new address of the minute.
      addressesUncounted_ = true;
      ++heldBack_;
    } else {
      if (remembered->minute != minute_) {
        remembered->minute = minute_;
        ++addresses_;
      }
      if (!remembered->told || now - *remembered->told >= Interval) {
        if (own || lines_ - ownLines_ < LinesPerMinute) {
          ++lines_;
          if (own) ++ownLines_;
          remembered->told = now;
          due = true;
        } else {
          // Not marked as told: the peer's line is due again in the next
          // minute.
          ++heldBack_;
        }
      }
    }
  }
  if (!summary.empty()) Write(summary);
  return due;
}

void PeerRefusalLog::Flush(std::int64_t now) {
  std::string summary;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    summary = EndMinuteLocked(now);
  }
  if (!summary.empty()) Write(summary);
}
