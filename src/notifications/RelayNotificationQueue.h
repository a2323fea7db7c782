#pragma once
// RelayNotificationQueue: the news for the relays registered directly below
// this one and for the local proxy agent (which serves the proxy devices
// registered through this relay). Each target has one pending batch into
// which everything for it is merged; the "RelayNotifier" threads take the
// batches in turn, write each as notification JSON, deflate it and deliver
// it: to a child relay through the persistent connection it holds to this
// relay, else as an HTTPS POST to its "/notify"; to the proxy agent as an
// HTTP POST to "/notify" on 127.0.0.1.
//
//   RelayNotificationQueue relays(registrations, settings, requester, &persistentRelays);
//   relays.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, childID}}, message);
//   // "RelayNotifier" threads, woken by relays.WorkEvent():
//   relays.RunRelayNotifier(stop);
//   // one "RelayRetryTimer" thread, woken by relays.RetryEvent():
//   relays.RunRetryTimer(stop);
//   // one "RelayNotifyAnswers" thread, woken by relays.AnswerEvent():
//   relays.RunAnswerWatch(stop);
//
// A target has at most one delivery in flight: its batch is not taken again
// until that delivery ends, and what arrives meanwhile waits in a new batch.
// A POST to a child relay holds no thread while it goes out and waits for
// the child's answer: the notifier starts it and hands it to the queue's
// watch, which carries every such POST on one thread, however many children
// are slow to answer at once. So a child that is slow to answer, or never
// does, holds up no other child's news, and an answer that comes late (a
// busy child, a slow link) counts as a delivery like any other: the child
// gets its news once. What the watch carries is bounded by the children
// registered (one POST each at most), and each POST holds a place among the
// relay's transfers (TransferRoom), which start-up sized to the descriptors
// it has. That place is the child's, not the relay's own: children together
// hold at most the relays' part of the room.
//
// A child's POST keeps its place for the child's own answer time: twice the
// slowest of its last few answers (ChildAnswerTimes), at least
// placeGraceFloor (a few seconds, however quickly the child answers), at most
// the answer wait (the POST's inactivity limit, the time the relay waits for
// an answer at all), which is also what a child not heard from yet gets.
// Within it no newcomer takes the place back: a child on a slow link that
// answers in 25 s gets its news once, however many children want places.
// Past it the POST has stalled, and when the room is full a newcomer whose
// peer holds less (another child, a computer's registration forwarded to the
// parent, this machine's own work) takes back the place that stalled
// longest; the POST ends unanswered, its news goes in the child's next body,
// and the child's next POST keeps its place twice as long as that one
// waited, until the child answers again. A POST held to the answer wait with
// no answer says the child does not answer now: its next POST keeps its
// place only silentPlaceGrace, until it answers, so children cut off below
// the relay hold the places of those that answer for one answer wait, not
// at every try. A POST that found the child down (a refused connection, one
// let go before the request went out) or that the child let go unanswered
// (it restarted as it worked) says nothing of how long it takes to answer:
// its next POST keeps what its kept answers earned. Nor does a registration,
// first or again: the computer's own word, which any computer may give,
// never lengthens or shortens a place. A child known only by its
// registration keeps what a child not heard from yet keeps.
//
// More children than places: a child's POST that finds no place is not
// waited for; the child takes a turn (one per child at most) and keeps it,
// in the order its news began to wait: a child a notifier happened to come
// to first, served since, does not pass with its next news those whose news
// waited before. While any child waits for a place, a child coming with news
// takes a turn behind them rather than try for a place before them. The
// first is tried again as soon as a place may be free (a child's POST ends
// or passes its answer time), or each turnRecheck while other work holds the
// room; the others wait untried. Waiting for a place is no failure of the
// child's: no pause, and its news is never dropped for it.
// - A child whose delivery failed (its place taken back too) takes its turn
//   once its pause has ended, but at the place it would have had when it
//   failed: behind the children that waited then, ahead of those that came
//   after. So it waits one round of the turns at most, however many
//   children keep them full.
// - Children known to answer within quickAnswer go before the others: such
//   a POST gives its place back about as soon as it takes it, so its news
//   need not wait for the slow children's answers, and they lose next to
//   nothing by it. A child's answer time is its own: from its request going
//   out to its answer's first byte, without this relay's connect and
//   handshake. One slow answer among quick ones is a bad moment (a pause, a
//   busy spell), not the child's pace: a child is quick while at most one of
//   its last few answers was slow. A child not heard from, or whose last
//   POST got no answer or was taken back, is not one of them; one whose last
//   POST found it down at once (refused, or let go before the handshake: it
//   was restarting) still is, for that says nothing of its pace and it held
//   nothing, while one that held its connection for longer before letting
//   it go is not, until it answers. A child that
//   has just registered says it is up: where its last POST was answered,
//   found nobody listening (it has restarted since) or there was none, its
//   news goes at the next quick turn, not a round of the slow children
//   later. That is one turn, for its next POST: a child that took its last
//   POST and left it unanswered earns nothing by registering, however
//   often, until it answers. And it is the turn, not the place a child's
//   answers earn: the POST of a child quick on its word only takes a slow
//   child's place or, where those are all held, the place kept for such
//   children (RelayNotificationLimits::wordPlaces), never one of the quick
//   places; where neither is free it waits in the slow line. Whichever it
//   takes, it keeps it for as long as its answers say, as any child's POST
//   does: a registration says the child is up, nothing of how long it takes
//   to answer. So a restarted child that answers in seconds is not sent its
//   news twice, and computers that claim to be relays, however many, never
//   hold the places kept for the children that answer quickly. While others
//   wait, the quick children take every other turn at most: however many
//   keep coming, the others' line moves at every second turn.
// - A quick child takes no second turn while a child not heard from yet
//   whose news waited before its own still waits, also when the quick
//   places are free and the slow children's are not: those children may
//   answer as quickly (at the relay's start none has been heard), and where
//   the quick ones lapped them they got a body for every few of the
//   others'. So at the relay's start a quick child's next news may wait, as
//   any child's, for those children's first answer time. A child that has
//   just registered, and had no turn since, still goes at once. Children
//   known to be slow wait for places the quick ones do not hold long, and
//   are lapped as before.
// - The others' POSTs, while within their place grace, never hold the last
//   quickPlaces of the relays' part of the transfers (the slow children's
//   leave the wordPlaces before them too): slow children that
//   fill the part start and end together (a wave every answer time), and a
//   quick child's news would wait for the next wave. Past its grace a POST
//   no longer counts: its place may be taken back anyway.
// Both lines are ordered maps by the ticket a child took when its news began
// to wait (or it failed): taking a turn, putting one back and dropping a
// child are O(log n), with no walk of the turns.
//
// A delivery that fails (no connection, a refused certificate, an answer
// other than 2xx, no byte moving for a transfer's inactivity time, its place
// taken back while the child had not answered) puts its batch back, merged
// with what came meanwhile, with a time before which it is not tried again;
// the pause grows with each failure in a row. The queue keeps that time, not
// a thread: the timer thread wakes the notifiers when a pause ends, and a
// child that registers again after its POST found nobody listening (it has
// restarted) gets its news at once. A target whose deliveries have failed
// for a quarter of an hour (RelayNotificationLimits) loses its news with a
// critical line.
//
// What the queue holds is bounded per target and in all, in entries and in
// bytes (RelayNotificationLimits): a child that takes nothing while news
// keeps coming cannot make the relay hold more. Past a bound, news that
// would add entries is not kept (a critical line once per target until its
// news leaves); news that replaces a version already held still does.
//
// The lock guards the batches and the targets' states only; all network work
// happens outside it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/client/HTTPRequestOptions.h"
#include "notifications/AddressPartedRecords.h"
#include "notifications/ExchangeWatch.h"
#include "notifications/RelayNotification.h"
#include "platform/threads/Event.h"
#include "platform/threads/Locks.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/ClientRegistrationList.h"
#include "registration/RegistrationWatcher.h"

