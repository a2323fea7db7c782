#pragma once
// ChildPlacePolicy: which child relay with news may take one of the
// children's places among the relay's transfers now, how long its POST keeps
// it, and whose turn is next. The relay notification queue asks it; it keeps
// no clock, socket or thread of its own (every call that depends on the time
// is given it), and no lock: the queue's lock guards it.
//
//   ChildPlacePolicy policy(limits);
//   std::optional<ChildID> takeBack;
//   if (!policy.MayTakePlace(id, address, now, takeBack)) policy.Wait(id, address, ticket);
//   while (auto turn = policy.NextTurn(now)) { ... POST to turn->child ... }
//   policy.PostStarted(id, now + policy.PlaceTime(id));
//   policy.PostEnded(id, address, ChildPlacePolicy::Ending::Answered, took);
//   policy.GiveBack(id);
//
// Places are parted by listener: the address a child is reached at, where
// it listens at the one child port. An IPv4 address is one listener,
// however many computers register from it. An IPv6 address counts in its
// /64's part, as every room of the relay parts IPv6 peers, until a POST to
// a computer at that address is answered: from then on, and until a POST
// to any address of that /64 is held unanswered, it is a listener of its
// own (child relays at separate addresses of a site's network that answer
// are served as relays at separate IPv4 addresses; a /64 whose computers
// never answer, or hold and give no answer, counts once). Only answers
// make a listener, never a registration. A child's POST holds one place;
// what a listener holds is what its children's POSTs hold.
// - Turns. Children wait for places in three lines: those quick by their
//   answers, those with a word turn, and the others (below). In each line
//   the child of the listener holding fewest places goes first, and among
//   listeners holding as many, the listener whose first child began to
//   wait first, counted from the listener's last slow turn where that came
//   later (in the quick and word lines, the listener whose last turn in
//   that line is oldest): a listener with a hundred computers waiting has
//   the oldest news, and would otherwise take every turn before a child of
//   another listener; so it has one a round. Across the lines too, the
//   first child of a listener holding fewer. A child waiting never holds
//   a place itself (one delivery in flight per child), so an honest child,
//   alone at its address, waits at a listener holding none: it goes
//   before every listener that holds some, and in the order its news came
//   among the others. No line waits on a child that may not take a place
//   now. A waiting child whose line or listener changed since it began to
//   wait (its address was held unanswered) moves there, keeping its
//   ticket, as it comes first.
// - Taking back. With no place free for the child whose turn it is, a
//   POST that no answer earned its time (its child never answered, or a
//   POST of the child's held something and got no answer since its last
//   answer) may give its place back, from the listener holding most of
//   those holding such POSTs, where that listener still holds at least
//   what the newcomer's then holds (two more than the newcomer's before):
//   the POST ends unanswered and the newcomer takes the place. A POST whose
//   child answered and has held nothing unanswered since keeps its place
//   for the time its answers earned, whatever its listener holds: the
//   newcomer waits for the next place that frees, and the listener holding
//   fewest gets it. A POST past its place time (its child takes longer than
//   its answers say) holds no place of the children's any more: a newcomer
//   starts beside it, and the relay's transfers, which time the child from
//   its request gone out, take it back when they are full. A take-back is
//   the relay's choice, not the child's failure.
// - Quick places. A child whose last answers came within quickAnswer (a
//   child on its own network) goes in the quick line: such a POST gives its
//   place back as soon as it takes it. The other children's POSTs, within
//   their place time, never hold the last quickPlaces places, so the quick
//   children's news never waits for a slow child's answer. While others
//   wait too, the quick line and the others take turns, so quick children
//   that keep coming hold the others back one turn each at most.
// - Word turns. A registration is the computer's own word that it is up: it
//   earns the child one turn in a line of its own, which goes before the
//   slow line's children of listeners holding as many (a new child relay,
//   or one that restarted, gets its first news at the next turn), only
//   where its last POST was answered, found it down or there was none, and
//   only once before its next POST. A listener that had a word turn since
//   the slow line's first child began to wait goes after that child:
//   computers that are found down and register again and again (each such
//   POST ends at once, holding nothing) hold a slow child back a turn per
//   listener at most. It earns no more than that turn: the computers of a
//   listener holding more wait behind the children of those holding fewer
//   in every line, and such a child takes a slow place, or where those are
//   all held one of the wordPlaces the slow children leave to such
//   children, never a quick one.
// - Only answers earn. Whether a child is quick, how long its POST keeps
//   its place, and whether its address is a listener of its own come from
//   its answers alone (ChildAnswers): never from its word, from being new
//   or unheard, nor from a POST that held anything (a connection taken and
//   held, a handshake begun, a request sent) and got no answer, which
//   counts as a slow answer at best. A child found down (the connection
//   refused, or let go at once before any answer: it restarted) neither
//   earns nor loses anything by it. The computers registered at one address
//   share its listener, so its answers are theirs too: once a POST to any
//   of them held something and got no answer, none of them is quick until
//   it answers again (else each of a hundred computers claimed at one
//   address would hold a quick place once for as long as the listener holds
//   it), and a computer there with no answers of its own (one the relay had
//   forgotten, the records being full) earns nothing by registering: what
//   its address's computers lost outlives their records.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/net/FairShares.h"
#include "foundation/net/IPAddress.h"
#include "notifications/AddressPartedRecords.h"

