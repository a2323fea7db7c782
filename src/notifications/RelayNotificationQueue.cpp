#include "notifications/RelayNotificationQueue.h"

#include <algorithm>
#include <limits>

#include "foundation/errors/LogSeam.h"
#include "foundation/net/FairShares.h"
#include "foundation/system/Clock.h"
#include "http/client/HTTPRequester.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/client/TransferRoom.h"
#include "http/server/HTTPResponseMaker.h"
#include "notifications/persistent/PersistentRelayRelayConnections.h"
#include "settings/TypedSettings.h"
#include "sites/archives/ZlibFilters.h"

namespace {

// The scheme, host and port of a target; an IPv6 host goes in brackets.
std::string BaseURL(const char* scheme, const IPAddress& address, std::uint32_t port) {
  const auto text = address.ToText();
  std::string host(AsStringView(text.Text()));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

bool Exceeds(const NotificationSize& size, std::size_t entries, std::size_t bytes) {
  return size.entries > entries || size.bytes > bytes;
}

NotificationSize Sum(NotificationSize a, const NotificationSize& b) { return a += b; }

// The part of what is held in all that the proxy agent's news counts in:
// this machine's own, never taken from.
constexpr FairSharePeerKey AgentPart{~0ull, ~0ull};

// How long between two critical lines telling of news dropped to make room.
constexpr std::int64_t TellDroppedEvery = 60'000'000;

}  // namespace

ChildPlacePolicy::Ending EndingOfPost(const ExchangeEnd& end, std::int64_t letGoAtOnce) {
  using Ending = ChildPlacePolicy::Ending;
  if (end.status != 0) return Ending::Answered;
  if (end.takenBack || end.reclaimed) return Ending::TakenBack;
  if (end.timedOut) return Ending::TimedOut;
  // Refused, or let go at once before its handshake was through (within a
  // couple of the round trips its making took on a long link): the child
  // was down, restarting, and held nothing.
  if (end.unreachable &&
      (end.connectTook < 0 || end.connectionStood <= std::max(letGoAtOnce, 2 * end.connectTook)))
    return Ending::FoundDown;
  return Ending::Held;
}

std::string DescribeNotificationTarget(const RelayNotificationTarget& target) {
  return target.kind == RelayNotificationTarget::Halyard ? std::string("the local proxy agent")
                                                         : "child relay " + std::to_string(target.computerID);
}

namespace {

// The policy's limits, the places resolved: the relays' part of the
// transfers when not given.
ChildPlaceLimits PlaceLimits(const RelayNotificationLimits& limits) {
  ChildPlaceLimits places = limits;
  if (places.childPlaces == 0)
    places.childPlaces = FairShareLimit::QuarterShape(TransferBound()).RoomOf(PeerRank::RelayBelow);
  return places;
}

}  // namespace

RelayNotificationQueue::RelayNotificationQueue(ClientRegistrationList& registrations,
                                               const ClientRegisterSettings& settings, HTTPRequester& requester,
                                               PersistentRelayRelayConnections* persistent, Clock clock,
                                               const RelayNotificationLimits& limits)
    : registrations_(registrations),
      settings_(settings),
      requester_(requester),
      persistent_(persistent),
      clock_(std::move(clock)),
      limits_(limits),
      policy_(PlaceLimits(limits)) {}

std::uint32_t RelayNotificationQueue::ThreadCount() const {
  // No thread would deliver anything with 0; a very large count only costs
  // idle threads, but not thousands of them.
  return std::clamp<std::uint32_t>(settings_.GetIntSetting("RelayNotificationThreadCount", 10), 1, 256);
}

std::int64_t RelayNotificationQueue::Now() const { return clock_ ? clock_() : MonotonicMicroseconds(); }

void RelayNotificationQueue::AddLocked(const RelayNotificationTarget& target, const RelayNotification& addition,
                                       bool& readied) {
  const auto [entry, made] = targets_.try_emplace(target);
  TargetState& state = entry->second;
  if (made) {
    // Its news counts in its listener's part, as its places do.
    state.part = AgentPart;
    if (target.kind == RelayNotificationTarget::ChildRelay) {
      IPAddress address;
      bool customCA = false;
      state.part = registrations_.GetAddressAndCustomCA(target.computerID, address, customCA)
                       ? policy_.ListenerKey(address)
                       : FairSharePeerKey::Of(IPAddress());
    }
  }
  const RelayNotification empty;
  const NotificationSize growth = SizeAddedByMerge(state.pending ? state.pending->notification : empty, addition);
  if (growth.entries == 0) {
    // Only versions that replace versions held: nothing more to hold.
    if (state.pending) {
      MergeNotification(state.pending->notification, addition);
    } else if (!state.inFlight) {
      EraseLocked(entry);
    }
    return;
  }
  const NotificationSize was = Sum(state.pendingSize, state.inFlightSize);
  const NotificationSize after = Sum(was, growth);
  if (Exceeds(after, limits_.entriesPerTarget, limits_.bytesPerTarget) ||
      (Exceeds(Sum(held_, growth), limits_.entriesInAll, limits_.bytesInAll) && !MakeRoomLocked(entry, growth))) {
    if (!state.refusedNews && IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Notifications for " << DescribeNotificationTarget(target)
                             << " not kept: the news waiting for it is at the bound of what is held";
    }
    state.refusedNews = true;
    if (!state.pending && !state.inFlight) EraseLocked(entry);
    return;
  }
  if (!state.pending) {
    state.pending = std::make_shared<RelayNotificationBatch>();
    state.pending->target = target;
    // Its turn is by when its news began to wait, not by when a notifier
    // first came to it: a child served meanwhile queues behind it.
    if (!state.inFlight && state.ticket == 0) state.ticket = policy_.NewTicket();
  }
  MergeNotification(state.pending->notification, addition);
  state.pendingSize += growth;
  CountLocked(entry, was);
  const bool wasReady = state.indexed == TargetState::Indexed::Ready;
  IndexLocked(entry);
  // A target ready already has the notifiers woken for it, and one in
  // flight, paused or waiting for its turn is woken by what ends that: each
  // of ten thousand messages need not wake every notifier.
  if (!wasReady && state.indexed == TargetState::Indexed::Ready) readied = true;
}

void RelayNotificationQueue::SetActionSiteVersion(const Targets& targets, const ManyVersion& version) {
  RelayNotification addition;
  addition.actionSite = std::make_unique<ManyVersion>(version);
  RecursiveLockGuard hold(lock_);
  bool readied = false;
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition, readied);
  if (readied) workEvent_.Signal();
}