class HTTPRequester;
class PersistentRelayRelayConnections;

struct RelayNotificationTarget {
  static constexpr std::int32_t ChildRelay = 2;
  static constexpr std::int32_t Halyard = 3;

  std::int32_t kind = ChildRelay;
  std::uint64_t computerID = 0;

  friend bool operator<(const RelayNotificationTarget& a, const RelayNotificationTarget& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.computerID < b.computerID;
  }
  friend bool operator==(const RelayNotificationTarget& a, const RelayNotificationTarget& b) {
    return a.kind == b.kind && a.computerID == b.computerID;
  }
};

struct RelayNotificationBatch {
  RelayNotificationTarget target;
  RelayNotification notification;
};

// How long news waits for a target that does not take it, and how much of it
// is kept. Times in microseconds.
struct RelayNotificationLimits {
  // The pause after a target's first failed delivery; each further failure
  // in a row adds as much again, up to maxRetryDelay.
  std::int64_t retryDelay = 2'000'000;
  std::int64_t maxRetryDelay = 30'000'000;
  // Failures in a row for this long drop the target's news. A child relay
  // restarting or being updated is back within minutes, and registers again
  // when it is; news is not held for longer for one that may never return.
  std::int64_t keepFailingTarget = 15 * 60'000'000LL;
  // Per target: the default size limit of a child's "notify" body, 32 MiB
  // (the memory an entry is counted for is more than its JSON text, a
  // version alone 512 bytes), and an entry count whose JSON stays well within
  // the million values a child's parser takes. A child's news of hours (every
  // site, download and mailbox version, each command for a computer below
  // it) stays below both. In all: room for a few children at their bound.
  std::size_t entriesPerTarget = 50'000;
  std::size_t bytesPerTarget = 32u << 20;
  std::size_t entriesInAll = 500'000;
  std::size_t bytesInAll = 128u << 20;
  // How long the relay waits for a child's answer at all: the inactivity
  // limit of its POST (nothing moves while the child works on its answer),
  // and how long the POST of a child not heard from yet keeps its place
  // among the transfers before a newcomer may take it back.
  std::int64_t answerWait = DefaultInactivityTimeout;
  // The least a POST to a child that answered its last keeps its place: a
  // child on its own network answers within milliseconds, but on a busy
  // relay (a load of a hundred, hundreds of children's exchanges on the one
  // thread that carries them) the TLS handshake, the body and the answer's
  // way back took over a second, and a place taken back from a child that
  // answers costs it its news again, an older copy after a newer one. A
  // child that answers gives its place back as soon as it does, so a long
  // floor costs the others nothing; it only keeps a child that has just
  // been cut off holding its place a few seconds more, once.
  std::int64_t placeGraceFloor = 5'000'000;
  // What a POST to a child that gave no answer at all to its last keeps:
  // it does not answer now, and holds a place that a child that does could
  // use for no longer than a connection and a handshake take.
  std::int64_t silentPlaceGrace = 1'000'000;
  // A child whose last answers all came within this (and whose last POST
  // was neither taken back nor unanswered) goes before the others waiting
  // for a place: a child on its own network answers in milliseconds, one on
  // a slow link or a busy machine in seconds.
  std::int64_t quickAnswer = 1'000'000;
  // Places of the relays' part of the transfers that POSTs to the other
  // children leave free while within their grace. A quick child's POST
  // gives its place back within milliseconds, so a couple serve any number
  // of quick children, and cost the slow ones a couple of places of dozens.
  std::uint64_t quickPlaces = 2;
  // Places of that part that the slow children leave to children quick on
  // their word only (registered, not yet heard to answer quickly): a child
  // relay that registers, first or again, takes one at its turn though the
  // slow children's places are all held, and keeps it for as long as its
  // answers say (a restarted child's kept answers, the answer wait for a
  // new one), so that a slow child is not sent its news twice. Kept apart
  // from the quick places: computers that claim to be relays, however
  // many, never hold those.
  std::uint64_t wordPlaces = 1;
  // The relays' part of the transfers the POSTs share (0: as the relay's
  // transfers are sized, TransferBound).
  std::uint64_t childPlaces = 0;
  // How often the first child waiting for a place tries again when no
  // child's POST ended or stalled meanwhile (the room is held by other work,
  // whose end the queue does not see).
  std::int64_t turnRecheck = 1'000'000;
  // The children whose answer times are kept (a few dozen bytes each), and
  // likewise the registrations remembered of relays with no news yet; past
  // it, the address holding most gives up its oldest (AddressPartedRecords).
  std::size_t answerRecords = 10'000;
};

