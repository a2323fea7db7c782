#include "notifications/ChildPlacePolicy.h"

#include <algorithm>

void ChildAnswers::Answered(std::int64_t took) {
  recent[next] = std::max<std::int64_t>(took, 0);
  next = (next + 1) % Kept;
  count = std::min(count + 1, Kept);
  lostAfter = 0;
  unanswered = false;
  timedOut = false;
  lastHeld = false;
  heldSinceAnswer = false;
  registered = false;
}

void ChildAnswers::TakenBack(std::int64_t waited) {
  // The relay's choice, not the child's doing: its answers keep what they
  // earned. The child may be slower than they said, though: its next POST
  // keeps its place as long as this one waited, twice over. It is no
  // answer: the child is not quick until it answers.
  recent[next] = NoAnswer;
  next = (next + 1) % Kept;
  count = std::min(count + 1, Kept);
  lostAfter = std::max(lostAfter, waited);
  unanswered = true;
  timedOut = false;
  lastHeld = true;
  registered = false;
}

void ChildAnswers::Held(bool heldToTimeOut) {
  recent[next] = NoAnswer;
  next = (next + 1) % Kept;
  count = std::min(count + 1, Kept);
  unanswered = true;
  timedOut = heldToTimeOut;
  lastHeld = true;
  heldSinceAnswer = true;
  registered = false;
}

void ChildAnswers::FoundDown() {
  // Down is no answer and no silence: what its answers said stands, and a
  // silence before it may have been the same restart. A registration after
  // it may well be the child coming back.
  timedOut = false;
  lastHeld = false;
  registered = false;
}

bool ChildAnswers::Registered() {
  // Where its last POST was taken in and left unanswered, the word says
  // nothing that POST did not disprove: only an answer earns turns back.
  if (lastHeld) return false;
  registered = true;
  return true;
}

bool ChildAnswers::EarnedPlace() const {
  if (heldSinceAnswer) return false;
  return std::any_of(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(count),
                     [](std::int64_t took) { return took != NoAnswer; });
}

bool ChildAnswers::AnswersWithin(std::int64_t within) const {
  if (unanswered || count == 0) return false;
  // One slow answer (the child paused, its machine had a busy second) does
  // not make a slow child of one whose other answers come at once.
  const auto slow = std::count_if(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(count),
                                  [&](std::int64_t took) { return took == NoAnswer || took > within; });
  return slow <= 1 && static_cast<std::size_t>(slow) < count;
}

std::int64_t ChildAnswers::PlaceTime(std::int64_t floor, std::int64_t silentGrace, std::int64_t answerWait) const {
  // Children that went silent (a cut link: the answer wait passed with no
  // answer) do not hold the places of those that answer for a whole answer
  // wait at each try.
  if (timedOut) return std::min(silentGrace, answerWait);
  std::int64_t slowest = lostAfter;
  bool known = lostAfter != 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (recent[i] == NoAnswer) continue;
    slowest = std::max(slowest, recent[i]);
    known = true;
  }
  if (!known) return answerWait;
  // Twice the slowest: a busy child's answers vary with its load, and one
  // that doubles still keeps its place; never past the answer wait, when the
  // POST ends anyway. Clamped first, so the product cannot overflow.
  slowest = std::min(slowest, answerWait);
  return std::min(answerWait, std::max(floor, 2 * slowest));
}

namespace {

// An IPv6 address by its own 128 bits (the zone dropped): a listener of its
// own once it answered. Null for an IPv4 address, in any form.
std::optional<FairSharePeerKey> OwnAddressKey(const IPAddress& address) {
  const FairSharePeerKey part = FairSharePeerKey::Of(address);
  if (part.high == 0 && part.low <= 0xffffffffull) return std::nullopt;
  const std::uint8_t* b = address.Bytes();
  FairSharePeerKey key;
  for (int i = 0; i < 8; ++i) key.high = (key.high << 8) | b[i];
  for (int i = 8; i < 16; ++i) key.low = (key.low << 8) | b[i];
  return key;
}

}  // namespace