void RelayNotificationQueue::AddLocalSiteVersion(const Targets& targets, UStringRef<UTF8> url,
                                                 const ManyVersion& version) {
  RelayNotification addition;
  addition.localSites[CopiedUString<UTF8>(url)] = version;
  RecursiveLockGuard hold(lock_);
  bool readied = false;
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition, readied);
  if (readied) workEvent_.Signal();
}

void RelayNotificationQueue::AddExternalSiteVersion(const Targets& targets, UStringRef<UTF8> url,
                                                    std::uint32_t version) {
  RelayNotification addition;
  addition.externalSites[CopiedUString<UTF8>(url)] = version;
  RecursiveLockGuard hold(lock_);
  bool readied = false;
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition, readied);
  if (readied) workEvent_.Signal();
}

void RelayNotificationQueue::AddIndexedDownload(const Targets& targets, std::uint32_t actionID) {
  RelayNotification addition;
  addition.indexedDownloads.insert(actionID);
  RecursiveLockGuard hold(lock_);
  bool readied = false;
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition, readied);
  if (readied) workEvent_.Signal();
}

void RelayNotificationQueue::AddDynamicDownload(const Targets& targets, const OpenSSLHashValue& hash) {
  RelayNotification addition;
  addition.dynamicDownloads.insert(hash);
  RecursiveLockGuard hold(lock_);
  bool readied = false;
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition, readied);
  if (readied) workEvent_.Signal();
}

void RelayNotificationQueue::AddMailboxVersions(
    const std::map<RelayNotificationTarget, std::vector<ComputerVersion>>& versions) {
  std::map<RelayNotificationTarget, RelayNotification> additions;
  for (const auto& [target, entries] : versions) {
    RelayNotification& addition = additions[target];
    for (const ComputerVersion& entry : entries) addition.mailboxes[entry.ComputerID] = entry.Version;
  }
  RecursiveLockGuard hold(lock_);
  bool readied = false;
  for (const auto& [target, addition] : additions) AddLocked(target, addition, readied);
  if (readied) workEvent_.Signal();
}

void RelayNotificationQueue::AddQuery(const Targets& targets, const FastQuery& query) {
  RelayNotification addition;
  addition.queries.emplace(query.queryId, query);
  RecursiveLockGuard hold(lock_);
  bool readied = false;
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition, readied);
  if (readied) workEvent_.Signal();
}

void RelayNotificationQueue::AddForwardedMessage(const Targets& targets, const ForwardedClientMessage& message) {
  RelayNotification addition;
  addition.forwarded.insert(message);
  RecursiveLockGuard hold(lock_);
  bool readied = false;
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition, readied);
  if (readied) workEvent_.Signal();
}

void RelayNotificationQueue::IndexLocked(TargetMap::iterator entry) {
  TargetState& state = entry->second;
  using Indexed = TargetState::Indexed;
  // A target waiting for a place is taken at its turn only.
  Indexed want = Indexed::None;
  if (state.pending && !state.inFlight && !state.waiting)
    want = state.notBefore <= promotedTo_ ? Indexed::Ready : Indexed::Paused;
  if (want == state.indexed && (want != Indexed::Paused || state.indexedAt == state.notBefore)) return;
  if (state.indexed == Indexed::Ready) ready_.erase(entry->first);
  if (state.indexed == Indexed::Paused) paused_.erase({state.indexedAt, entry->first});
  if (want == Indexed::Ready) ready_.insert(entry->first);
  if (want == Indexed::Paused) paused_.emplace(state.notBefore, entry->first);
  state.indexed = want;
  state.indexedAt = state.notBefore;
}