// A child's recent answer times, microseconds from the start of its POST to
// the answer, and what its POSTs taken back before an answer waited.
struct ChildAnswerTimes {
  // A child's load and link change over minutes: the last four answers say
  // how long it takes now, and an old slow spell drops out after four quick
  // answers.
  static constexpr std::size_t Kept = 4;
  std::array<std::int64_t, Kept> recent{};
  std::size_t count = 0;  // answers kept, at most Kept
  std::size_t next = 0;   // where the next answer goes
  // The longest a POST waited before its place was taken back, since the
  // child last answered: it takes longer than its answers say.
  std::int64_t lostAfter = 0;
  // Its last POST ended with no answer at all (the answer wait passed, the
  // child let its connection go, or it could not be reached): it is not
  // known to answer now, whatever it took before, and is not one of the
  // quick children until it answers.
  bool silent = false;
  // Of a silent child: its last POST never went out, its connection refused
  // or let go before it was made (ExchangeEnd::unreachable), so it held no
  // place: the child was down (a restart), not one that took its POST, or
  // held its handshake, and gave no answer.
  bool unreachable = false;
  // Of an unreachable child: how long its last POST waited before its
  // connection was refused or let go. Refused or closed at once, the child
  // was down (a restart) and held nothing: what its answers say of its pace
  // stands, and one that answers quickly keeps its quick turns and places.
  // One that held the connection or its handshake for longer is not quick
  // now, whatever it answered before: it held a place and gave no answer.
  std::int64_t letGoAfter = 0;
  // Of a silent child: its last POST, or its handshake, held on until the
  // answer wait ended with no answer (ExchangeEnd::timedOut). That is the
  // child's answer, and the only one that shortens its place time: it does
  // not answer now (a cut link), and its next POST keeps its place only
  // the silent grace. A child that was down, or let its connection go
  // without an answer (its process ended as it worked), has said nothing
  // of how long it takes to answer: its kept answers still say it.
  bool timedOut = false;
  // It registered since its last POST ended, and that POST was answered,
  // found it down, or there was none: its next POST takes a quick turn.
  // Registering is the child's own word that it is up, so it earns that
  // one turn at most: registering again, before a POST has answered
  // whether it is, earns nothing more.
  bool registered = false;
  // When it last had a turn (its POST took a place, or its own connection
  // took its news), on the queue's ticket count; 0: not since it was known.
  std::uint64_t servedAt = 0;