ChildPlacePolicy::ChildPlacePolicy(const ChildPlaceLimits& limits)
    : limits_(limits), records_(limits.answerRecords), answeredAddresses_(limits.answerRecords) {
  limits_.childPlaces = std::max<std::uint64_t>(1, limits_.childPlaces);
  const std::uint64_t kept = limits_.quickPlaces + limits_.wordPlaces;
  slowPlaces_ = std::max<std::uint64_t>(1, limits_.childPlaces - std::min(limits_.childPlaces, kept));
  wordPlaces_ = limits_.wordPlaces;
}

void ChildPlacePolicy::PostEnded(ChildID id, const IPAddress& address, Ending ending, std::int64_t took) {
  ChildAnswers* child = records_.Make(id, address);
  if (child == nullptr) return;
  switch (ending) {
    case Ending::Answered:
      child->Answered(took);
      child->answeredAt = nextTicket_++;
      AnsweredAt(address, child->answeredAt);
      break;
    case Ending::TakenBack: child->TakenBack(took); break;
    case Ending::FoundDown: child->FoundDown(); break;
    case Ending::Held:
      child->Held(false);
      HeldUnanswered(FairSharePeerKey::Of(address));
      break;
    case Ending::TimedOut:
      child->Held(true);
      HeldUnanswered(FairSharePeerKey::Of(address));
      break;
  }
}

void ChildPlacePolicy::AnsweredAt(const IPAddress& address, std::uint64_t stamp) {
  if (const auto mark = marks_.find(FairSharePeerKey::Of(address)); mark != marks_.end())
    mark->second.answeredAt = stamp;
  if (const std::optional<Peer> own = OwnAddressKey(address)) {
    if (std::uint64_t* answered = answeredAddresses_.Make(*own, address)) *answered = stamp;
  }
}

void ChildPlacePolicy::HeldUnanswered(const Peer& part) {
  Mark mark;
  if (const auto found = marks_.find(part); found != marks_.end()) {
    mark = found->second;
    marksByAge_.erase({found->second.heldAt, part});
    marks_.erase(found);
  } else if (marks_.size() >= limits_.answerRecords && !marksByAge_.empty()) {
    // Full (more parts held unanswered than answers are kept): the oldest
    // mark goes, as the oldest answers do.
    marks_.erase(marksByAge_.begin()->second);
    marksByAge_.erase(marksByAge_.begin());
  }
  if (limits_.answerRecords == 0) return;
  // Its computers waiting in the quick line, and at addresses of their own,
  // move as each comes first in its line (SettleHead).
  mark.heldAt = nextTicket_++;
  marks_.emplace(part, mark);
  marksByAge_.emplace(mark.heldAt, part);
}

std::uint64_t ChildPlacePolicy::HeldAt(const Peer& part) const {
  const auto mark = marks_.find(part);
  return mark == marks_.end() ? 0 : mark->second.heldAt;
}

ChildPlacePolicy::Peer ChildPlacePolicy::ListenerOf(const IPAddress& address) const {
  const Peer part = FairSharePeerKey::Of(address);
  const std::optional<Peer> own = OwnAddressKey(address);
  if (!own) return part;
  const std::uint64_t* answered = answeredAddresses_.Find(*own);
  return answered != nullptr && *answered > HeldAt(part) ? *own : part;
}

bool ChildPlacePolicy::AnswersQuickly(ChildID id) const {
  const ChildAnswers* known = Known(id);
  if (known == nullptr || !known->AnswersWithin(limits_.quickAnswer)) return false;
  const Peer* part = records_.PeerOf(id);
  return part == nullptr || known->answeredAt > HeldAt(*part);
}

bool ChildPlacePolicy::Registered(ChildID id, const IPAddress& address, bool relay, bool known) {
  // Only relays get news here: the registrations of the computers below
  // them (thousands) leave no record.
  const bool recorded = records_.Contains(id);
  if (!relay && !known && !recorded) return false;
  ChildAnswers* child = records_.Make(id, address);
  if (child == nullptr) return false;
  if (!recorded) {
    // Nothing of its own is known: at an address held unanswered since its
    // computers last answered, it is one of them, not new.
    if (const auto mark = marks_.find(FairSharePeerKey::Of(address));
        mark != marks_.end() && mark->second.heldAt > mark->second.answeredAt)
      child->lastHeld = true;
  }
  if (!child->Registered()) return false;
  // A child waiting in the slow line has its word turn now.
  if (const auto waiting = waiters_.find(id); waiting != waiters_.end() && waiting->second.line == Slow) {
    const Waiter waiter = waiting->second;
    StopWaiting(id);
    WaitAt(id, waiter.address, waiter.key);
  }
  return true;
}

