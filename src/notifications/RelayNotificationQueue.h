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
// Which child may take a place now, for how long its POST keeps it and
// whose turn is next is the ChildPlacePolicy's to say: the places are parted
// by the address a child is reached at, and only a child's answers make it
// quick or lengthen its place. A child's POST that finds no place is not
// waited for: the child waits its turn, its news merged meanwhile, and is
// tried as soon as a place may be free (a child's POST ends or passes its
// place time, or turnRecheck passes while other work holds the relay's
// transfers). Waiting for a place is no failure of the child's: no pause,
// and its news is never dropped for it. Where the policy gives a waiting
// child the place of another child's POST, that POST ends unanswered (its
// news goes in that child's next body).
//
// A delivery that fails (no connection, a refused certificate, an answer
// other than 2xx, no byte moving for a transfer's inactivity time) puts its
// batch back, merged with what came meanwhile, with a time before which it
// is not tried again; the pause grows with each failure in a row (a POST
// the relay's transfers took back past the time the child's answers earned
// it is the child's lateness: a failure too). A POST whose place the
// children's places gave another child, no answer having earned it its
// time, is the relay's choice, not the child's failure: its batch goes back
// with no pause, its turn behind the children waiting then, and counts
// nothing towards dropping the child's news. The queue keeps that time, not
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
// news leaves); news that replaces a version already held still does. What
// is held in all is parted by listener, as the children's places are: with
// the bound reached, news for a child is kept by dropping the news waiting
// for a child of the listener holding most, where that listener still holds
// at least what the newcomer's then holds (a critical line at most once a
// minute says how many were dropped), so computers at a handful of
// addresses that take nothing never fill the room of the others' news. The
// proxy agent's news, this machine's, is never dropped for another's.
//
// The lock guards the batches and the targets' states only; all network work
// happens outside it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/client/HTTPRequestOptions.h"
#include "notifications/ChildPlacePolicy.h"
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
// is kept; and the children's places (ChildPlaceLimits). Times in
// microseconds.
struct RelayNotificationLimits : ChildPlaceLimits {
  RelayNotificationLimits() { answerWait = DefaultInactivityTimeout; }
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
  void AddForwardedMessage(const Targets& targets, const ForwardedClientMessage& message);

  // The batch of the child whose turn it is, where one may take a place
  // now (ChildPlacePolicy); else the next batch in target order, continuing
  // after the previous take and wrapping around, among the targets with no
  // delivery in flight and no turn to wait for whose pause has ended; null
  // when there is none. The target counts as in flight until DeliveryEnded
  // is called with the batch.
  std::shared_ptr<RelayNotificationBatch> TakeNextBatch();
  // Ends the batch's delivery. A failed batch goes back into the queue (the
  // queue takes the object over and merges into it what came for its target
  // meanwhile) to wait for its pause, or is dropped when its target has been
  // failing for keepFailingTarget.
  void DeliveryEnded(const std::shared_ptr<RelayNotificationBatch>& batch, bool delivered);
  // How a delivery ended.
  enum class Ending { Delivered, Failed, TakenBack };
  void DeliveryEnded(const std::shared_ptr<RelayNotificationBatch>& batch, Ending ending);
  // Body of the "RelayNotifier" task: delivers the batches that are ready
  // until none is or `stop` is signalled. A failed delivery never waits here.
  void RunRelayNotifier(Event& stop);

  // Signals the work when the pause of some waiting target has ended.
  // Returns how long until the next pause ends (none: no target waits).
  // `forTimer`: the timer sleeps that long unless signalled, and is
  // signalled only for what comes before.
  std::optional<std::int64_t> WakeDueTargets(bool forTimer = false);
  // Body of the "RelayRetryTimer" task: wakes the notifiers whenever a
  // pause ends, for as long as some target waits.
  void RunRetryTimer(Event& stop);

  // Body of the "RelayNotifyAnswers" task: carries the POSTs to child
  // relays to their answers, and ends each one's delivery as its answer
  // comes, or as it fails.
  void RunAnswerWatch(Event& stop) { answers_.Run(stop); }