void RelayNotificationQueue::IndexLocked(const RelayNotificationTarget& target) {
  if (const auto entry = targets_.find(target); entry != targets_.end()) IndexLocked(entry);
}

void RelayNotificationQueue::EraseLocked(TargetMap::iterator entry) {
  TargetState& state = entry->second;
  const NotificationSize was = Sum(state.pendingSize, state.inFlightSize);
  state.pending.reset();
  state.pendingSize = NotificationSize();
  state.inFlightSize = NotificationSize();
  CountLocked(entry, was);
  IndexLocked(entry);
  targets_.erase(entry);
}

void RelayNotificationQueue::CountLocked(TargetMap::iterator entry, const NotificationSize& was) {
  TargetState& state = entry->second;
  const NotificationSize now = Sum(state.pendingSize, state.inFlightSize);
  held_ -= was;
  held_ += now;
  PartHeld& part = parts_[state.part];
  partsByBytes_.erase({part.held.bytes, state.part});
  part.held -= was;
  part.held += now;
  if (state.pendingIndexed) part.pending.erase({state.indexedPending, entry->first});
  state.pendingIndexed = state.pending != nullptr;
  state.indexedPending = state.pendingSize.bytes;
  if (state.pendingIndexed) part.pending.emplace(state.indexedPending, entry->first);
  if (part.held.entries == 0 && part.held.bytes == 0 && part.pending.empty()) {
    parts_.erase(state.part);
  } else {
    partsByBytes_.emplace(part.held.bytes, state.part);
  }
}

bool RelayNotificationQueue::MakeRoomLocked(TargetMap::iterator entry, const NotificationSize& growth) {
  const FairSharePeerKey mine = entry->second.part;
  while (Exceeds(Sum(held_, growth), limits_.entriesInAll, limits_.bytesInAll)) {
    // The part holding most, this machine's aside; never the newcomer's
    // own, and only while it still holds at least what the newcomer's then
    // holds, so two parts never take from each other in turn.
    auto most = partsByBytes_.rbegin();
    while (most != partsByBytes_.rend() && most->second == AgentPart) ++most;
    if (most == partsByBytes_.rend() || most->second == mine) return false;
    const PartHeld& holder = parts_.at(most->second);
    if (holder.pending.empty()) return false;
    const auto [bytes, target] = *holder.pending.rbegin();
    const auto own = parts_.find(mine);
    const std::size_t mineAfter = (own == parts_.end() ? 0 : own->second.held.bytes) + growth.bytes;
    if (holder.held.bytes - bytes < mineAfter) return false;
    // Its news waiting goes (what is in flight stays until it ends).
    const auto victim = targets_.find(target);
    TargetState& state = victim->second;
    const NotificationSize was = Sum(state.pendingSize, state.inFlightSize);
    state.pending.reset();
    state.pendingSize = NotificationSize();
    if (state.waiting) {
      state.waiting = false;
      policy_.StopWaiting(target.computerID);
    }
    ++untoldDropped_;
    CountLocked(victim, was);
    if (state.inFlight) {
      IndexLocked(victim);
    } else {
      EraseLocked(victim);
    }
  }
  const std::int64_t now = Now();
  if (untoldDropped_ != 0 && (!droppedToldAt_ || now - *droppedToldAt_ >= TellDroppedEvery)) {
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Notifications for " << untoldDropped_
                             << " child relays dropped to make room for others: the news held is at its bound, "
                                "and the addresses of those relays held the most of it";
    }
    untoldDropped_ = 0;
    droppedToldAt_ = now;
  }
  return true;
}

void RelayNotificationQueue::PromoteLocked(std::int64_t now) {
  // The clock never goes back: what was made ready stays ready.
  promotedTo_ = std::max(promotedTo_, now);
  while (!paused_.empty() && paused_.begin()->first <= promotedTo_) {
    const RelayNotificationTarget target = paused_.begin()->second;
    IndexLocked(target);
  }
}

bool RelayNotificationQueue::AnyReadyLocked(std::int64_t now) {
  PromoteLocked(now);
  return !ready_.empty();
}

std::shared_ptr<RelayNotificationBatch> RelayNotificationQueue::TakeLocked(TargetMap::iterator entry) {
  TargetState& state = entry->second;
  const NotificationSize was = Sum(state.pendingSize, state.inFlightSize);
  std::shared_ptr<RelayNotificationBatch> batch = std::move(state.pending);
  state.inFlight = true;
  state.inFlightSize = std::exchange(state.pendingSize, NotificationSize());
  CountLocked(entry, was);
  IndexLocked(entry);
  return batch;
}

void RelayNotificationQueue::TakeBackLocked(std::uint64_t computerID) {
  const auto entry = targets_.find({RelayNotificationTarget::ChildRelay, computerID});
  if (entry == targets_.end() || !entry->second.inFlight) return;
  TargetState& state = entry->second;
  // Its place is another's now: its POST ends unanswered at the watch's
  // next pass, and its delivery with it.
  state.placed = false;
  answers_.TakeBack(state.takeBack);
}