void ChildPlacePolicy::Forget(ChildID id) {
  StopWaiting(id);
  if (GiveBack(id)) PlaceFreed();
  records_.Erase(id);
}

std::int64_t ChildPlacePolicy::PlaceTime(ChildID id) const {
  const ChildAnswers* known = Known(id);
  if (known == nullptr) return limits_.answerWait;
  return known->PlaceTime(limits_.placeGraceFloor, limits_.silentPlaceGrace, limits_.answerWait);
}

std::size_t ChildPlacePolicy::HeldByPart(const Peer& peer) const {
  const auto part = parts_.find(peer);
  return part == parts_.end() ? 0 : part->second.held;
}

void ChildPlacePolicy::DropIfEmpty(const Peer& peer) {
  const auto part = parts_.find(peer);
  if (part != parts_.end() && part->second.Empty()) parts_.erase(part);
}

void ChildPlacePolicy::Reindex(const Peer& peer) {
  Part& part = PartOf(peer);
  const bool unearned = !part.unearned.empty();
  if (part.indexedUnearned != unearned || (unearned && part.indexedHeld != part.held)) {
    if (part.indexedUnearned) withUnearned_.erase({part.indexedHeld, peer});
    if (unearned) withUnearned_.emplace(part.held, peer);
    part.indexedHeld = part.held;
    part.indexedUnearned = unearned;
  }
  for (std::uint8_t line = Quick; line < Lines; ++line) {
    std::optional<Head> head;
    if (!part.waiting[line].empty()) {
      const WaitKey first = part.waiting[line].begin()->first;
      const std::uint64_t order = line == Quick  ? part.quickTurnAt
                                  : line == Word ? part.wordTurnAt
                                                 : std::max<std::uint64_t>(part.slowTurnAt, first);
      head = Head{part.held, order, first, peer};
    }
    if (head == part.head[line]) continue;
    if (part.head[line]) heads_[line].erase(*part.head[line]);
    if (head) heads_[line].insert(*head);
    part.head[line] = head;
  }
  DropIfEmpty(peer);
}

void ChildPlacePolicy::Wait(ChildID id, const IPAddress& address, std::uint64_t ticket) {
  StopWaiting(id);
  WaitAt(id, address, ticket);
}

void ChildPlacePolicy::WaitAt(ChildID id, const IPAddress& address, std::uint64_t ticket) {
  Waiter waiter;
  waiter.address = address;
  waiter.peer = ListenerOf(address);
  waiter.line = LineOf(id);
  waiter.key = ticket;
  PartOf(waiter.peer).waiting[waiter.line].emplace(waiter.key, id);
  waiters_.emplace(id, waiter);
  Reindex(waiter.peer);
}

void ChildPlacePolicy::StopWaiting(ChildID id) {
  const auto found = waiters_.find(id);
  if (found == waiters_.end()) return;
  const Waiter waiter = found->second;
  waiters_.erase(found);
  PartOf(waiter.peer).waiting[waiter.line].erase({waiter.key, id});
  Reindex(waiter.peer);
}

ChildPlacePolicy::ChildID ChildPlacePolicy::FirstOf(Line line) const {
  const Head& head = *heads_[line].begin();
  return parts_.at(head.peer).waiting[line].begin()->second;
}

void ChildPlacePolicy::SettleHead(Line line) {
  // Each move puts the child where it now belongs, so none moves twice for
  // one change: the moves are paid for by the marks and answers that made
  // them, not by a walk of the waiting at each.
  while (!heads_[line].empty()) {
    const ChildID first = FirstOf(line);
    const Waiter waiter = waiters_.at(first);
    if (LineOf(first) == waiter.line && ListenerOf(waiter.address) == waiter.peer) return;
    StopWaiting(first);
    WaitAt(first, waiter.address, waiter.key);
  }
}

bool ChildPlacePolicy::Lapped(Line line) const {
  const ChildAnswers* known = Known(FirstOf(line));
  return known != nullptr && known->servedAt > heads_[Quick].begin()->key;
}