  // A child relay that registers, first or again, says it is up: where its
  // last POST was answered, found it down or there was none, its waiting
  // news goes at the next turn (ChildPlacePolicy's word turns), and a pause
  // after failed deliveries ends.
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
    // delivery is tried again at once where the registration counts.
    bool registeredInFlight = false;
    // News was refused at a bound since the target last took its news.
    bool refusedNews = false;
    // Its pending batch waits for a place in the policy's lines.
    bool waiting = false;
    // The policy granted its delivery in flight a place (its POST holds it,
    // or will); given back as the delivery ends.
    bool placed = false;
    // Its place in the turns: taken when news begins to wait for it (or as
    // its delivery ends with more news waiting), kept while it waits; after
    // a failed delivery, taken as it fails, for the turn it may take once
    // its pause has ended. 0: none.
    std::uint64_t ticket = 0;
    // Its POST in the watch: set to end it, its place taken back for
    // another child.
    std::shared_ptr<std::atomic<bool>> takeBack;
    // Where the indexes of targets that may be taken hold it (IndexLocked):
    // in none, among those ready now, or among those paused, by
    // `indexedAt`.
    enum class Indexed : std::uint8_t { None, Ready, Paused } indexed = Indexed::None;
    std::int64_t indexedAt = 0;
    // The part of what is held in all its news counts in: its listener's as
    // its news first came; and what that part's index holds of its pending
    // news (when `pendingIndexed`).
    FairSharePeerKey part;
    bool pendingIndexed = false;
    std::size_t indexedPending = 0;
  };
  using TargetMap = std::map<RelayNotificationTarget, TargetState>;

  std::int64_t Now() const;
  // Merges the addition into the target's pending batch unless it would take
  // the target or the queue past a bound. `readied`: set where the target became ready to be taken by it.
  void AddLocked(const RelayNotificationTarget& target, const RelayNotification& addition, bool& readied);
  // Brings the target's place in the indexes of targets that may be taken
  // (those with a pending batch, out of flight, waiting for no turn) in
  // step with its state: ready, or paused until its notBefore. Called
  // after each change of those; the takes and the timer then look at the
  // indexes alone, never walking the targets (ten thousand computers may
  // claim to be relays).
  void IndexLocked(TargetMap::iterator entry);
  void IndexLocked(const RelayNotificationTarget& target);
  // Applies a change of what the target holds (`was` before it) to what is
  // held in all and by its part.
  void CountLocked(TargetMap::iterator entry, const NotificationSize& was);
  // With the bound in all reached, drops the news waiting for children of
  // the listener holding most until `growth` of the target's fits, where
  // that listener still holds at least what the target's part then holds;
  // whether it fits.
  bool MakeRoomLocked(TargetMap::iterator entry, const NotificationSize& growth);
  void EraseLocked(TargetMap::iterator entry);
  // The paused targets whose pause has ended by `now` are ready.
  void PromoteLocked(std::int64_t now);
  bool AnyReadyLocked(std::int64_t now);
  // The batch goes in flight.
  std::shared_ptr<RelayNotificationBatch> TakeLocked(TargetMap::iterator entry);
  void DropLocked(TargetMap::iterator entry);
  // The entry of the batch's target, out of flight now that its delivery
  // ended, its place given back; end() when it is in flight no more
  // (dropped meanwhile).
  TargetMap::iterator LandLocked(const RelayNotificationBatch& batch);
  // Ends the batch's delivery before anything was sent, for want of a place
  // among the relay's transfers: `roomFull`, the policy granted one the
  // transfers did not have; else other children wait for one before it. The
  // batch goes back, merged with what came meanwhile, and the child waits
  // its turn. No pause, no failure counted.
  void DeliveryPostponed(const std::shared_ptr<RelayNotificationBatch>& batch, const IPAddress& address,
                         bool roomFull);
  // The batch in hand goes back as the target's pending one, merged with
  // what came meanwhile.
  void MergeBackLocked(TargetMap::iterator entry, const std::shared_ptr<RelayNotificationBatch>& batch);
  // As MergeBackLocked, not to be taken before `pause` has passed.
  void PutBackLocked(TargetMap::iterator entry, const std::shared_ptr<RelayNotificationBatch>& batch,
                     std::int64_t now, std::int64_t pause);
  // Ends the POST of the child whose place the policy gave another.
  void TakeBackLocked(std::uint64_t computerID);
  // Whether the child at `address` may POST now: a place was granted it
  // at its turn, or the policy grants one now.
  bool Placed(const RelayNotificationTarget& target, const IPAddress& address);
  // The child at `address` has its turn now: its POST took a place, or its
  // own connection took its news.
  void Served(std::uint64_t computerID, const IPAddress& address);
  // A place may be free (a child's POST ended): the first waiting child
  // tries again.
  void PlaceFreed();
  // How long the child's next POST keeps its place, and the listener it
  // counts in.
  std::int64_t PlaceTime(std::uint64_t computerID);
  FairSharePeerKey ListenerOf(const IPAddress& address);
  // The POST to `target` holds its place and waits for its answer; it may
  // be taken back from `stallsAt` on, through `takeBack`.
  void PostStarted(const RelayNotificationTarget& target, std::int64_t stallsAt,
                   const std::shared_ptr<std::atomic<bool>>& takeBack);
  // Notes how the POST to the child at `address` started at `started`
  // ended; how it counts (a failure, or a take-back, is logged).
  Ending PostEnded(const RelayNotificationTarget& target, const IPAddress& address, const std::string& url,
                 std::int64_t started, const ExchangeEnd& end);
  // The same without the judging: what the child's answers earned.
  void CountPostEnd(const RelayNotificationTarget& target, const IPAddress& address, std::int64_t started,
                    const ExchangeEnd& end);
  // The child is not registered: what was learned of it goes.
  void ForgetChild(std::uint64_t computerID);
  enum class Delivery {
    Delivered,
    Failed,
    // Its place was taken back as it started: the relay's choice.
    TakenBack,
    // The watch carries the POST and ends the delivery when it ends.
    Watched,
    // The policy's place found no room among the relay's transfers:
    // nothing was sent.
    RoomFull,
    // Other children wait for a place before this one: not tried.
    Queued,
  };
  Delivery Deliver(const std::shared_ptr<RelayNotificationBatch>& batch, Event& stop, bool coexistence,
                   std::uint32_t childPort, IPAddress& address);
  // The local proxy agent's POST, on the calling thread.
  bool PostNotification(const std::string& deflated, const std::string& baseURL, Event& stop, bool coexistence);
  // A child relay's POST to the child at `address`: started and handed to
  // the watch; its place kept for `grace` before it may be taken back.
  Delivery PostToChild(const std::shared_ptr<RelayNotificationBatch>& batch, std::string deflated,
                       const IPAddress& address, const std::string& baseURL, bool coexistence, std::int64_t grace);
  // The options of a POST of news: the connect time-out of the settings.
  static HTTPRequestOptions PostOptions(bool coexistence);
  // How the POST's end counts; a failure, or a take-back, is logged.
  static Ending Answered(const std::string& url, const ExchangeEnd& end);
  // Signals the timer where the children's places change before it wakes.
  void WakeTimerForPlacesLocked(std::int64_t now);
  // Whether a waiting child may take its turn now; the child whose turn
  // was taken has started its POST, or its delivery ended.
  bool TurnMayGoLocked(std::int64_t now);
  void TurnLeftHandLocked(const RelayNotificationTarget& target);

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
  // The child whose turn was taken and whose POST has not started yet.
  std::optional<std::uint64_t> turnInHand_;  // lock_
  // When the timer wakes with no signal: as its last look found (the
  // largest value while nothing waits, when it sleeps until signalled, and
  // before it first looks).
  std::int64_t timerWakesAt_ = std::numeric_limits<std::int64_t>::max();  // lock_
  TargetMap targets_;       // lock_
  // The targets that may be taken: ready now, and paused by when their
  // pause ends; and the time up to which the paused were made ready.
  std::set<RelayNotificationTarget> ready_;                                 // lock_
  std::set<std::pair<std::int64_t, RelayNotificationTarget>> paused_;      // lock_
  std::int64_t promotedTo_ = 0;                                             // lock_
  NotificationSize held_;   // lock_
  // What is held by each part, and its targets with news waiting by its
  // bytes; the parts by what they hold.
  struct PartHeld {
    NotificationSize held;
    std::set<std::pair<std::size_t, RelayNotificationTarget>> pending;
  };
  std::unordered_map<FairSharePeerKey, PartHeld, FairSharePeerKeyHash> parts_;  // lock_
  std::set<std::pair<std::size_t, FairSharePeerKey>> partsByBytes_;             // lock_
  // News dropped to make room since it was last told, and when it was.
  std::uint64_t untoldDropped_ = 0;                                             // lock_
  std::optional<std::int64_t> droppedToldAt_;                                   // lock_
  // Where the next take starts: the first target after the last one taken.
  std::optional<RelayNotificationTarget> lastTaken_;  // lock_
  // The children's places and turns, and what their answers earned.
  ChildPlacePolicy policy_;  // lock_
  // Last: its exchanges end before what their ends touch.
  ExchangeWatch answers_;
};

// How a POST of news ended, as the child's answers count it: answered,
// taken back, held to the answer wait, found the child down (refused, or
// let go at once, within `letGoAtOnce` or two of the round trips its
// connection's making took, before its request went out), or held
// unanswered.
ChildPlacePolicy::Ending EndingOfPost(const ExchangeEnd& end, std::int64_t letGoAtOnce);

// The name of a target in log lines.
std::string DescribeNotificationTarget(const RelayNotificationTarget& target);