std::shared_ptr<RelayNotificationBatch> RelayNotificationQueue::TakeNextBatch() {
  RecursiveLockGuard hold(lock_);
  // The time is read under the lock, as the timer reads it: a target the
  // timer found due (and left to the notifiers, waking them) before this
  // looks is due here too. Read before the lock, it could be older than the
  // timer's, and the work event would be cleared with that target waiting.
  const std::int64_t now = Now();
  // The child whose turn it is goes before any other, while a place may be
  // free for it.
  while (const std::optional<ChildPlacePolicy::Turn> turn = !turnInHand_ ? policy_.NextTurn(now) : std::nullopt) {
    if (turn->takeBack) TakeBackLocked(*turn->takeBack);
    const auto entry = targets_.find({RelayNotificationTarget::ChildRelay, turn->child});
    // Every child waiting for a turn has its batch here, out of flight.
    if (entry == targets_.end() || !entry->second.waiting || !entry->second.pending) {
      if (policy_.GiveBack(turn->child)) policy_.PlaceFreed();
      continue;
    }
    TargetState& state = entry->second;
    state.waiting = false;
    state.placed = true;
    turnInHand_ = turn->child;
    std::shared_ptr<RelayNotificationBatch> batch = TakeLocked(entry);
    if (!AnyReadyLocked(now) && !TurnMayGoLocked(now)) workEvent_.Reset();
    return batch;
  }
  // From the target after the last one taken round to it again.
  PromoteLocked(now);
  auto ready = lastTaken_ ? ready_.upper_bound(*lastTaken_) : ready_.begin();
  if (ready == ready_.end()) ready = ready_.begin();
  if (ready == ready_.end()) {
    workEvent_.Reset();
    return nullptr;
  }
  const auto next = targets_.find(*ready);
  std::shared_ptr<RelayNotificationBatch> batch = TakeLocked(next);
  lastTaken_ = next->first;
  if (!AnyReadyLocked(now) && !TurnMayGoLocked(now)) workEvent_.Reset();
  return batch;
}

void RelayNotificationQueue::DropLocked(TargetMap::iterator entry) {
  if (entry->first.kind == RelayNotificationTarget::ChildRelay) policy_.StopWaiting(entry->first.computerID);
  const RelayNotificationTarget target = entry->first;
  EraseLocked(entry);
  TurnLeftHandLocked(target);
}

RelayNotificationQueue::TargetMap::iterator RelayNotificationQueue::LandLocked(const RelayNotificationBatch& batch) {
  const auto entry = targets_.find(batch.target);
  if (entry == targets_.end() || !entry->second.inFlight) return targets_.end();
  TargetState& state = entry->second;
  state.inFlight = false;
  state.takeBack.reset();
  IndexLocked(entry);
  TurnLeftHandLocked(batch.target);
  if (std::exchange(state.placed, false) && policy_.GiveBack(batch.target.computerID)) {
    // A place is free: the first waiting child tries for it.
    policy_.PlaceFreed();
    if (TurnMayGoLocked(Now())) workEvent_.Signal();
  }
  return entry;
}

void RelayNotificationQueue::DeliveryEnded(const std::shared_ptr<RelayNotificationBatch>& batch, bool delivered) {
  DeliveryEnded(batch, delivered ? Ending::Delivered : Ending::Failed);
}

void RelayNotificationQueue::DeliveryEnded(const std::shared_ptr<RelayNotificationBatch>& batch, Ending ending) {
  if (!batch) return;
  const std::int64_t now = Now();
  RecursiveLockGuard hold(lock_);
  const auto entry = LandLocked(*batch);
  if (entry == targets_.end()) return;
  TargetState& state = entry->second;
  const bool registered = std::exchange(state.registeredInFlight, false);

  if (ending == Ending::Delivered) {
    state.ticket = 0;
    const NotificationSize was = Sum(state.pendingSize, state.inFlightSize);
    state.inFlightSize = NotificationSize();
    CountLocked(entry, was);
    state.failures = 0;
    state.failingSince = 0;
    state.notBefore = 0;
    state.refusedNews = false;
    if (!state.pending) {
      EraseLocked(entry);
      return;
    }
    // What came meanwhile goes next, its turn behind the news that waited.
    state.ticket = policy_.NewTicket();
    IndexLocked(entry);
    workEvent_.Signal();
    return;
  }

  if (ending == Ending::TakenBack) {
    // The relay gave its place to another child: the child failed at
    // nothing. Its news waits for its turn again at once, behind the
    // children waiting now, and its failures in a row (if any) stand as
    // they were.
    state.ticket = policy_.NewTicket();
    PutBackLocked(entry, batch, now, 0);
    return;
  }

  ++state.failures;
  if (state.failingSince == 0) state.failingSince = now;
  if (now - state.failingSince >= limits_.keepFailingTarget) {
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Notification for " << DescribeNotificationTarget(batch->target) << " dropped after "
                             << state.failures << " failed deliveries";
    }
    DropLocked(entry);
    return;
  }
  // Should it wait for a place after its pause, its turn is behind the
  // children waiting now, not behind every child that comes meanwhile.
  state.ticket = policy_.NewTicket();
  // Registered again while the delivery failed: where the POST found the
  // child down, it has just come back, and its news goes at once. A child
  // that held its POST and gave no answer registers in vain: it waits its
  // pause as any child whose delivery failed.
  bool cameBack = false;
  if (registered && batch->target.kind == RelayNotificationTarget::ChildRelay) {
    IPAddress address;
    bool customCA = false;
    if (registrations_.GetAddressAndCustomCA(batch->target.computerID, address, customCA))
      cameBack = policy_.Registered(batch->target.computerID, address, true, true);
  }
  const std::int64_t pause = cameBack ? 0 : std::min(limits_.retryDelay * state.failures, limits_.maxRetryDelay);
  PutBackLocked(entry, batch, now, pause);
}