ChildPlacePolicy::Line ChildPlacePolicy::LineOf(ChildID id) const {
  const ChildAnswers* known = Known(id);
  if (known == nullptr) return Slow;
  if (AnswersQuickly(id)) return Quick;
  return known->registered ? Word : Slow;
}

ChildPlacePolicy::Admission ChildPlacePolicy::Admit(const Peer& peer, Line line) const {
  const bool full = places_.size() - stalled_ >= limits_.childPlaces;
  // Only a POST that frees a slow place helps a slow child short of one; a
  // child with a word turn may take the word places too.
  const bool slowFull = line != Quick && slowHeld_ >= slowPlaces_ + (line == Word ? wordPlaces_ : 0);
  if (!full && !slowFull) return {true, {}};
  // Only a POST that no answer earned its time gives its place back (every
  // such POST holds a slow place: a quick child's answers earned its own),
  // from the listener holding most of those holding such POSTs, where it
  // still holds at least what the newcomer's listener then holds; its POST
  // nearest the end of its place time.
  if (withUnearned_.empty()) return {};
  const auto& [most, holder] = *withUnearned_.rbegin();
  if (most < HeldByPart(peer) + 2) return {};
  return {true, parts_.at(holder).unearned.begin()->second};
}

void ChildPlacePolicy::CountStalls(std::int64_t now) {
  while (!withinTime_.empty() && withinTime_.begin()->first <= now) {
    const auto [stallsAt, id] = *withinTime_.begin();
    withinTime_.erase(withinTime_.begin());
    Place& place = places_.at(id);
    place.stalled = true;
    ++stalled_;
    if (place.slow) --slowHeld_;
    PartOf(place.peer).unearned.erase({stallsAt, id});
    Reindex(place.peer);
  }
}

std::optional<ChildPlacePolicy::Plan> ChildPlacePolicy::Choose(std::int64_t now) {
  if (waiters_.empty()) return std::nullopt;
  if (!turnsOpen_) {
    // The relay's transfers were full when the first child tried: it tries
    // again once a POST has passed its place time since (a newcomer may take
    // it back), or after turnRecheck.
    const auto stalled = stalls_.lower_bound({turnsClosedAt_ + 1, 0});
    if (now < turnsClosedAt_ + limits_.turnRecheck && (stalled == stalls_.end() || stalled->first > now))
      return std::nullopt;
    turnsOpen_ = true;
  }
  CountStalls(now);
  for (std::uint8_t line = Quick; line < Lines; ++line) SettleHead(static_cast<Line>(line));
  Plan quick{Quick, {}}, word{Word, {}}, slow{Slow, {}};
  if (!heads_[Quick].empty()) quick.admission = Admit(heads_[Quick].begin()->peer, Quick);
  if (!heads_[Word].empty()) word.admission = Admit(heads_[Word].begin()->peer, Word);
  if (!heads_[Slow].empty()) slow.admission = Admit(heads_[Slow].begin()->peer, Slow);
  const auto held = [&](const Plan& plan) { return heads_[plan.line].begin()->held; };
  // Across the lines too, a child of a listener holding fewer goes first.
  // A line whose first child may not take a place now holds up no other.
  const Plan* other = nullptr;
  if (word.admission.ok && slow.admission.ok) {
    // Among listeners holding as many, a word turn goes first, unless its
    // listener had one since the slow line's first child began to wait:
    // computers found down that register again and again hold a slow child
    // back a turn per listener at most.
    if (held(word) != held(slow)) {
      other = held(word) < held(slow) ? &word : &slow;
    } else {
      other = heads_[Word].begin()->order > heads_[Slow].begin()->key ? &slow : &word;
    }
  } else if (word.admission.ok) {
    other = &word;
  } else if (slow.admission.ok) {
    other = &slow;
  }
  if (!quick.admission.ok) return other != nullptr ? std::optional<Plan>(*other) : std::nullopt;
  if (other == nullptr) return quick;
  if (held(quick) != held(*other)) return held(quick) < held(*other) ? quick : *other;
  // A slow child that had a turn since the first quick child began to wait
  // lets the quick one go; else the lines take turns.
  if (Lapped(other->line)) return quick;
  return quickTurnDue_ ? quick : *other;
}

bool ChildPlacePolicy::TurnReady(std::int64_t now) { return Choose(now).has_value(); }