  void Answered(std::int64_t took);
  void Lost(std::int64_t waited);
  // The POST went out, or its connection was held until a time-out
  // (`timedOut`), and no answer came.
  void Unanswered(bool timedOut);
  // The POST never went out: its connection was refused or let go, after
  // `waited`.
  void Unreachable(std::int64_t waited);
  // The child registered; whether that earns its next POST a quick turn
  // (`registered` set).
  bool Registered();
  // Whether a registration would earn a quick turn now: the child's last
  // POST was answered, found it down, or there was none. A child that took
  // its last POST and gave no answer, or was too slow for its place, has to
  // answer first.
  bool MayTakeRegistration() const { return lostAfter == 0 && (!silent || unreachable); }
  // Whether anything was heard of the child: an answer, a POST taken back
  // or unanswered, a registration.
  bool Heard() const { return count != 0 || lostAfter != 0 || silent || registered; }
  // How long the child's next POST keeps its place, from its answers
  // alone: twice the slowest of its kept answers (and of a taken-back
  // POST's wait), at least `floor`, at most `answerWait`; the answer wait
  // while none is known, as for a child not heard from yet; `silentGrace`
  // while its last POST was held to the answer wait unanswered. Neither a
  // registration nor a restart changes it: they say nothing of how long
  // the child takes to answer.
  std::int64_t PlaceGrace(std::int64_t floor, std::int64_t silentGrace, std::int64_t answerWait) const;
  // Whether it takes a quick turn: it has registered since its last POST
  // (above), or it answers within `within` by its answers.
  bool AnswersWithin(std::int64_t within) const { return registered || AnsweredWithin(within); }
  // Whether its answers say it answers within `within`: all its kept
  // answers but one at most did, and its last POST was neither taken back
  // nor left unanswered, nor held longer than that before its connection
  // was let go. Not while nothing is known.
  bool AnsweredWithin(std::int64_t within) const;
  // Whether its quick turn is on its word only: it registered, and its
  // answers do not say it answers within `within`.
  bool OnItsWord(std::int64_t within) const { return registered && !AnsweredWithin(within); }
};