void RelayNotificationQueue::DeliveryPostponed(const std::shared_ptr<RelayNotificationBatch>& batch,
                                               const IPAddress& address, bool roomFull) {
  const std::int64_t now = Now();
  RecursiveLockGuard hold(lock_);
  const std::uint64_t id = batch->target.computerID;
  const auto found = targets_.find(batch->target);
  if (roomFull && found != targets_.end() && found->second.inFlight && std::exchange(found->second.placed, false)) {
    // The relay's transfers had no room for the place the policy gave: the
    // turns wait until one may be free.
    policy_.RoomFull(id, now);
  }
  const auto entry = LandLocked(*batch);
  if (entry == targets_.end()) return;
  TargetState& state = entry->second;
  // A child that registered again meanwhile makes no room among the
  // transfers.
  state.registeredInFlight = false;
  MergeBackLocked(entry, batch);
  // Waiting for a place says nothing of the child: it keeps its turn (its
  // ticket), with no pause, and this neither counts as a failure nor towards
  // dropping its news.
  state.notBefore = 0;
  if (state.ticket == 0) state.ticket = policy_.NewTicket();
  state.waiting = true;
  IndexLocked(entry);
  policy_.Wait(id, address, state.ticket);
  if (TurnMayGoLocked(now)) workEvent_.Signal();
  // The timer looks for when a place may come free with no POST ending (a
  // POST passing its place time), which only it sees.
  WakeTimerForPlacesLocked(now);
}

void RelayNotificationQueue::MergeBackLocked(TargetMap::iterator entry,
                                             const std::shared_ptr<RelayNotificationBatch>& batch) {
  // What came for the target meanwhile is newer and wins where both hold a
  // version; what both hold is held once.
  TargetState& state = entry->second;
  const NotificationSize was = Sum(state.pendingSize, state.inFlightSize);
  if (state.pending) MergeNotification(batch->notification, state.pending->notification);
  state.pendingSize = SizeOfNotification(batch->notification);
  state.inFlightSize = NotificationSize();
  state.pending = batch;
  CountLocked(entry, was);
}

void RelayNotificationQueue::PutBackLocked(TargetMap::iterator entry,
                                           const std::shared_ptr<RelayNotificationBatch>& batch, std::int64_t now,
                                           std::int64_t pause) {
  TargetState& state = entry->second;
  MergeBackLocked(entry, batch);
  state.notBefore = now + pause;
  IndexLocked(entry);
  if (pause == 0) workEvent_.Signal();
  retryEvent_.Signal();
}

void RelayNotificationQueue::PlaceFreed() {
  RecursiveLockGuard hold(lock_);
  policy_.PlaceFreed();
  if (TurnMayGoLocked(Now())) workEvent_.Signal();
}

bool RelayNotificationQueue::Placed(const RelayNotificationTarget& target, const IPAddress& address) {
  RecursiveLockGuard hold(lock_);
  const auto entry = targets_.find(target);
  if (entry == targets_.end() || !entry->second.inFlight) return false;
  TargetState& state = entry->second;
  if (state.placed) return true;
  std::optional<std::uint64_t> takeBack;
  if (!policy_.MayTakePlace(target.computerID, address, Now(), takeBack)) return false;
  if (takeBack) TakeBackLocked(*takeBack);
  state.placed = true;
  return true;
}

void RelayNotificationQueue::Served(std::uint64_t computerID, const IPAddress& address) {
  RecursiveLockGuard hold(lock_);
  policy_.Served(computerID, address);
}

FairSharePeerKey RelayNotificationQueue::ListenerOf(const IPAddress& address) {
  RecursiveLockGuard hold(lock_);
  return policy_.ListenerKey(address);
}

std::int64_t RelayNotificationQueue::PlaceTime(std::uint64_t computerID) {
  RecursiveLockGuard hold(lock_);
  return policy_.PlaceTime(computerID);
}

void RelayNotificationQueue::PostStarted(const RelayNotificationTarget& target, std::int64_t stallsAt,
                                         const std::shared_ptr<std::atomic<bool>>& takeBack) {
  RecursiveLockGuard hold(lock_);
  TurnLeftHandLocked(target);
  const auto entry = targets_.find(target);
  if (entry == targets_.end() || !entry->second.inFlight) return;
  entry->second.takeBack = takeBack;
  if (!entry->second.placed) {
    // Its place was given to another child as it started.
    answers_.TakeBack(takeBack);
    return;
  }
  policy_.PostStarted(target.computerID, stallsAt);
  // The timer looks for when it passes its place time, should children
  // wait for places.
  WakeTimerForPlacesLocked(Now());
}