std::optional<ChildPlacePolicy::Turn> ChildPlacePolicy::NextTurn(std::int64_t now) {
  const std::optional<Plan> plan = Choose(now);
  if (!plan) return std::nullopt;
  Turn turn;
  turn.child = FirstOf(plan->line);
  const Peer peer = waiters_.at(turn.child).peer;
  StopWaiting(turn.child);
  if (plan->admission.takeBack) {
    turn.takeBack = plan->admission.takeBack;
    GiveBack(*turn.takeBack);
  }
  Grant(turn.child, peer, plan->line);
  return turn;
}

bool ChildPlacePolicy::MayTakePlace(ChildID id, const IPAddress& address, std::int64_t now,
                                    std::optional<ChildID>& takeBack) {
  // Children waiting go first: it takes its turn behind them.
  if (!waiters_.empty()) return false;
  CountStalls(now);
  const Peer peer = ListenerOf(address);
  const Line line = LineOf(id);
  const Admission admission = Admit(peer, line);
  if (!admission.ok) return false;
  if (admission.takeBack) {
    takeBack = admission.takeBack;
    GiveBack(*takeBack);
  }
  Grant(id, peer, line);
  return true;
}

void ChildPlacePolicy::Grant(ChildID id, const Peer& peer, Line line) {
  Place place;
  place.peer = peer;
  place.slow = line != Quick;
  const ChildAnswers* known = Known(id);
  place.earned = known != nullptr && known->EarnedPlace();
  // Quick and slow turns alternate while both lines wait: quick children
  // that keep coming never hold the others back more than a turn each. A
  // turn the relay's transfers had no room for is given back with its
  // place (RoomFull).
  place.quickTurnDueBefore = quickTurnDue_;
  quickTurnDue_ = line != Quick;
  places_[id] = place;
  if (place.slow) ++slowHeld_;
  Part& part = PartOf(peer);
  ++part.held;
  if (line == Quick) part.quickTurnAt = nextTicket_++;
  if (line == Word) part.wordTurnAt = nextTicket_++;
  if (line == Slow) part.slowTurnAt = nextTicket_++;
  Reindex(peer);
}

void ChildPlacePolicy::PostStarted(ChildID id, std::int64_t stallsAt) {
  const auto found = places_.find(id);
  if (found == places_.end() || found->second.started) return;
  Place& place = found->second;
  place.started = true;
  place.stallsAt = stallsAt;
  stalls_.emplace(stallsAt, id);
  withinTime_.emplace(stallsAt, id);
  if (!place.earned) PartOf(place.peer).unearned.emplace(stallsAt, id);
  Reindex(place.peer);
}

bool ChildPlacePolicy::GiveBack(ChildID id) {
  const auto found = places_.find(id);
  if (found == places_.end()) return false;
  const Place place = found->second;
  places_.erase(found);
  Part& part = PartOf(place.peer);
  if (place.started) {
    stalls_.erase({place.stallsAt, id});
    withinTime_.erase({place.stallsAt, id});
    part.unearned.erase({place.stallsAt, id});
  }
  if (place.stalled) {
    --stalled_;
  } else if (place.slow) {
    --slowHeld_;
  }
  --part.held;
  Reindex(place.peer);
  return true;
}

void ChildPlacePolicy::RoomFull(ChildID id, std::int64_t now) {
  if (const auto place = places_.find(id); place != places_.end()) quickTurnDue_ = place->second.quickTurnDueBefore;
  GiveBack(id);
  turnsOpen_ = false;
  turnsClosedAt_ = now;
}

void ChildPlacePolicy::PlaceFreed() { turnsOpen_ = true; }

void ChildPlacePolicy::Served(ChildID id, const IPAddress& address) {
  if (ChildAnswers* child = records_.Make(id, address)) child->servedAt = nextTicket_++;
}

std::optional<std::int64_t> ChildPlacePolicy::NextChangeAt(std::int64_t now) const {
  if (waiters_.empty()) return std::nullopt;
  std::optional<std::int64_t> next;
  const auto stalls = stalls_.lower_bound({now + 1, 0});
  if (stalls != stalls_.end()) next = stalls->first;
  if (!turnsOpen_) next = std::min(next.value_or(turnsClosedAt_ + limits_.turnRecheck), turnsClosedAt_ + limits_.turnRecheck);
  return next;
}
