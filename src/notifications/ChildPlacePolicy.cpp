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
  registered = false;
}

void ChildAnswers::TakenBack(std::int64_t waited) {
  // The child may be slower than its answers said, not silent: its next
  // POST keeps its place as long as this one waited, twice over. It is no
  // answer, though: the child is not quick until it answers.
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

ChildPlacePolicy::ChildPlacePolicy(const ChildPlaceLimits& limits)
    : limits_(limits), records_(limits.answerRecords) {
  limits_.childPlaces = std::max<std::uint64_t>(1, limits_.childPlaces);
  const std::uint64_t kept = limits_.quickPlaces + limits_.wordPlaces;
  slowPlaces_ = std::max<std::uint64_t>(1, limits_.childPlaces - std::min(limits_.childPlaces, kept));
  wordPlaces_ = limits_.wordPlaces;
}

void ChildPlacePolicy::PostEnded(ChildID id, const IPAddress& address, Ending ending, std::int64_t took) {
  ChildAnswers* child = records_.Make(id, address);
  if (child == nullptr) return;
  child->tried = true;
  switch (ending) {
    case Ending::Answered:
      child->Answered(took);
      child->answeredAt = nextTicket_++;
      break;
    case Ending::TakenBack:
      child->TakenBack(took);
      HeldUnanswered(FairSharePeerKey::Of(address));
      break;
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

void ChildPlacePolicy::HeldUnanswered(const Peer& peer) {
  if (const auto found = heldUnansweredAt_.find(peer); found != heldUnansweredAt_.end()) {
    marksByAge_.erase({found->second, peer});
    heldUnansweredAt_.erase(found);
  } else if (heldUnansweredAt_.size() >= limits_.answerRecords && !marksByAge_.empty()) {
    // Full (more addresses held unanswered than answers are kept): the
    // oldest mark goes, as the oldest answers do.
    heldUnansweredAt_.erase(marksByAge_.begin()->second);
    marksByAge_.erase(marksByAge_.begin());
  }
  if (limits_.answerRecords == 0) return;
  const std::uint64_t stamp = nextTicket_++;
  heldUnansweredAt_.emplace(peer, stamp);
  marksByAge_.emplace(stamp, peer);
  // Its computers waiting in the quick line were put there by answers the
  // listener no longer gives: they wait in the line their answers now give,
  // keeping their tickets. Each entered the quick line by an answer since
  // the last mark, so each moves once for it.
  const auto part = parts_.find(peer);
  if (part == parts_.end() || part->second.waiting[Quick].empty()) return;
  const std::vector<std::pair<WaitKey, ChildID>> quick(part->second.waiting[Quick].begin(),
                                                        part->second.waiting[Quick].end());
  for (const auto& [key, id] : quick) {
    if (AnswersQuickly(id)) continue;
    StopWaiting(id);
    WaitAt(id, peer, key);
  }
}

bool ChildPlacePolicy::AnswersQuickly(ChildID id) const {
  const ChildAnswers* known = Known(id);
  if (known == nullptr || !known->AnswersWithin(limits_.quickAnswer)) return false;
  const Peer* peer = records_.PeerOf(id);
  if (peer == nullptr) return true;
  const auto held = heldUnansweredAt_.find(*peer);
  return held == heldUnansweredAt_.end() || known->answeredAt > held->second;
}

bool ChildPlacePolicy::Registered(ChildID id, const IPAddress& address, bool relay, bool known) {
  // Only relays get news here: the registrations of the computers below
  // them (thousands) leave no record.
  if (!relay && !known && !records_.Contains(id)) return false;
  ChildAnswers* child = records_.Make(id, address);
  if (child == nullptr || !child->Registered()) return false;
  // A child waiting in the slow line has its word turn now.
  if (const auto waiting = waiters_.find(id); waiting != waiters_.end() && waiting->second.line == Slow) {
    const Waiter waiter = waiting->second;
    StopWaiting(id);
    WaitAt(id, waiter.peer, waiter.key);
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
  const bool slow = !part.slowPosts.empty();
  if (part.indexedHeld != part.held || part.indexedSlow != slow) {
    if (part.indexedHeld != 0) byHeld_.erase({part.indexedHeld, peer});
    if (part.indexedSlow) withSlow_.erase({part.indexedHeld, peer});
    if (part.held != 0) byHeld_.emplace(part.held, peer);
    if (slow) withSlow_.emplace(part.held, peer);
    part.indexedHeld = part.held;
    part.indexedSlow = slow;
  }
  for (std::uint8_t line = Quick; line < Lines; ++line) {
    std::optional<Head> head;
    if (!part.waiting[line].empty()) {
      const WaitKey first = part.waiting[line].begin()->first;
      head = Head{part.held, line == Quick ? part.quickTurnAt : first, first, peer};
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
  WaitAt(id, FairSharePeerKey::Of(address), ticket);
}

void ChildPlacePolicy::WaitAt(ChildID id, const Peer& peer, std::uint64_t ticket) {
  const ChildAnswers* known = Known(id);
  Waiter waiter;
  waiter.peer = peer;
  waiter.line = LineOf(id);
  waiter.key = ticket;
  PartOf(waiter.peer).waiting[waiter.line].emplace(waiter.key, id);
  if (waiter.line == Slow && (known == nullptr || !known->Heard())) unheard_.emplace(ticket, id);
  waiters_.emplace(id, waiter);
  Reindex(waiter.peer);
}

void ChildPlacePolicy::StopWaiting(ChildID id) {
  const auto found = waiters_.find(id);
  if (found == waiters_.end()) return;
  const Waiter waiter = found->second;
  waiters_.erase(found);
  unheard_.erase({waiter.key, id});
  PartOf(waiter.peer).waiting[waiter.line].erase({waiter.key, id});
  Reindex(waiter.peer);
}

ChildPlacePolicy::ChildID ChildPlacePolicy::FirstOf(Line line) const {
  const Head& head = *heads_[line].begin();
  return parts_.at(head.peer).waiting[line].begin()->second;
}

bool ChildPlacePolicy::QuickLapped() const {
  if (unheard_.empty()) return false;
  const ChildAnswers* known = Known(FirstOf(Quick));
  if (known == nullptr) return false;
  const std::uint64_t oldest = unheard_.begin()->first;
  const std::uint64_t ticket = heads_[Quick].begin()->key;
  // It had a turn since their news began to wait; or it had one before and
  // its news now came after theirs, as children in one line take turns. A
  // child that has just registered, and had no turn since, goes at once.
  return known->servedAt > oldest || (known->servedAt != 0 && !known->registered && ticket > oldest);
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
  // The address holding most gives back the place of its POST nearest the
  // end of its place time, where it still holds at least what the
  // newcomer's address then holds. A slow child short of a slow place takes
  // one from the address holding most of those holding slow places.
  const auto& holders = slowFull ? withSlow_ : byHeld_;
  if (holders.empty()) return {};
  const auto& [most, holder] = *holders.rbegin();
  if (most < HeldByPart(peer) + 2) return {};
  const Part& part = parts_.at(holder);
  std::optional<std::pair<std::int64_t, ChildID>> victim;
  if (!part.slowPosts.empty()) victim = *part.slowPosts.begin();
  if (!slowFull && !part.quickPosts.empty() && (!victim || *part.quickPosts.begin() < *victim))
    victim = *part.quickPosts.begin();
  if (!victim) return {};
  return {true, victim->second};
}

void ChildPlacePolicy::CountStalls(std::int64_t now) {
  while (!withinTime_.empty() && withinTime_.begin()->first <= now) {
    const auto [stallsAt, id] = *withinTime_.begin();
    withinTime_.erase(withinTime_.begin());
    Place& place = places_.at(id);
    place.stalled = true;
    ++stalled_;
    Part& part = PartOf(place.peer);
    if (place.slow) {
      --slowHeld_;
      part.slowPosts.erase({stallsAt, id});
    } else {
      part.quickPosts.erase({stallsAt, id});
    }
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
  Plan quick{Quick, {}}, word{Word, {}}, slow{Slow, {}};
  if (!heads_[Quick].empty() && !QuickLapped()) quick.admission = Admit(heads_[Quick].begin()->peer, Quick);
  if (!heads_[Word].empty()) word.admission = Admit(heads_[Word].begin()->peer, Word);
  if (!heads_[Slow].empty()) slow.admission = Admit(heads_[Slow].begin()->peer, Slow);
  const auto held = [&](const Plan& plan) { return heads_[plan.line].begin()->held; };
  // Across the lines too, a child of an address holding fewer goes first.
  // Among addresses holding as many, the children with a word turn go
  // before the slow line's.
  const Plan* other = nullptr;
  if (word.admission.ok && (!slow.admission.ok || held(word) <= held(slow))) {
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
  // Quick and slow turns alternate while both lines wait: quick children
  // that keep coming never hold the others back more than a turn each.
  quickTurnDue_ = plan->line != Quick;
  return turn;
}

bool ChildPlacePolicy::MayTakePlace(ChildID id, const IPAddress& address, std::int64_t now,
                                    std::optional<ChildID>& takeBack) {
  // Children waiting go first: it takes its turn behind them.
  if (!waiters_.empty()) return false;
  CountStalls(now);
  const Peer peer = FairSharePeerKey::Of(address);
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
  places_[id] = place;
  if (place.slow) ++slowHeld_;
  Part& part = PartOf(peer);
  ++part.held;
  if (line == Quick) part.quickTurnAt = nextTicket_++;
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
  Part& part = PartOf(place.peer);
  (place.slow ? part.slowPosts : part.quickPosts).emplace(stallsAt, id);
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
    part.slowPosts.erase({place.stallsAt, id});
    part.quickPosts.erase({place.stallsAt, id});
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