void RelayNotificationQueue::TurnLeftHandLocked(const RelayNotificationTarget& target) {
  if (target.kind != RelayNotificationTarget::ChildRelay || turnInHand_ != target.computerID) return;
  turnInHand_.reset();
  if (TurnMayGoLocked(Now())) workEvent_.Signal();
}

bool RelayNotificationQueue::TurnMayGoLocked(std::int64_t now) {
  // One turn at a time: the next goes once the child in hand has started
  // its POST (or its delivery ended). Places freed together by POSTs that
  // ended together would otherwise start as many handshakes at one instant
  // on the one thread that carries every exchange, and each would take
  // longer beside the others; one after the other, each starts as soon as
  // the last one is under way.
  return !turnInHand_ && policy_.TurnReady(now);
}

void RelayNotificationQueue::WakeTimerForPlacesLocked(std::int64_t now) {
  // Woken only when the places' next change comes before it wakes anyway:
  // on waking it looks at every change again. Woken at every POST's start
  // while children wait, it would walk the targets under the lock hundreds
  // of times a second beside the exchanges' ends.
  const std::optional<std::int64_t> change = policy_.NextChangeAt(now);
  if (!change || *change >= timerWakesAt_) return;
  timerWakesAt_ = *change;
  retryEvent_.Signal();
}

RelayNotificationQueue::Ending RelayNotificationQueue::PostEnded(const RelayNotificationTarget& target, const IPAddress& address,
                                       const std::string& url, std::int64_t started, const ExchangeEnd& end) {
  CountPostEnd(target, address, started, end);
  return Answered(url, end);
}

void RelayNotificationQueue::CountPostEnd(const RelayNotificationTarget& target, const IPAddress& address,
                                          std::int64_t started, const ExchangeEnd& end) {
  const std::int64_t waited = std::max<std::int64_t>(Now() - started, 0);
  const ChildPlacePolicy::Ending ending = EndingOfPost(end, limits_.letGoAtOnce);
  // Any answer tells how long the child takes, a refusal too: from the
  // request going out, where the exchange knows it, so that this relay's
  // own connect and handshake on a busy machine are not taken for the
  // child's slowness.
  const std::int64_t took = end.status != 0 && end.answerTook >= 0 ? std::min(end.answerTook, waited) : waited;
  RecursiveLockGuard hold(lock_);
  policy_.PostEnded(target.computerID, address, ending, took);
}

void RelayNotificationQueue::ForgetChild(std::uint64_t computerID) {
  RecursiveLockGuard hold(lock_);
  const auto entry = targets_.find({RelayNotificationTarget::ChildRelay, computerID});
  if (entry != targets_.end()) {
    entry->second.placed = false;
    entry->second.waiting = false;
    IndexLocked(entry);
  }
  policy_.Forget(computerID);
  TurnLeftHandLocked({RelayNotificationTarget::ChildRelay, computerID});
  if (TurnMayGoLocked(Now())) workEvent_.Signal();
}

void RelayNotificationQueue::RunRelayNotifier(Event& stop) {
  const bool coexistence = ConfigurationNumber(2, "VLTRelay", "HTTPServer", "CustomCACoexistence", 1).Value() == 1;
  const std::uint32_t childPort = settings_.GetClientPingPort();
  while (!stop.Wait(0) && workEvent_.Wait(0)) {
    std::shared_ptr<RelayNotificationBatch> batch = TakeNextBatch();
    if (!batch) return;
    // The target stays in flight until its delivery ends, however it ends:
    // a fault of the batch itself (it cannot be written) drops it, as a
    // delivery that can never succeed. A watched one ends in the watch.
    Delivery delivery = Delivery::Delivered;
    IPAddress address;
    struct EndDelivery {
      RelayNotificationQueue& queue;
      const std::shared_ptr<RelayNotificationBatch>& batch;
      const Delivery& delivery;
      const IPAddress& address;
      ~EndDelivery() {
        if (delivery == Delivery::RoomFull || delivery == Delivery::Queued) {
          queue.DeliveryPostponed(batch, address, delivery == Delivery::RoomFull);
        } else if (delivery != Delivery::Watched) {
          queue.DeliveryEnded(batch, delivery == Delivery::Delivered   ? Ending::Delivered
                                     : delivery == Delivery::TakenBack ? Ending::TakenBack
                                                                       : Ending::Failed);
        }
      }
    } end{*this, batch, delivery, address};
    delivery = Deliver(batch, stop, coexistence, childPort, address);
  }
}

std::optional<std::int64_t> RelayNotificationQueue::WakeDueTargets(bool forTimer) {
  RecursiveLockGuard hold(lock_);
  // Reset under the lock: a target that starts to wait after this signals
  // again, so the timer never sleeps past it. The time is read after the
  // reset: a clock that moved and signalled before it is seen here, one
  // that moves after it signals the timer again.
  retryEvent_.Reset();
  const std::int64_t now = Now();
  std::optional<std::int64_t> next;
  const auto within = [&](std::int64_t at) { next = std::min(next.value_or(at - now), at - now); };
  // Children waiting for places: one may go once a POST passes its place
  // time, or the transfers may have room again.
  bool due = TurnMayGoLocked(now);
  if (const std::optional<std::int64_t> change = policy_.NextChangeAt(now)) within(*change);
  if (AnyReadyLocked(now)) due = true;
  if (!paused_.empty()) within(paused_.begin()->first);
  if (due) workEvent_.Signal();
  if (forTimer)
    timerWakesAt_ = next ? now + std::max<std::int64_t>(*next, 0) : std::numeric_limits<std::int64_t>::max();
  return next;
}

