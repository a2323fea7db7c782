#include "notifications/RelayNotificationQueue.h"

#include <algorithm>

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

}  // namespace

std::string DescribeNotificationTarget(const RelayNotificationTarget& target) {
  return target.kind == RelayNotificationTarget::Halyard ? std::string("the local proxy agent")
                                                         : "child relay " + std::to_string(target.computerID);
}

void ChildAnswerTimes::Answered(std::int64_t took) {
  recent[next] = took;
  next = (next + 1) % Kept;
  count = std::min(count + 1, Kept);
  lostAfter = 0;
  silent = false;
  unreachable = false;
  timedOut = false;
  registered = false;
}

void ChildAnswerTimes::Lost(std::int64_t waited) {
  // A taken-back POST was sent to a child that may be slow rather than
  // silent: its next one keeps its place longer.
  lostAfter = std::max(lostAfter, waited);
  silent = false;
  unreachable = false;
  timedOut = false;
  registered = false;
}

void ChildAnswerTimes::Unanswered(bool heldToTimeOut) {
  lostAfter = 0;
  silent = true;
  unreachable = false;
  timedOut = heldToTimeOut;
  registered = false;
}

void ChildAnswerTimes::Unreachable(std::int64_t waited) {
  lostAfter = 0;
  silent = true;
  unreachable = true;
  letGoAfter = waited;
  timedOut = false;
  registered = false;
}

bool ChildAnswerTimes::Registered() {
  // A child that registers says it is up. Where its last POST got an answer
  // or found it down (it restarted since), that is likely so, and its news
  // need not wait a round of the slow children: its next POST takes a
  // quick turn. Where its last POST was taken in and left unanswered, the
  // registration says nothing its POST did not disprove: only an answer
  // earns its turns back. Its place time is not the registration's to give
  // either way (PlaceGrace): a restarted child's kept answers say how long
  // it takes, and a new one is given what a child not heard from yet is.
  if (!MayTakeRegistration()) return false;
  registered = true;
  return true;
}

std::int64_t ChildAnswerTimes::PlaceGrace(std::int64_t floor, std::int64_t silentGrace,
                                          std::int64_t answerWait) const {
  // Children that went silent (a cut link: the answer wait passed with no
  // answer) do not hold the places of those that answer for a whole answer
  // wait at each try. A child that was down, or let its POST go unanswered
  // (a restart as it worked), keeps what its answers earned: taken back
  // sooner, a POST it took in and answers would be sent again.
  if (silent && timedOut) return std::min(silentGrace, answerWait);
  if (count == 0 && lostAfter == 0) return answerWait;
  std::int64_t slowest = lostAfter;
  for (std::size_t i = 0; i < count; ++i) slowest = std::max(slowest, recent[i]);
  // Twice the slowest: a busy child's answers vary with its load, and one
  // that doubles still keeps its place; never past the answer wait, when the
  // POST ends anyway. Clamped first, so the product cannot overflow.
  slowest = std::min(slowest, answerWait);
  return std::min(answerWait, std::max(floor, 2 * slowest));
}

bool ChildAnswerTimes::AnsweredWithin(std::int64_t within) const {
  // A child found down at once (a restart) held nothing and said nothing
  // of its pace; one that took its POST, or held its connection, and gave
  // no answer is not quick until it answers.
  if (silent && !(unreachable && letGoAfter <= within)) return false;
  if (count == 0 || lostAfter > within) return false;
  // One slow answer (the child paused, its machine had a busy second) does
  // not make a slow child of one whose other answers come at once.
  const auto slow = std::count_if(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(count),
                                  [&](std::int64_t took) { return took > within; });
  return slow <= 1 && static_cast<std::size_t>(slow) < count;
}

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
      answerTimes_(limits.answerRecords),
      registeredLately_(limits.answerRecords) {
  const std::uint64_t part = limits_.childPlaces != 0
                                 ? limits_.childPlaces
                                 : FairShareLimit::QuarterShape(TransferBound()).RoomOf(PeerRank::RelayBelow);
  slowPlaces_ = std::max<std::uint64_t>(1, part - std::min(part, limits_.quickPlaces + limits_.wordPlaces));
  wordPlaces_ = limits_.wordPlaces;
}

std::uint32_t RelayNotificationQueue::ThreadCount() const {
  // No thread would deliver anything with 0; a very large count only costs
  // idle threads, but not thousands of them.
  return std::clamp<std::uint32_t>(settings_.GetIntSetting("RelayNotificationThreadCount", 10), 1, 256);
}