class RelayNotificationQueue : public RegistrationWatcher {
 public:
  // Microseconds on a clock that never goes back.
  using Clock = std::function<std::int64_t()>;

  // `persistent` may be null: every delivery is then a POST. Without a clock
  // the monotonic clock of the platform is used.
  RelayNotificationQueue(ClientRegistrationList& registrations, const ClientRegisterSettings& settings,
                         HTTPRequester& requester, PersistentRelayRelayConnections* persistent, Clock clock = {},
                         const RelayNotificationLimits& limits = {});
  RelayNotificationQueue(const RelayNotificationQueue&) = delete;
  RelayNotificationQueue& operator=(const RelayNotificationQueue&) = delete;

  Event& WorkEvent() { return workEvent_; }
  Event& RetryEvent() { return retryEvent_; }
  Event& AnswerEvent() { return answers_.WorkEvent(); }
  // RelayNotificationThreadCount (default 10, at least 1).
  std::uint32_t ThreadCount() const;

  using Targets = std::vector<RelayNotificationTarget>;
  void SetActionSiteVersion(const Targets& targets, const ManyVersion& version);
  void AddLocalSiteVersion(const Targets& targets, UStringRef<UTF8> url, const ManyVersion& version);
  void AddExternalSiteVersion(const Targets& targets, UStringRef<UTF8> url, std::uint32_t version);
  void AddIndexedDownload(const Targets& targets, std::uint32_t actionID);
  void AddDynamicDownload(const Targets& targets, const OpenSSLHashValue& hash);
  void AddMailboxVersions(const std::map<RelayNotificationTarget, std::vector<ComputerVersion>>& versions);
  // A query already pending for a target under the same ID stays as it was.
  void AddQuery(const Targets& targets, const FastQuery& query);
  // Signals the work only when some batch did not hold the message yet.
  void AddForwardedMessage(const Targets& targets, const ForwardedClientMessage& message);

  // The next batch in target order, continuing after the previous take and
  // wrapping around, among the targets with no delivery in flight whose
  // pause has ended; null when there is none. The target counts as in flight
  // until DeliveryEnded is called with the batch.
  std::shared_ptr<RelayNotificationBatch> TakeNextBatch();
  // Ends the batch's delivery. A failed batch goes back into the queue (the
  // queue takes the object over and merges into it what came for its target
  // meanwhile) to wait for its pause, or is dropped when its target has been
  // failing for keepFailingTarget.
  void DeliveryEnded(const std::shared_ptr<RelayNotificationBatch>& batch, bool delivered);
  // Body of the "RelayNotifier" task: delivers the batches that are ready
  // until none is or `stop` is signalled. A failed delivery never waits here.
  void RunRelayNotifier(Event& stop);

  // Signals the work when the pause of some waiting target has ended.
  // Returns how long until the next pause ends (none: no target waits).
  std::optional<std::int64_t> WakeDueTargets();
  // Body of the "RelayRetryTimer" task: wakes the notifiers whenever a
  // pause ends, for as long as some target waits.
  void RunRetryTimer(Event& stop);