void RelayNotificationQueue::RunRetryTimer(Event& stop) {
  for (;;) {
    const std::optional<std::int64_t> wait = WakeDueTargets(true);
    // No target waits: the timer sleeps until one starts to.
    if (!wait) return;
    if (Event::WaitForEither(stop, retryEvent_, *wait) == &stop) return;
  }
}

void RelayNotificationQueue::ComputerRegistered(std::uint64_t computerID, bool relay, const IPAddress& from) {
  RecursiveLockGuard hold(lock_);
  const auto entry = targets_.find({RelayNotificationTarget::ChildRelay, computerID});
  if (entry != targets_.end() && entry->second.inFlight) {
    // How its delivery ends says whether the registration counts.
    entry->second.registeredInFlight = true;
    return;
  }
  // Only relays get news from this queue: the registrations of the
  // computers below (thousands) leave no record here. Whether the
  // registration earned the child its word turn: a child that took its last
  // POST and left it unanswered earns nothing by registering, however often.
  if (!policy_.Registered(computerID, from, relay, entry != targets_.end())) return;
  if (entry == targets_.end()) return;
  // Its pause after failed deliveries is over: it has come back.
  entry->second.notBefore = 0;
  IndexLocked(entry);
  if (entry->second.pending) workEvent_.Signal();
}

NotificationSize RelayNotificationQueue::HeldSize() {
  RecursiveLockGuard hold(lock_);
  return held_;
}

namespace {

const HTTPRequestHeaders NotificationHeaders = {{"Content-Encoding", "deflate"}, {"Content-Type", "application/json"}};

}  // namespace

RelayNotificationQueue::Delivery RelayNotificationQueue::Deliver(const std::shared_ptr<RelayNotificationBatch>& batch,
                                                                 Event& stop, bool coexistence,
                                                                 std::uint32_t childPort, IPAddress& address) {
  const RelayNotificationTarget& target = batch->target;
  if (target.kind == RelayNotificationTarget::ChildRelay) {
    bool customCA = false;
    // A child that is no longer registered gets nothing.
    if (!registrations_.GetAddressAndCustomCA(target.computerID, address, customCA)) {
      ForgetChild(target.computerID);
      return Delivery::Delivered;
    }
    // A child behind others waiting for a place takes its turn after them,
    // unless its own connection takes the news.
    const bool persistent = persistent_ && persistent_->IsEnabled();
    const bool placed = Placed(target, address);
    if (!placed && !persistent) return Delivery::Queued;
    std::string packed = ZlibCompressText(ByteRange(WriteNotificationText(batch->notification)));
    if (persistent) {
      // A held connection's write may wait for a child that does not read:
      // the next turn does not wait with it.
      RecursiveLockGuard hold(lock_);
      TurnLeftHandLocked(target);
    }
    if (persistent && persistent_->SendNotification(target.computerID, packed)) {
      Served(target.computerID, address);
      return Delivery::Delivered;
    }
    if (!placed) return Delivery::Queued;
    return PostToChild(batch, std::move(packed), address, BaseURL("https", address, childPort),
                       coexistence && !customCA, PlaceTime(target.computerID));
  }
  if (target.kind == RelayNotificationTarget::Halyard) {
    const std::string packed = ZlibCompressText(ByteRange(WriteNotificationText(batch->notification)));
    const bool delivered =
        PostNotification(packed, "http://127.0.0.1:" + std::to_string(GetHalyardNotificationPort()), stop,
                         coexistence && !registrations_.GetUseCustomCA(target.computerID));
    return delivered ? Delivery::Delivered : Delivery::Failed;
  }
  return Delivery::Delivered;
}

HTTPRequestOptions RelayNotificationQueue::PostOptions(bool coexistence) {
  HTTPRequestOptions options = DefaultRequestOptions();
  options.connectTimeout =
      static_cast<TimeInterval>(ConfigurationNumber(2, "HTTPRequestSender", "Connect", "TimeoutSeconds", 10).Value()) *
      1'000'000;
  options.useOriginalClientCertificate = coexistence;
  return options;
}

RelayNotificationQueue::Ending RelayNotificationQueue::Answered(const std::string& url, const ExchangeEnd& end) {
  // A target that refused the body has not got the news.
  if (end.status >= 200 && end.status <= 299) return Ending::Delivered;
  // Its place was given to another child because no answer earned it its
  // time: the relay's choice. (One the relay's transfers took back past
  // the time its answers earned is the child's own lateness: a failure.)
  if (end.status == 0 && end.takenBack) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "Notification to " << url
                          << " goes again at its turn: its place was taken back for another child's news";
    return Ending::TakenBack;
  }
  if (IsLogCategoryEnabled("debug")) {
    if (end.status == 0) {
      LogMessage("debug") << "Notification to " << url << " not delivered: " << end.failure;
    } else {
      LogMessage("debug") << "Notification to " << url << " not delivered: HTTP " << end.status;
    }
  }
  return Ending::Failed;
}