std::int64_t RelayNotificationQueue::Now() const { return clock_ ? clock_() : MonotonicMicroseconds(); }

bool RelayNotificationQueue::AddLocked(const RelayNotificationTarget& target, const RelayNotification& addition) {
  TargetState& state = targets_[target];
  const RelayNotification empty;
  const NotificationSize growth = SizeAddedByMerge(state.pending ? state.pending->notification : empty, addition);
  if (growth.entries == 0) {
    // Only versions that replace versions held: nothing more to hold.
    if (state.pending) {
      MergeNotification(state.pending->notification, addition);
    } else if (!state.inFlight) {
      targets_.erase(target);
    }
    return false;
  }
  const NotificationSize after = Sum(Sum(state.pendingSize, state.inFlightSize), growth);
  if (Exceeds(after, limits_.entriesPerTarget, limits_.bytesPerTarget) ||
      Exceeds(Sum(held_, growth), limits_.entriesInAll, limits_.bytesInAll)) {
    if (!state.refusedNews && IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Notifications for " << DescribeNotificationTarget(target)
                             << " not kept: the news waiting for it is at the bound of what is held";
    }
    state.refusedNews = true;
    if (!state.pending && !state.inFlight) targets_.erase(target);
    return false;
  }
  if (!state.pending) {
    state.pending = std::make_shared<RelayNotificationBatch>();
    state.pending->target = target;
    // Its turn is by when its news began to wait, not by when a notifier
    // first came to it: a child served meanwhile queues behind it.
    if (!state.inFlight && state.ticket == 0) state.ticket = nextTicket_++;
    if (target.kind == RelayNotificationTarget::ChildRelay) RecallRegistrationLocked(target.computerID);
  }
  MergeNotification(state.pending->notification, addition);
  state.pendingSize += growth;
  held_ += growth;
  return true;
}