// The children's places and what their answers earn. Times in microseconds.
struct ChildPlaceLimits {
  // The relays' part of the transfers the POSTs share (0: as the relay's
  // transfers are sized, TransferBound).
  std::uint64_t childPlaces = 0;
  // Places of that part that POSTs to children not quick by their answers
  // leave free while within their place time. A quick child's POST gives its
  // place back within milliseconds, so a couple serve any number of quick
  // children, and cost the slow ones a couple of places of dozens.
  std::uint64_t quickPlaces = 2;
  // Places of that part that the slow children leave to children with a
  // word turn (a child relay that registers, first or again, while the slow
  // places are all held in a wave): it need not wait for the wave's answers.
  std::uint64_t wordPlaces = 1;
  // How long the relay waits for a child's answer at all: the inactivity
  // limit of its POST (nothing moves while the child works on its answer),
  // and how long the POST of a child whose answers are not known keeps its
  // place.
  std::int64_t answerWait = 30'000'000;
  // The least a POST to a child that answered keeps its place: a child on
  // its own network answers within milliseconds, but on a busy relay (a load
  // of a hundred, hundreds of children's exchanges on the one thread that
  // carries them) the TLS handshake, the body and the answer's way back took
  // over a second, and a place taken back from a child that answers costs it
  // its news again, an older copy after a newer one.
  std::int64_t placeGraceFloor = 5'000'000;
  // What a POST to a child whose last POST was held to the answer wait
  // unanswered keeps: it does not answer now, and holds a place that a
  // child that does could use for no longer than a connection and a
  // handshake take.
  std::int64_t silentPlaceGrace = 1'000'000;
  // A child whose last answers came within this goes in the quick line: a
  // child on its own network answers in milliseconds, one on a slow link or
  // a busy machine in seconds.
  std::int64_t quickAnswer = 1'000'000;
  // A connection its child let go within this of its being made (or within
  // two of the round trips its making took, on a long link), before any
  // answer, was let go at once: the child is restarting, and held nothing.
  // Held longer, it held the place for nothing.
  std::int64_t letGoAtOnce = 100'000;
  // How often the first waiting child tries again when the relay's transfers
  // are full of other work (whose end the policy does not see) and no child's
  // POST ended or stalled meanwhile.
  std::int64_t turnRecheck = 1'000'000;
  // The children whose answers are kept (a few dozen bytes each); past it,
  // the address holding most gives up its oldest (AddressPartedRecords).
  std::size_t answerRecords = 10'000;
};