RelayNotificationQueue::Delivery RelayNotificationQueue::PostToChild(
    const std::shared_ptr<RelayNotificationBatch>& batch, std::string deflated, const IPAddress& address,
    const std::string& baseURL, bool coexistence, std::int64_t grace) {
  const std::string url = baseURL + "/notify";
  HTTPRequestOptions options = PostOptions(coexistence);
  // A child relay presents the certificate the deployment issued it.
  options.deploymentRelay = true;
  // The POST waits on the child, which may never answer (a cut link): its
  // place among the relay's transfers is the child's, a relay's part at its
  // registered address. It is a relay below by its own registration, so it
  // earns no more, whatever else that address is: children that do not
  // answer then never hold the room kept for this machine and the parent.
  // Among the children the policy gave it its place; among the relay's
  // other work, past the child's own answer time, when the room is full, a
  // newcomer takes back the place that stalled longest (the POST ends as
  // failed, and is tried again later).
  // Its part is its listener's: an IPv6 address of its own where the
  // child answered there, as among the children's places.
  const PeerStanding child = PeerStanding::Judged(address, PeerRank::RelayBelow, ListenerOf(address));
  options.waitsOn = &child;
  options.waitsOnGrace = grace;
  // Nothing moves while the child works on its answer: the answer wait is
  // the POST's inactivity limit.
  options.inactivityTimeout = limits_.answerWait;
  // The exchange outlives this call: the watch stops it with the relay.
  options.interruptor = &NeverInterrupt();
  std::unique_ptr<StartedExchange> exchange;
  ExchangeEnd end;
  bool underWay = false;
  const std::int64_t started = Now();
  try {
    exchange = requester_.StartRequest(HTTPMethod::Post, MakeRef(url), std::move(deflated), NotificationHeaders,
                                       options);
    Served(batch->target.computerID, address);
    // The first step opens the connection without waiting for it; an
    // exchange that ended there (it failed at once) is not handed over.
    if (exchange->Step({})) {
      end.status = exchange->Status();
      end.answerTook = exchange->AnswerTook();
    } else {
      underWay = true;
    }
  } catch (const StopRequest&) {
    throw;
  } catch (const TransferRoomFull&) {
    // Every place is taken, by transfers that end within their inactivity
    // time: the child is tried again then, not waited for here.
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "Notification to " << url << " waits for a place among the relay's transfers";
    return Delivery::RoomFull;
  } catch (...) {
    end = FailedExchangeEnd(exchange.get());
  }
  if (underWay) {
    // Its place may be taken back once the grace the requester counts from
    // now has passed and the watch has stepped it (within a millisecond or
    // so): only then may a waiting child find the place.
    constexpr std::int64_t StepSlack = 20'000;
    auto takeBack = std::make_shared<std::atomic<bool>>(false);
    PostStarted(batch->target, Now() + grace + StepSlack, takeBack);
    // Its answer, late or not, ends the delivery: the target stays in
    // flight until then, and what comes for it meanwhile waits. Its place
    // is given back before this is told.
    answers_.Watch(
        exchange,
        [this, batch, address, url, started](const ExchangeEnd& ended) {
          // This runs on the one thread that carries every exchange, and
          // each wait of its for the lock holds up every handshake in
          // flight: the answer is judged (and a failure logged) first, and
          // the rest takes the lock once.
          const Ending ending = Answered(url, ended);
          RecursiveLockGuard hold(lock_);
          CountPostEnd(batch->target, address, started, ended);
          DeliveryEnded(batch, ending);
          PlaceFreed();
        },
        std::move(takeBack));
    return Delivery::Watched;
  }
  const Ending ending = PostEnded(batch->target, address, url, started, end);
  // It ended at once: a place it took is given back now.
  if (exchange) {
    exchange.reset();
    PlaceFreed();
  }
  return ending == Ending::Delivered ? Delivery::Delivered
         : ending == Ending::TakenBack ? Delivery::TakenBack
                                       : Delivery::Failed;
}

bool RelayNotificationQueue::PostNotification(const std::string& deflated, const std::string& baseURL, Event& stop,
                                              bool coexistence) {
  const std::string url = baseURL + "/notify";
  HTTPRequestOptions options = PostOptions(coexistence);
  EventInterruptor interruptor(stop);
  options.interruptor = &interruptor;
  HTTPResponse answer;
  HTTPResponseMaker maker;
  maker.SetTargetDefaultReceiver(answer);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(deflated.data());
  ExchangeEnd end;
  try {
    SendHTTPRequestFromRange(requester_, HTTPMethod::Post, MakeRef(url), begin, begin + deflated.size(), maker,
                             options, NotificationHeaders);
    end.status = answer.status;
  } catch (const StopRequest&) {
    throw;
  } catch (...) {
    end = FailedExchangeEnd();
  }
  return Answered(url, end) == Ending::Delivered;
}