  // Body of the "RelayNotifyAnswers" task: carries the POSTs to child
  // relays to their answers, and ends each one's delivery as its answer
  // comes, or as it fails.
  void RunAnswerWatch(Event& stop) { answers_.Run(stop); }

  // A child relay that registers, first or again, says it is up: where its
  // last POST was answered, found it down or there was none, its waiting
  // news goes now, at the next quick turn (ChildAnswerTimes::Registered).
  void ComputerRegistered(std::uint64_t computerID, bool relay, const IPAddress& from) override;

  // Everything held: the pending batches and those in flight.
  NotificationSize HeldSize();

 private:
  struct TargetState {
    std::shared_ptr<RelayNotificationBatch> pending;  // null: nothing new
    NotificationSize pendingSize;
    bool inFlight = false;
    NotificationSize inFlightSize;
    // Not taken before this time (0: at once).
    std::int64_t notBefore = 0;
    // Failed deliveries in a row, and when the first of them ended.
    std::uint32_t failures = 0;
    std::int64_t failingSince = 0;
    // Registered again while its delivery was in flight: a failure of that
    // delivery is tried again at once.
    bool registeredInFlight = false;
    // News was refused at a bound since the target last took its news.
    bool refusedNews = false;
    // Its pending batch waits for a place among the transfers, in
    // quickTurns_ (quickTurn) or slowTurns_, under `ticket`.
    bool inTurns = false;
    bool quickTurn = false;
    // In the slow line, not heard from yet: its ticket is in unheardTurns_.
    bool unheardTurn = false;
    // Its place in the turns: taken when news begins to wait for it (or
    // as its delivery ends with more news waiting), kept while it waits and
    // while it holds the first turn; after a failed delivery, taken as it
    // fails, for the turn it may take once its pause has ended. 0: none.
    std::uint64_t ticket = 0;
    // When its POST in flight passes its place grace and may be taken back
    // for a waiting child (0: none).
    std::int64_t stallsAt = 0;
    // Its POST in flight is a slow child's, within its grace: in slowPosts_
    // under stallsAt.
    bool slowPlace = false;
  };