// What the relay has heard of one child relay by its POSTs and registrations.
struct ChildAnswers {
  // A child's load and link change over minutes: the last four POSTs say how
  // long it takes now, and an old slow spell drops out after four answers.
  static constexpr std::size_t Kept = 4;
  // In `recent`: a POST that held something and got no answer.
  static constexpr std::int64_t NoAnswer = -1;
  // Microseconds from each POST's request going out to its answer, or
  // NoAnswer; the last `count` of them, the next at `next`.
  std::array<std::int64_t, Kept> recent{};
  std::size_t count = 0;
  std::size_t next = 0;
  // The longest a POST waited before it was taken back, since the child
  // last answered.
  std::int64_t lostAfter = 0;
  // A POST got no answer since the child last answered: it is not quick
  // until it answers again.
  bool unanswered = false;
  // Its last POST was held to the answer wait unanswered: it does not
  // answer now (a cut link).
  bool timedOut = false;
  // Its last POST held something and got no answer (or was taken back): a
  // registration says nothing that POST did not disprove.
  bool lastHeld = false;
  // A POST of its held something and got no answer since its last answer
  // (a take-back is not the child's doing, and does not count).
  bool heldSinceAnswer = false;
  // It registered since its last POST, where that registration earned a
  // word turn.
  bool registered = false;
  // When it last had a turn (a place, or its own connection took its
  // news), and when it last answered, on the policy's ticket count; 0: not
  // since it was known.
  std::uint64_t servedAt = 0;
  std::uint64_t answeredAt = 0;

  void Answered(std::int64_t took);
  void TakenBack(std::int64_t waited);
  void Held(bool timedOut);
  void FoundDown();
  // The child registered: whether that earned it a word turn.
  bool Registered();

  // Whether its answers earned its next POST its place time: it answered
  // (one of its kept POSTs) and has held nothing unanswered since.
  bool EarnedPlace() const;
  // Whether its answers say it answers within `within`: all its last POSTs
  // but one at most were answered within it, and none got no answer since
  // its last answer. Not while nothing is known.
  bool AnswersWithin(std::int64_t within) const;
  // How long its next POST keeps its place: twice the slowest of its kept
  // answers (and of a taken-back POST's wait), at least `floor`, at most
  // `answerWait`; the answer wait while no answer is known; `silentGrace`
  // while its last POST was held to the answer wait unanswered.
  std::int64_t PlaceTime(std::int64_t floor, std::int64_t silentGrace, std::int64_t answerWait) const;
};

class ChildPlacePolicy {
 public:
  using ChildID = std::uint64_t;

  // How a child's POST ended, as its answers count it.
  enum class Ending {
    // Answered (any status): `took` from its request going out to the answer.
    Answered,
    // Taken back for another child after `took` (here or by the relay's
    // transfers for other work).
    TakenBack,
    // The child was down: the connection refused, or let go at once with no
    // answer.
    FoundDown,
    // The child held the connection, its handshake or the request, and gave
    // no answer.
    Held,
    // As Held, until the answer wait ended.
    TimedOut,
  };

  // `limits.childPlaces` is the number of places (at least 1).
  explicit ChildPlacePolicy(const ChildPlaceLimits& limits);

  // A new ticket: when news began to wait for a child. Tickets only grow,
  // and a child's turns are stamped on the same count.
  std::uint64_t NewTicket() { return nextTicket_++; }

  // What the children say.
  void PostEnded(ChildID id, const IPAddress& address, Ending ending, std::int64_t took);
  // A computer registered from `address` (`relay`: it says it is one). Only
  // children known here (`known`: or with news waiting) and relays are
  // kept; whether it earned a word turn.
  bool Registered(ChildID id, const IPAddress& address, bool relay, bool known);
  // The child is not registered: what was learned of it goes, with its
  // place and its turn.
  void Forget(ChildID id);
  // Whether the child answers quickly by its answers and its address's (its
  // line).
  bool AnswersQuickly(ChildID id) const;
  // How long its next POST keeps its place.
  std::int64_t PlaceTime(ChildID id) const;
  const ChildAnswers* Find(ChildID id) const { return records_.Find(id); }

  // A child with news that waits in no line asks for a place now: granted
  // only where no child waits for one (else it waits its turn) and a place
  // is free for it, or may be taken back for it: then `takeBack` names the
  // POST whose place it takes, which the caller ends.
  bool MayTakePlace(ChildID id, const IPAddress& address, std::int64_t now, std::optional<ChildID>& takeBack);
  // The child waits for a place, its turn by `ticket` (when its news began
  // to wait, or when its delivery failed).
  void Wait(ChildID id, const IPAddress& address, std::uint64_t ticket);
  void StopWaiting(ChildID id);
  bool IsWaiting(ChildID id) const { return waiters_.contains(id); }
  bool AnyWaiting() const { return !waiters_.empty(); }