void RelayNotificationQueue::SetActionSiteVersion(const Targets& targets, const ManyVersion& version) {
  RelayNotification addition;
  addition.actionSite = std::make_unique<ManyVersion>(version);
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddLocalSiteVersion(const Targets& targets, UStringRef<UTF8> url,
                                                 const ManyVersion& version) {
  RelayNotification addition;
  addition.localSites[CopiedUString<UTF8>(url)] = version;
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddExternalSiteVersion(const Targets& targets, UStringRef<UTF8> url,
                                                    std::uint32_t version) {
  RelayNotification addition;
  addition.externalSites[CopiedUString<UTF8>(url)] = version;
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddIndexedDownload(const Targets& targets, std::uint32_t actionID) {
  RelayNotification addition;
  addition.indexedDownloads.insert(actionID);
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddDynamicDownload(const Targets& targets, const OpenSSLHashValue& hash) {
  RelayNotification addition;
  addition.dynamicDownloads.insert(hash);
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddMailboxVersions(
    const std::map<RelayNotificationTarget, std::vector<ComputerVersion>>& versions) {
  std::map<RelayNotificationTarget, RelayNotification> additions;
  for (const auto& [target, entries] : versions) {
    RelayNotification& addition = additions[target];
    for (const ComputerVersion& entry : entries) addition.mailboxes[entry.ComputerID] = entry.Version;
  }
  RecursiveLockGuard hold(lock_);
  for (const auto& [target, addition] : additions) AddLocked(target, addition);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddQuery(const Targets& targets, const FastQuery& query) {
  RelayNotification addition;
  addition.queries.emplace(query.queryId, query);
  RecursiveLockGuard hold(lock_);
  for (const RelayNotificationTarget& target : targets) AddLocked(target, addition);
  workEvent_.Signal();
}

void RelayNotificationQueue::AddForwardedMessage(const Targets& targets, const ForwardedClientMessage& message) {
  RelayNotification addition;
  addition.forwarded.insert(message);
  RecursiveLockGuard hold(lock_);
  bool added = false;
  for (const RelayNotificationTarget& target : targets) added = AddLocked(target, addition) || added;
  if (added) workEvent_.Signal();
}

bool RelayNotificationQueue::IsReadyLocked(const TargetState& state, std::int64_t now) const {
  // A target waiting for a place is taken at its turn only.
  return state.pending && !state.inFlight && !state.inTurns && state.notBefore <= now;
}

bool RelayNotificationQueue::AnyTurnLocked() const { return !quickTurns_.empty() || !slowTurns_.empty(); }

bool RelayNotificationQueue::SlowTurnMayGoLocked() const { return !slowTurns_.empty() && !SlowPlacesTakenLocked(); }

bool RelayNotificationQueue::QuickTurnMayGoLocked() const { return !quickTurns_.empty() && !QuickLappedLocked(); }

bool RelayNotificationQueue::TurnReadyLocked() const {
  return turnsOpen_ && !turnInHand_ && (QuickTurnMayGoLocked() || SlowTurnMayGoLocked());
}

RelayNotificationQueue::Turns& RelayNotificationQueue::TurnsOfLocked(const TargetState& state) {
  return state.quickTurn ? quickTurns_ : slowTurns_;
}

bool RelayNotificationQueue::QuickLappedLocked() const {
  if (unheardTurns_.empty()) return false;
  const auto& [ticket, target] = *quickTurns_.begin();
  const ChildAnswerTimes* known = answerTimes_.Find(target.computerID);
  if (known == nullptr) return false;
  const ChildAnswerTimes& child = *known;
  const std::uint64_t oldest = *unheardTurns_.begin();
  // It had a turn since their news began to wait; or it had one before and
  // its news now came after theirs, as children in one line take turns. A
  // child that has just registered, and had no turn since, goes at once.
  return child.servedAt > oldest || (child.servedAt != 0 && !child.registered && ticket > oldest);
}

bool RelayNotificationQueue::SlowLappedLocked() const {
  const ChildAnswerTimes* known = answerTimes_.Find(slowTurns_.begin()->second.computerID);
  return known != nullptr && known->servedAt > quickTurns_.begin()->first;
}

void RelayNotificationQueue::EnterTurnsLocked(TargetState& state, const RelayNotificationTarget& target) {
  state.inTurns = true;
  TurnsOfLocked(state).emplace(state.ticket, target);
  const ChildAnswerTimes* known = answerTimes_.Find(target.computerID);
  state.unheardTurn = !state.quickTurn && (known == nullptr || !known->Heard());
  if (state.unheardTurn) unheardTurns_.insert(state.ticket);
}

void RelayNotificationQueue::LeaveTurnsLocked(TargetState& state) {
  TurnsOfLocked(state).erase(state.ticket);
  if (std::exchange(state.unheardTurn, false)) unheardTurns_.erase(state.ticket);
  state.inTurns = false;
}

RelayNotificationQueue::Turns& RelayNotificationQueue::NextTurnsLocked() {
  // A quick child that would lap a child not heard from yet lets the slow
  // line move first, and waits with it while the slow children's places are
  // taken: it may answer as quickly, and the quick places left free were
  // its second turn in the round. A slow child that had a turn since the
  // first quick child began to wait lets the quick one go. Tickets and
  // turns are counted alike.
  if (!QuickTurnMayGoLocked()) return slowTurns_;
  if (!SlowTurnMayGoLocked()) return quickTurns_;
  if (SlowLappedLocked()) return quickTurns_;
  return quickTurnDue_ ? quickTurns_ : slowTurns_;
}

void RelayNotificationQueue::TurnServedLocked(TargetState& state) {
  // Quick and slow turns alternate while both lines wait: quick children
  // that keep coming (a few hundred answering at once, the slow ones not
  // heard from yet) never hold the others back more than a turn each.
  quickTurnDue_ = !state.quickTurn;
  state.quickTurn = false;
  state.ticket = 0;
}

ChildAnswerTimes* RelayNotificationQueue::ChildRecordLocked(std::uint64_t computerID, const IPAddress& address) {
  return answerTimes_.Make(computerID, address);
}

void RelayNotificationQueue::RememberRegistrationLocked(std::uint64_t computerID, const IPAddress& from) {
  if (IPAddress* remembered = registeredLately_.Make(computerID, from)) *remembered = from;
}

void RelayNotificationQueue::ForgetRegistrationLocked(std::uint64_t computerID) { registeredLately_.Erase(computerID); }

void RelayNotificationQueue::RecallRegistrationLocked(std::uint64_t computerID) {
  const IPAddress* remembered = registeredLately_.Find(computerID);
  if (remembered == nullptr) return;
  const IPAddress from = *remembered;
  ForgetRegistrationLocked(computerID);
  if (ChildAnswerTimes* child = ChildRecordLocked(computerID, from)) (void)child->Registered();
}

void RelayNotificationQueue::Served(std::uint64_t computerID, const IPAddress& address) {
  RecursiveLockGuard hold(lock_);
  if (ChildAnswerTimes* child = ChildRecordLocked(computerID, address)) child->servedAt = nextTicket_++;
}

bool RelayNotificationQueue::AnswersQuicklyLocked(std::uint64_t computerID) const {
  const ChildAnswerTimes* known = answerTimes_.Find(computerID);
  return known != nullptr && known->AnswersWithin(limits_.quickAnswer);
}

bool RelayNotificationQueue::SlowPlacesTakenLocked() const {
  return slowStarting_ + slowPosts_.size() >= slowPlaces_;
}

void RelayNotificationQueue::CountStallsLocked(std::int64_t now) {
  while (!slowPosts_.empty() && slowPosts_.begin()->first <= now) {
    const auto entry = targets_.find(slowPosts_.begin()->second);
    if (entry != targets_.end()) entry->second.slowPlace = false;
    slowPosts_.erase(slowPosts_.begin());
  }
}

void RelayNotificationQueue::SlowPostNotStarted() {
  RecursiveLockGuard hold(lock_);
  --slowStarting_;
  if (TurnReadyLocked()) workEvent_.Signal();
}

bool RelayNotificationQueue::AnyReadyLocked(std::int64_t now) const {
  return std::any_of(targets_.begin(), targets_.end(),
                     [&](const auto& entry) { return IsReadyLocked(entry.second, now); });
}

std::shared_ptr<RelayNotificationBatch> RelayNotificationQueue::TakeNextBatch() {
  RecursiveLockGuard hold(lock_);
  // The time is read under the lock, as the timer reads it: a target the
  // timer found due (and left to the notifiers, waking them) before this
  // looks is due here too. Read before the lock, it could be older than the
  // timer's, and the work event would be cleared with that target waiting.
  const std::int64_t now = Now();
  CountStallsLocked(now);
  // The first child waiting for a place goes before any other, while a
  // place may be free.
  while (TurnReadyLocked()) {
    Turns& line = NextTurnsLocked();
    const RelayNotificationTarget target = line.begin()->second;
    const auto entry = targets_.find(target);
    // Every child waiting for a turn has its batch here, out of flight.
    if (entry == targets_.end() || !entry->second.inTurns || !entry->second.pending) {
      unheardTurns_.erase(line.begin()->first);
      line.erase(line.begin());
      continue;
    }
    TargetState& state = entry->second;
    // It keeps its ticket and line while it holds the turn: put back, it
    // is first again.
    LeaveTurnsLocked(state);
    turnInHand_ = target;
    std::shared_ptr<RelayNotificationBatch> batch = std::move(state.pending);
    state.inFlight = true;
    state.inFlightSize = std::exchange(state.pendingSize, NotificationSize());
    if (!AnyReadyLocked(now)) workEvent_.Reset();
    return batch;
  }
  // From the target after the last one taken round to it again.
  auto next = targets_.end();
  const auto start = lastTaken_ ? targets_.upper_bound(*lastTaken_) : targets_.begin();
  for (auto it = start; it != targets_.end() && next == targets_.end(); ++it)
    if (IsReadyLocked(it->second, now)) next = it;
  for (auto it = targets_.begin(); it != start && next == targets_.end(); ++it)
    if (IsReadyLocked(it->second, now)) next = it;
  if (next == targets_.end()) {
    workEvent_.Reset();
    return nullptr;
  }
  TargetState& state = next->second;
  std::shared_ptr<RelayNotificationBatch> batch = std::move(state.pending);
  state.inFlight = true;
  state.inFlightSize = std::exchange(state.pendingSize, NotificationSize());
  lastTaken_ = next->first;
  if (!AnyReadyLocked(now) && !TurnReadyLocked()) workEvent_.Reset();
  return batch;
}

void RelayNotificationQueue::DropLocked(std::map<RelayNotificationTarget, TargetState>::iterator entry) {
  // Only a target in flight is dropped, and one in flight is in no turn;
  // were it in one, its turn would name nothing.
  if (entry->second.inTurns) LeaveTurnsLocked(entry->second);
  held_ -= entry->second.pendingSize;
  held_ -= entry->second.inFlightSize;
  targets_.erase(entry);
}

std::map<RelayNotificationTarget, RelayNotificationQueue::TargetState>::iterator RelayNotificationQueue::LandLocked(
    const RelayNotificationBatch& batch) {
  const auto entry = targets_.find(batch.target);
  if (entry == targets_.end() || !entry->second.inFlight) return targets_.end();
  TargetState& state = entry->second;
  if (std::exchange(state.slowPlace, false)) slowPosts_.erase({state.stallsAt, batch.target});
  state.inFlight = false;
  state.stallsAt = 0;
  return entry;
}

void RelayNotificationQueue::DeliveryEnded(const std::shared_ptr<RelayNotificationBatch>& batch, bool delivered) {
  if (!batch) return;
  const std::int64_t now = Now();
  RecursiveLockGuard hold(lock_);
  const auto entry = LandLocked(*batch);
  if (turnInHand_ == batch->target) {
    // It had the first turn and needs a place no more: the next one goes.
    turnInHand_.reset();
    if (entry != targets_.end()) TurnServedLocked(entry->second);
    if (TurnReadyLocked()) workEvent_.Signal();
  }
  if (entry == targets_.end()) return;
  TargetState& state = entry->second;
  const bool registered = std::exchange(state.registeredInFlight, false);

  if (delivered) {
    state.ticket = 0;
    held_ -= std::exchange(state.inFlightSize, NotificationSize());
    state.failures = 0;
    state.failingSince = 0;
    state.notBefore = 0;
    state.refusedNews = false;
    if (!state.pending) {
      targets_.erase(entry);
      return;
    }
    // What came meanwhile goes next, its turn behind the news that waited.
    state.ticket = nextTicket_++;
    workEvent_.Signal();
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
  state.ticket = nextTicket_++;
  // Registered again while the delivery failed: where the POST found the
  // child down, it has just come back, and its news goes at once, at a
  // quick turn. A child that took the POST and gave no answer registers in
  // vain: it waits its pause as any child whose delivery failed.
  bool cameBack = false;
  if (registered && batch->target.kind == RelayNotificationTarget::ChildRelay) {
    if (ChildAnswerTimes* child = answerTimes_.Find(batch->target.computerID)) cameBack = child->Registered();
  }
  const std::int64_t pause = cameBack ? 0 : std::min(limits_.retryDelay * state.failures, limits_.maxRetryDelay);
  PutBackLocked(state, batch, now, pause);
}

void RelayNotificationQueue::DeliveryPostponed(const std::shared_ptr<RelayNotificationBatch>& batch, bool tried) {
  const std::int64_t now = Now();
  RecursiveLockGuard hold(lock_);
  const bool first = turnInHand_ == batch->target;
  if (first) turnInHand_.reset();
  if (tried) {
    // No place was free: the first turn waits until one may be (a child's
    // POST ends or stalls), or until turnRecheck has passed.
    turnsOpen_ = false;
    turnsClosedAt_ = now;
    retryEvent_.Signal();
  }
  const auto entry = LandLocked(*batch);
  if (entry == targets_.end()) return;
  TargetState& state = entry->second;
  // A child that registered again meanwhile makes no room among the
  // transfers.
  state.registeredInFlight = false;
  MergeBackLocked(state, batch);
  // The relay's transfers are full, which says nothing of the child: it
  // keeps its turn (the first one, under its ticket, when it had it) with no
  // pause, and this neither counts as a failure nor towards dropping its
  // news. Else it takes the place its failure kept it, or the last.
  state.notBefore = 0;
  if (!first) state.quickTurn = AnswersQuicklyLocked(batch->target.computerID);
  // A child quick on its word only, with no place left that it may take,
  // waits in the slow line: at the head of the quick one it would hold up
  // the children whose answers earned their turns.
  CountStallsLocked(now);
  if (state.quickTurn && !tried && !WordPlaceFreeLocked()) {
    const ChildAnswerTimes* known = answerTimes_.Find(batch->target.computerID);
    if (known != nullptr && known->OnItsWord(limits_.quickAnswer)) state.quickTurn = false;
  }
  if (state.ticket == 0) state.ticket = nextTicket_++;
  EnterTurnsLocked(state, batch->target);
  if (TurnReadyLocked()) workEvent_.Signal();
}

void RelayNotificationQueue::MergeBackLocked(TargetState& state, const std::shared_ptr<RelayNotificationBatch>& batch) {
  // What came for the target meanwhile is newer and wins where both hold a
  // version; what both hold is held once.
  if (state.pending) MergeNotification(batch->notification, state.pending->notification);
  held_ -= state.pendingSize;
  held_ -= state.inFlightSize;
  state.pendingSize = SizeOfNotification(batch->notification);
  state.inFlightSize = NotificationSize();
  held_ += state.pendingSize;
  state.pending = batch;
}

void RelayNotificationQueue::PutBackLocked(TargetState& state, const std::shared_ptr<RelayNotificationBatch>& batch,
                                           std::int64_t now, std::int64_t pause) {
  MergeBackLocked(state, batch);
  state.notBefore = now + pause;
  if (pause == 0) workEvent_.Signal();
  retryEvent_.Signal();
}

void RelayNotificationQueue::PlaceFreed() {
  RecursiveLockGuard hold(lock_);
  if (!AnyTurnLocked()) return;
  turnsOpen_ = true;
  if (TurnReadyLocked()) workEvent_.Signal();
}

bool RelayNotificationQueue::WordPlaceFreeLocked() const {
  return slowStarting_ + slowPosts_.size() < slowPlaces_ + wordPlaces_;
}

bool RelayNotificationQueue::MayTakePlace(const RelayNotificationTarget& target, bool& slow) {
  RecursiveLockGuard hold(lock_);
  if (turnInHand_ ? *turnInHand_ != target : AnyTurnLocked()) return false;
  const ChildAnswerTimes* known = answerTimes_.Find(target.computerID);
  if (known != nullptr && known->AnsweredWithin(limits_.quickAnswer)) return true;
  // Counted at once: POSTs let try together never go past the places left
  // to slow children. A POST past its grace still counts here until the
  // next take or the timer sees it. A child on its word may take the place
  // kept for such children where the slow children's are all held, and
  // keeps it as long as its answers say: never one of the quick places.
  if (SlowPlacesTakenLocked() &&
      (known == nullptr || !known->registered || !WordPlaceFreeLocked()))
    return false;
  ++slowStarting_;
  slow = true;
  return true;
}

std::int64_t RelayNotificationQueue::PlaceGrace(std::uint64_t computerID) {
  RecursiveLockGuard hold(lock_);
  const ChildAnswerTimes* known = answerTimes_.Find(computerID);
  if (known == nullptr) return limits_.answerWait;
  return known->PlaceGrace(limits_.placeGraceFloor, limits_.silentPlaceGrace, limits_.answerWait);
}

void RelayNotificationQueue::PostStarted(const RelayNotificationTarget& target, std::int64_t stallsAt, bool slow) {
  RecursiveLockGuard hold(lock_);
  const auto entry = targets_.find(target);
  const bool inFlight = entry != targets_.end() && entry->second.inFlight;
  if (inFlight) entry->second.stallsAt = stallsAt;
  if (slow) {
    --slowStarting_;
    if (inFlight) {
      entry->second.slowPlace = slowPosts_.emplace(stallsAt, target).second;
      // The timer looks for when the first of them stalls, should slow
      // children wait for their places.
      if (SlowPlacesTakenLocked()) retryEvent_.Signal();
    }
  }
  if (turnInHand_ == target) {
    // It has its place: the next waiting child tries for one.
    turnInHand_.reset();
    if (entry != targets_.end()) TurnServedLocked(entry->second);
    if (TurnReadyLocked()) workEvent_.Signal();
  }
}

bool RelayNotificationQueue::PostEnded(const RelayNotificationTarget& target, const IPAddress& address,
                                       const std::string& url, std::int64_t started, const ExchangeEnd& end) {
  const std::int64_t waited = std::max<std::int64_t>(Now() - started, 0);
  {
    RecursiveLockGuard hold(lock_);
    if (ChildAnswerTimes* child = ChildRecordLocked(target.computerID, address)) {
      // Any answer tells how long the child takes, a refusal too: from the
      // request going out, where the exchange knows it, so that this
      // relay's own connect and handshake on a busy machine are not taken
      // for the child's slowness.
      if (end.status != 0) {
        child->Answered(end.answerTook >= 0 ? std::min(end.answerTook, waited) : waited);
      } else if (end.reclaimed) {
        child->Lost(waited);
      } else if (end.unreachable) {
        child->Unreachable(waited);
      } else {
        child->Unanswered(end.timedOut);
      }
    }
  }
  return Answered(url, end);
}

void RelayNotificationQueue::ForgetChild(std::uint64_t computerID) {
  RecursiveLockGuard hold(lock_);
  answerTimes_.Erase(computerID);
  ForgetRegistrationLocked(computerID);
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
    struct EndDelivery {
      RelayNotificationQueue& queue;
      const std::shared_ptr<RelayNotificationBatch>& batch;
      const Delivery& delivery;
      ~EndDelivery() {
        if (delivery == Delivery::Postponed || delivery == Delivery::Queued) {
          queue.DeliveryPostponed(batch, delivery == Delivery::Postponed);
        } else if (delivery != Delivery::Watched) {
          queue.DeliveryEnded(batch, delivery == Delivery::Delivered);
        }
      }
    } end{*this, batch, delivery};
    delivery = Deliver(batch, stop, coexistence, childPort);
  }
}

std::optional<std::int64_t> RelayNotificationQueue::WakeDueTargets() {
  RecursiveLockGuard hold(lock_);
  // Reset under the lock: a target that starts to wait after this signals
  // again, so the timer never sleeps past it. The time is read after the
  // reset: a clock that moved and signalled before it is seen here, one
  // that moves after it signals the timer again.
  retryEvent_.Reset();
  const std::int64_t now = Now();
  std::optional<std::int64_t> next;
  const auto within = [&](std::int64_t at) { next = std::min(next.value_or(at - now), at - now); };
  // Slow children wait while the others' POSTs hold the places left them:
  // the first to pass its grace leaves one.
  const bool slowHeld = !slowTurns_.empty() && SlowPlacesTakenLocked();
  CountStallsLocked(now);
  if (slowHeld && SlowPlacesTakenLocked() && !slowPosts_.empty()) within(slowPosts_.begin()->first);
  bool due = slowHeld && TurnReadyLocked();
  // Children wait for a place and none was free when the first tried: it
  // tries again once a child's POST has stalled since (a newcomer may take
  // its place), or after turnRecheck.
  const bool turnsClosed = AnyTurnLocked() && !turnsOpen_;
  bool openTurns = false;
  for (const auto& [target, state] : targets_) {
    if (turnsClosed && state.inFlight && state.stallsAt > turnsClosedAt_) {
      if (state.stallsAt <= now) {
        openTurns = true;
      } else {
        within(state.stallsAt);
      }
    }
    if (!state.pending || state.inFlight || state.inTurns) continue;
    if (state.notBefore <= now) {
      due = true;
      continue;
    }
    within(state.notBefore);
  }
  if (turnsClosed) {
    const std::int64_t recheck = turnsClosedAt_ + limits_.turnRecheck;
    if (recheck <= now) {
      openTurns = true;
    } else if (!openTurns) {
      within(recheck);
    }
  }
  if (openTurns) {
    turnsOpen_ = true;
    due = due || TurnReadyLocked();
  }
  if (due) workEvent_.Signal();
  return next;
}

void RelayNotificationQueue::RunRetryTimer(Event& stop) {
  for (;;) {
    const std::optional<std::int64_t> wait = WakeDueTargets();
    // No target waits: the timer sleeps until one starts to.
    if (!wait) return;
    if (Event::WaitForEither(stop, retryEvent_, *wait) == &stop) return;
  }
}

void RelayNotificationQueue::ComputerRegistered(std::uint64_t computerID, bool relay, const IPAddress& from) {
  RecursiveLockGuard hold(lock_);
  const auto entry = targets_.find({RelayNotificationTarget::ChildRelay, computerID});
  // Only relays get news from this queue: the registrations of the
  // computers below (thousands) leave no record here. A relay with no news
  // waiting and no record is only remembered, apart from the records.
  // Whether the registration earned the child its next turn at once
  // (ChildAnswerTimes::Registered): a child that took its last POST and
  // left it unanswered earns nothing by registering, however often.
  bool earned = false;
  if (answerTimes_.Contains(computerID) || entry != targets_.end()) {
    if (ChildAnswerTimes* child = ChildRecordLocked(computerID, from)) earned = child->Registered();
  } else if (relay) {
    RememberRegistrationLocked(computerID, from);
  }
  if (entry == targets_.end()) return;
  TargetState& state = entry->second;
  if (state.inFlight) {
    // How its delivery ends says whether the registration counts.
    state.registeredInFlight = true;
    return;
  }
  if (!earned) return;
  if (state.inTurns && !state.quickTurn) {
    // It waits in the slow line: its turn is in the quick one now, at the
    // ticket it has.
    LeaveTurnsLocked(state);
    state.quickTurn = true;
    EnterTurnsLocked(state, entry->first);
    if (TurnReadyLocked()) workEvent_.Signal();
  }
  // Its pause after failed deliveries is over: it has come back.
  state.notBefore = 0;
  if (state.pending) workEvent_.Signal();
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
                                                                 std::uint32_t childPort) {
  const RelayNotificationTarget& target = batch->target;
  if (target.kind == RelayNotificationTarget::ChildRelay) {
    IPAddress address;
    bool customCA = false;
    // A child that is no longer registered gets nothing.
    if (!registrations_.GetAddressAndCustomCA(target.computerID, address, customCA)) {
      ForgetChild(target.computerID);
      return Delivery::Delivered;
    }
    // A child behind others waiting for a place takes its turn after them,
    // unless its own connection takes the news.
    const bool persistent = persistent_ && persistent_->IsEnabled();
    // A slow child's POST counted and not started is given back, however
    // this ends.
    struct Counted {
      RelayNotificationQueue& queue;
      bool slow = false;
      ~Counted() {
        if (slow) queue.SlowPostNotStarted();
      }
    } counted{*this};
    const bool mayPost = MayTakePlace(target, counted.slow);
    if (!mayPost && !persistent) return Delivery::Queued;
    std::string packed = ZlibCompressText(ByteRange(WriteNotificationText(batch->notification)));
    if (persistent && persistent_->SendNotification(target.computerID, packed)) {
      Served(target.computerID, address);
      return Delivery::Delivered;
    }
    if (!mayPost) return Delivery::Queued;
    return PostToChild(batch, std::move(packed), address, BaseURL("https", address, childPort),
                       coexistence && !customCA, PlaceGrace(target.computerID), counted.slow);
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

bool RelayNotificationQueue::Answered(const std::string& url, const ExchangeEnd& end) {
  // A target that refused the body has not got the news.
  if (end.status >= 200 && end.status <= 299) return true;
  if (IsLogCategoryEnabled("debug")) {
    if (end.status == 0) {
      LogMessage("debug") << "Notification to " << url << " not delivered: " << end.failure;
    } else {
      LogMessage("debug") << "Notification to " << url << " not delivered: HTTP " << end.status;
    }
  }
  return false;
}

RelayNotificationQueue::Delivery RelayNotificationQueue::PostToChild(
    const std::shared_ptr<RelayNotificationBatch>& batch, std::string deflated, const IPAddress& address,
    const std::string& baseURL, bool coexistence, std::int64_t grace, bool& slow) {
  const std::string url = baseURL + "/notify";
  HTTPRequestOptions options = PostOptions(coexistence);
  // A child relay presents the certificate the deployment issued it.
  options.deploymentRelay = true;
  // The POST waits on the child, which may never answer (a cut link): its
  // place among the relay's transfers is the child's, a relay's part at its
  // registered address. It is a relay below by its own registration, so it
  // earns no more, whatever else that address is: children that do not
  // answer then never hold the room kept for this machine and the parent.
  // Within the child's own answer time its place is its own; past it, when
  // the room is full, a newcomer takes back the place that stalled longest
  // (the POST ends as failed, and is tried again later).
  const PeerStanding child = PeerStanding::Judged(address, PeerRank::RelayBelow);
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
    return Delivery::Postponed;
  } catch (...) {
    end = FailedExchangeEnd(exchange.get());
  }
  if (underWay) {
    // Its place may be taken back once the grace the requester counts from
    // now has passed and the watch has stepped it (within a millisecond or
    // so): only then may a waiting child find the place.
    constexpr std::int64_t StepSlack = 20'000;
    PostStarted(batch->target, Now() + grace + StepSlack, std::exchange(slow, false));
    // Its answer, late or not, ends the delivery: the target stays in
    // flight until then, and what comes for it meanwhile waits. Its place
    // is given back before this is told.
    answers_.Watch(exchange, [this, batch, address, url, started](const ExchangeEnd& ended) {
      DeliveryEnded(batch, PostEnded(batch->target, address, url, started, ended));
      PlaceFreed();
    });
    return Delivery::Watched;
  }
  const bool delivered = PostEnded(batch->target, address, url, started, end);
  // It ended at once: a place it took is given back now.
  if (exchange) {
    exchange.reset();
    PlaceFreed();
  }
  return delivered ? Delivery::Delivered : Delivery::Failed;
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
  return Answered(url, end);
}