  std::int64_t Now() const;
  // Merges the addition into the target's pending batch unless it would take
  // the target or the queue past a bound; true when it added an entry.
  bool AddLocked(const RelayNotificationTarget& target, const RelayNotification& addition);
  bool IsReadyLocked(const TargetState& state, std::int64_t now) const;
  bool AnyReadyLocked(std::int64_t now) const;
  void DropLocked(std::map<RelayNotificationTarget, TargetState>::iterator entry);
  // The entry of the batch's target, out of flight now that its delivery
  // ended; end() when it is in flight no more (dropped meanwhile).
  std::map<RelayNotificationTarget, TargetState>::iterator LandLocked(const RelayNotificationBatch& batch);
  // Ends the batch's delivery before anything was sent, for want of a place
  // among the relay's transfers: `tried`, none was free; else other
  // children wait for one before it. The batch goes back, merged with what
  // came meanwhile, and its target takes a turn: at the head of its turns
  // when it held the first turn, else at the end. No pause, no failure
  // counted.
  void DeliveryPostponed(const std::shared_ptr<RelayNotificationBatch>& batch, bool tried);
  // The batch in hand goes back as the target's pending one, merged with
  // what came meanwhile.
  void MergeBackLocked(TargetState& state, const std::shared_ptr<RelayNotificationBatch>& batch);
  // As MergeBackLocked, not to be taken before `pause` has passed.
  void PutBackLocked(TargetState& state, const std::shared_ptr<RelayNotificationBatch>& batch, std::int64_t now,
                     std::int64_t pause);
  // Children waiting for a place, by ticket.
  using Turns = std::map<std::uint64_t, RelayNotificationTarget>;
  // Whether any child waits for a place.
  bool AnyTurnLocked() const;
  // Whether the first waiting child may try for a place now.
  bool TurnReadyLocked() const;
  // Whether each line's first child may try for a place now.
  bool SlowTurnMayGoLocked() const;
  bool QuickTurnMayGoLocked() const;
  // The line a waiting target is in.
  Turns& TurnsOfLocked(const TargetState& state);
  // The line whose first child takes the next turn: the quick children's
  // when quickTurnDue_, or when no other child waits.
  Turns& NextTurnsLocked();
  // The child holding the first turn has had it (its POST has its place, or
  // its delivery ended without one).
  void TurnServedLocked(TargetState& state);
  // Whether the child answers within quickAnswer (ChildAnswerTimes).
  bool AnswersQuicklyLocked(std::uint64_t computerID) const;
  // The child's record, counted in the part of `address` (its registered
  // address), made when room can be made for one; null when not.
  ChildAnswerTimes* ChildRecordLocked(std::uint64_t computerID, const IPAddress& address);
  // A child relay registered from `from` with nothing kept for it:
  // remembered in registeredLately_ until news comes for it.
  void RememberRegistrationLocked(std::uint64_t computerID, const IPAddress& from);
  // News came for the child: a registration remembered for it goes into its
  // record.
  void RecallRegistrationLocked(std::uint64_t computerID);
  void ForgetRegistrationLocked(std::uint64_t computerID);
  // Whether the first quick child would lap a child not heard from yet,
  // waiting in the slow line: it had a turn since that child's news began
  // to wait, or had one before and its own news came later.
  bool QuickLappedLocked() const;
  // Whether the first slow child had a turn after the first quick child
  // began to wait.
  bool SlowLappedLocked() const;
  // Puts the target's batch in its line, under its ticket; takes it out.
  void EnterTurnsLocked(TargetState& state, const RelayNotificationTarget& target);
  void LeaveTurnsLocked(TargetState& state);
  // The child at `address` has its turn now: its POST took a place, or its
  // own connection took its news.
  void Served(std::uint64_t computerID, const IPAddress& address);
  // Whether slow children's POSTs hold all the places left them.
  bool SlowPlacesTakenLocked() const;
  // Slow children's POSTs past their grace count no more.
  void CountStallsLocked(std::int64_t now);
  // A slow child's POST counted when it was let try for a place did not
  // start.
  void SlowPostNotStarted();
  // A place may be free (a child's POST ended): the first waiting child
  // tries again.
  void PlaceFreed();
  // Whether a POST to `target` may try for a place now: no child waits for
  // one before it (or it holds the first turn), and, for a child not known
  // by its answers to answer quickly, the slow children's POSTs leave it a
  // place, or, for a child on its word (ChildAnswerTimes::OnItsWord), the
  // word places are not all held. Such a POST is counted from now (`slow`):
  // PostStarted takes the count over, else SlowPostNotStarted gives it
  // back. Either way it keeps its place as long as the child's answers say
  // (PlaceGrace).
  bool MayTakePlace(const RelayNotificationTarget& target, bool& slow);
  // Whether a child on its word may take a place now: the slow children's
  // POSTs and those of children on their word within their grace leave one.
  bool WordPlaceFreeLocked() const;
  // How long the child's next POST keeps its place (ChildAnswerTimes).
  std::int64_t PlaceGrace(std::uint64_t computerID);
  // The POST to `target` holds a place and waits for its answer; it may
  // be taken back from `stallsAt` on. `slow`: MayTakePlace counted it.
  void PostStarted(const RelayNotificationTarget& target, std::int64_t stallsAt, bool slow);
  // Notes how the POST to the child at `address` started at `started`
  // ended in the child's answer times; whether it counts as a delivery (the
  // failure is logged).
  bool PostEnded(const RelayNotificationTarget& target, const IPAddress& address, const std::string& url,
                 std::int64_t started, const ExchangeEnd& end);
  // The child is not registered: what was learned of it goes.
  void ForgetChild(std::uint64_t computerID);
  enum class Delivery {
    Delivered,
    Failed,
    // The watch carries the POST and ends the delivery when it ends.
    Watched,
    // No place among the relay's transfers: nothing was sent.
    Postponed,
    // Other children wait for a place before this one: not tried.
    Queued,
  };
  Delivery Deliver(const std::shared_ptr<RelayNotificationBatch>& batch, Event& stop, bool coexistence,
                   std::uint32_t childPort);
  // The local proxy agent's POST, on the calling thread.
  bool PostNotification(const std::string& deflated, const std::string& baseURL, Event& stop, bool coexistence);
  // A child relay's POST to the child at `address`: started and handed to
  // the watch; its place kept for `grace` before it may be taken back.
  // `slow`: MayTakePlace counted it; cleared when PostStarted took the count
  // over.
  Delivery PostToChild(const std::shared_ptr<RelayNotificationBatch>& batch, std::string deflated,
                       const IPAddress& address, const std::string& baseURL, bool coexistence, std::int64_t grace,
                       bool& slow);
  // The options of a POST of news: the connect time-out of the settings.
  static HTTPRequestOptions PostOptions(bool coexistence);
  // Whether the answer counts as a delivery; the failure is logged.
  static bool Answered(const std::string& url, const ExchangeEnd& end);