  // The waiting child whose turn it is, if one may take a place now: it
  // leaves its line with a place granted, and `takeBack` names the POST
  // whose place it takes, if any.
  struct Turn {
    ChildID child = 0;
    std::optional<ChildID> takeBack;
  };
  std::optional<Turn> NextTurn(std::int64_t now);
  // Whether NextTurn would give a turn now.
  bool TurnReady(std::int64_t now);

  // The granted place's POST started: it holds its place until `stallsAt`
  // (its place time has passed).
  void PostStarted(ChildID id, std::int64_t stallsAt);
  // The child's place goes back (its POST ended, or the place was not
  // used); nothing when it holds none. Whether it held one.
  bool GiveBack(ChildID id);
  // A granted place could not be used: the relay's transfers are full of
  // other work. Turns wait until a place may be free (PlaceFreed, a POST
  // stalls, or turnRecheck passes).
  void RoomFull(ChildID id, std::int64_t now);
  // A place may be free: the first waiting child tries again.
  void PlaceFreed();
  // The child had its turn: its POST took a place, or its own connection
  // took its news.
  void Served(ChildID id, const IPAddress& address);
  // When turns may open with no POST ending (a POST passes its place time,
  // turnRecheck passes); none while no child waits.
  std::optional<std::int64_t> NextChangeAt(std::int64_t now) const;

  // What is held: in all (POSTs past their place time too), by the
  // listener of an address, within their place time by children not quick.
  std::size_t Held() const { return places_.size(); }
  std::size_t HeldBy(const IPAddress& address) const { return HeldByPart(ListenerOf(address)); }
  // The listener a child at `address` counts in now (its part of the
  // relay's transfers too).
  FairSharePeerKey ListenerKey(const IPAddress& address) const { return ListenerOf(address); }
  std::size_t SlowHeld() const { return slowHeld_; }

 private:
  using Peer = FairSharePeerKey;
  // The lines: children quick by their answers, children with a word
  // turn, the others.
  enum Line : std::uint8_t { Quick, Word, Slow, Lines };
  // A waiting child's place in its listener's line: its ticket.
  using WaitKey = std::uint64_t;
  struct Waiter {
    IPAddress address;
    Peer peer;
    Line line = Slow;
    WaitKey key = 0;
  };
  // A listener's first waiting child in a line, keyed for the line: by what
  // the listener holds, then as its own line.
  struct Head {
    std::size_t held = 0;
    // Among listeners holding as many: in the quick and word lines, the
    // listener whose last turn in the line is oldest (a quick POST gives
    // its place back at once, as a POST to computers found down does, so
    // the order is what parts those turns among listeners); in the slow
    // line, the first child's ticket, or the listener's last slow turn if
    // that came later: a listener whose computers have waited long has a
    // turn per round, not every turn until its last computer has had one.
    std::uint64_t order = 0;
    WaitKey key;
    Peer peer;
    auto operator<=>(const Head&) const = default;
  };
  using Posts = std::set<std::pair<std::int64_t, ChildID>>;  // by stallsAt
  struct Part {
    // Places its children's POSTs hold, past their place time too.
    std::size_t held = 0;
    // Its started POSTs within their place time that no answer earned it:
    // those that may give their places back.
    Posts unearned;
    std::set<std::pair<WaitKey, ChildID>> waiting[Lines];
    // When one of its children last had a quick turn, a word turn, and a
    // slow turn, on the ticket count.
    std::uint64_t quickTurnAt = 0;
    std::uint64_t wordTurnAt = 0;
    std::uint64_t slowTurnAt = 0;
    // What the indexes hold of it: its heads, and what it holds in
    // withUnearned_.
    std::optional<Head> head[Lines];
    std::size_t indexedHeld = 0;
    bool indexedUnearned = false;
    bool Empty() const {
      return held == 0 && waiting[Quick].empty() && waiting[Word].empty() && waiting[Slow].empty();
    }
  };
  struct Place {
    Peer peer;
    // A child not quick: counted in slowHeld_ while within its time.
    bool slow = false;
    // Its child's answers earned it its place time: never taken back
    // within it.
    bool earned = false;
    // Whether a quick child's turn was due before this one.
    bool quickTurnDueBefore = true;
    bool started = false;
    // Past its place time: counted in stalled_.
    bool stalled = false;
    std::int64_t stallsAt = std::numeric_limits<std::int64_t>::max();
  };
  struct Admission {
    bool ok = false;
    std::optional<ChildID> takeBack;
  };
  struct Plan {
    Line line = Slow;
    Admission admission;
  };
  // Of a part (an IPv4 address, an IPv6 /64): when a POST to it last held
  // something and got no answer, and when one of its computers last
  // answered since, on the ticket count.
  struct Mark {
    std::uint64_t heldAt = 0;
    std::uint64_t answeredAt = 0;
  };

  // The listener a child at `address` counts in now.
  Peer ListenerOf(const IPAddress& address) const;
  std::uint64_t HeldAt(const Peer& part) const;
  std::size_t HeldByPart(const Peer& peer) const;
  Part& PartOf(const Peer& peer) { return parts_[peer]; }
  void DropIfEmpty(const Peer& peer);
  // Brings the listener's entries in withUnearned_ and the lines' heads in
  // step with what it holds and who waits first.
  void Reindex(const Peer& peer);
  // Whether a child of `peer` waiting in `line` may take a place now, and
  // whose place it would take back.
  Admission Admit(const Peer& peer, Line line) const;
  // The line of a child with news.
  Line LineOf(ChildID id) const;
  // The line's first child waits in the line and at the listener its
  // answers and its address's now give: a child whose address was held
  // unanswered, or whose listener changed, since it began to wait moves
  // there, keeping its ticket, as it comes first.
  void SettleHead(Line line);
  std::optional<Plan> Choose(std::int64_t now);
  void Grant(ChildID id, const Peer& peer, Line line);
  // POSTs past their place time hold no place of the children's any more.
  void CountStalls(std::int64_t now);
  // Whether `line`'s first had a turn after the quick line's first began to
  // wait.
  bool Lapped(Line line) const;
  ChildID FirstOf(Line line) const;
  const ChildAnswers* Known(ChildID id) const { return records_.Find(id); }
  void WaitAt(ChildID id, const IPAddress& address, std::uint64_t ticket);
  // A POST to the part held something and got no answer: its mark.
  void HeldUnanswered(const Peer& part);
  // One of the part's computers, at `address`, answered.
  void AnsweredAt(const IPAddress& address, std::uint64_t stamp);

  ChildPlaceLimits limits_;
  std::uint64_t slowPlaces_ = 1;
  std::uint64_t wordPlaces_ = 0;
  std::uint64_t nextTicket_ = 1;
  AddressPartedRecords<ChildAnswers> records_;
  // The IPv6 addresses (by their own 128 bits) at which a computer
  // answered, and when: bounded as the answers kept are, parted by /64.
  AddressPartedRecords<std::uint64_t, Peer, FairSharePeerKeyHash> answeredAddresses_;
  std::unordered_map<Peer, Part, FairSharePeerKeyHash> parts_;
  std::unordered_map<ChildID, Place> places_;
  std::unordered_map<ChildID, Waiter> waiters_;
  // Listeners holding POSTs that no answer earned their time, by how many
  // places they hold.
  std::set<std::pair<std::size_t, Peer>> withUnearned_;
  // Each line: one head per listener with children waiting in it.
  std::set<Head> heads_[Lines];
  // The parts' marks: its computers answered before heldAt are not quick.
  // Bounded as the answers kept are (answerRecords): past it the oldest
  // mark goes, by marksByAge_, with no walk of them.
  std::unordered_map<Peer, Mark, FairSharePeerKeyHash> marks_;
  std::set<std::pair<std::uint64_t, Peer>> marksByAge_;
  // Every started POST by when it passes its place time, and those within
  // it; the places granted to POSTs of children not quick within their
  // time, and to POSTs past it.
  Posts stalls_;
  Posts withinTime_;
  std::uint64_t slowHeld_ = 0;
  std::uint64_t stalled_ = 0;
  // A quick child may take the next turn though others wait: none has had
  // one since the last of the others (word or slow) did.
  bool quickTurnDue_ = true;
  // Whether a place may be free for the first turn; when not, since when.
  bool turnsOpen_ = true;
  std::int64_t turnsClosedAt_ = 0;
};