  ClientRegistrationList& registrations_;
  ClientRegisterSettings settings_;
  HTTPRequester& requester_;
  PersistentRelayRelayConnections* persistent_;
  Clock clock_;
  RelayNotificationLimits limits_;
  RecursiveLock lock_;
  Event workEvent_;
  // Signalled when a target starts to wait, so the timer looks again.
  Event retryEvent_;
  std::map<RelayNotificationTarget, TargetState> targets_;  // lock_
  NotificationSize held_;                                   // lock_
  // Where the next take starts: the first target after the last one taken.
  std::optional<RelayNotificationTarget> lastTaken_;  // lock_
  // Children whose batch waits for a place among the transfers, each line
  // first postponed (or failed) first: those known to answer quickly, and
  // the others. Each child is in one at most once (TargetState::inTurns),
  // so they never hold more than the children with news.
  Turns quickTurns_;  // lock_
  Turns slowTurns_;   // lock_
  // The tickets of the children in slowTurns_ not heard from yet.
  std::set<std::uint64_t> unheardTurns_;  // lock_
  // The next ticket; tickets only grow.
  std::uint64_t nextTicket_ = 1;  // lock_
  // A quick child may take the next turn though others wait: none has had
  // one since the last of the others did.
  bool quickTurnDue_ = true;  // lock_
  // Slow children's POSTs holding places within their grace, by when they
  // stall, and those let try for a place and not started yet; together at
  // most slowPlaces_.
  std::set<std::pair<std::int64_t, RelayNotificationTarget>> slowPosts_;  // lock_
  std::uint64_t slowStarting_ = 0;                                         // lock_
  std::uint64_t slowPlaces_ = 1;
  // The places a child on its word may take beyond the slow children's
  // (RelayNotificationLimits::wordPlaces): counted with the slow children's
  // POSTs, so that never more are held so at once, and none of the quick
  // places.
  std::uint64_t wordPlaces_ = 0;
  // The child that took the first turn and is trying for a place now; the
  // others wait until it has one or is postponed again.
  std::optional<RelayNotificationTarget> turnInHand_;  // lock_
  // Whether a place may be free for the first turn; when not, since when.
  bool turnsOpen_ = true;           // lock_
  std::int64_t turnsClosedAt_ = 0;  // lock_
  // Answer times by child computer ID, at most limits_.answerRecords, each
  // counted in the part of the child's registered address: computers that
  // one address registers as relays, however many, push out only that
  // address's own records, never a child's elsewhere.
  AddressPartedRecords<ChildAnswerTimes> answerTimes_;  // lock_
  // Child relays that registered while nothing was kept for them and no
  // news waited, with the address they registered from: their registration
  // counts once news comes. Kept apart from answerTimes_, as the relay flag
  // is the registering computer's own word: any number of computers
  // claiming it never take the records of the children posted to. At most
  // limits_.answerRecords, parted by address as the records are.
  AddressPartedRecords<IPAddress> registeredLately_;  // lock_
  // Last: its exchanges end before what their ends touch.
  ExchangeWatch answers_;
};

// The name of a target in log lines.
std::string DescribeNotificationTarget(const RelayNotificationTarget& target);
