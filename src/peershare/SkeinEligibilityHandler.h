#pragma once
// SkeinEligibilityHandler: the timed eligibility phases of the tracker. While
// a request key's phase runs, every client that asks for the key is listed
// as eligible; when the time is up the client of highest priority (lowest
// computer ID among equals, never a passive priority-0 client) is elected
// and notified, or, when every listed client is passive, all of them are
// notified. The result stays recorded per key as the phase's outcome until
// the tracker removes it, until its lifetime is over (the downloaded-file
// time-out: by then the elected client has downloaded or its row timed out),
// or until the table is full and it is the oldest outcome.
//
//   SkeinEligibilityHandler phases(notifier);
//   phases.StartEligibilityTimer(info);
//   phases.AddEligibleClient(info, asker);
//   ... the phase ends on the handler's own thread ...
//   phases.IsWinner(info, asker.id);
//
// The clock and the phase length are injectable; a handler built without its
// thread ends due phases only when EndDuePhases is called, which is how tests
// drive it without sleeping.
//
// Stopping never waits for a running phase: phases still pending when the
// handler is destroyed are dropped (logged), their clients ask again.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peershare/messages/SkeinMessage.h"
#include "peershare/SkeinRequestInfo.h"

class SkeinNotifier;

class SkeinEligibilityHandler {
 public:
  // Microseconds on a clock that never goes back.
  using MonotonicClock = std::function<std::int64_t()>;
  // The phase length in seconds.
  using PhaseLength = std::function<std::uint32_t()>;

  // The lifetime of an outcome in seconds.
  using OutcomeLifetime = std::function<std::uint32_t()>;

  // At most this many outcomes are kept; one more drops the oldest. Each
  // distinct file and subnet any client asks about makes one.
  static constexpr std::size_t MaximumOutcomes = 16384;

  static MonotonicClock SteadyClock();
  // _VLTRelay_Skein_EligibilityTimeoutSeconds, 0 to 4294967295, default 30.
  static std::uint32_t PhaseLengthSetting();

  // Without a lifetime outcomes are dropped only by the tracker or the cap.
  explicit SkeinEligibilityHandler(SkeinNotifier& notifier, MonotonicClock clock = SteadyClock(),
                                   PhaseLength length = PhaseLengthSetting, bool ownThread = true,
                                   OutcomeLifetime lifetime = nullptr, std::size_t outcomeCap = MaximumOutcomes);
  ~SkeinEligibilityHandler();
  SkeinEligibilityHandler(const SkeinEligibilityHandler&) = delete;
  SkeinEligibilityHandler& operator=(const SkeinEligibilityHandler&) = delete;

  // Starts the key's phase now; a phase already running for the key is
  // replaced (its timer cancelled, its eligible list kept).
  void StartEligibilityTimer(const SkeinRequestInfo& info);
  // Lists the client once per key; a second addition of the same id changes nothing.
  void AddEligibleClient(const SkeinRequestInfo& info, const SkeinClientInfo& client);
  [[nodiscard]] bool IsEligibilityPhaseOngoing(const SkeinRequestInfo& info);
  [[nodiscard]] bool IsWinner(const SkeinRequestInfo& info, std::uint64_t computerID);
  // An outcome is recorded for the key and it has no winner.
  [[nodiscard]] bool AreAllEligibleClientsPassive(const SkeinRequestInfo& info);
  [[nodiscard]] bool HasNoWinnerInfo(const SkeinRequestInfo& info);
  void RemoveWinner(const SkeinRequestInfo& info);

  // Ends every phase whose time is up, in the order of their keys.
  void EndDuePhases();

  // Highest priority, then lowest id; none when the list is empty or all passive.
  static std::optional<SkeinClientInfo> ElectPeer(const std::vector<SkeinClientInfo>& clients);
  // The key's text for log lines: file "h" in subnet a/s, or site "h" version v in subnet a/s.
  static std::string RequestKey(const SkeinRequestInfo& info);

 private:
  struct Timer {
    std::int64_t due = 0;
    SkeinRequestInfo info;
  };
  // Keys by the time their outcome was recorded, oldest first.
  using OutcomeAges = std::multimap<std::int64_t, SkeinRequestKey>;
  struct Outcome {
    std::optional<SkeinClientInfo> winner;
    OutcomeAges::iterator age;
  };

  void Run();
  void OnEligibilityPhaseEnded(const Timer& timer);
  void NotifyClient(const SkeinClientInfo& client, const SkeinRequestInfo& info);
  // With the outcome lock held: drops the outcomes past their lifetime, and
  // the oldest ones while more than `keep` remain.
  void DropOldOutcomes(std::size_t keep);
  // With the outcome lock held; none when absent or past its lifetime.
  const Outcome* FindOutcome(const SkeinRequestInfo& info);

  SkeinNotifier& notifier_;
  MonotonicClock clock_;
  PhaseLength length_;
  OutcomeLifetime lifetime_;
  std::size_t outcomeCap_;

  // Locks are taken one at a time, except when a phase ends: then timer,
  // eligible, outcome, in that order.
  std::mutex timerLock_;
  std::map<SkeinRequestKey, Timer> timers_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::mutex eligibleLock_;
  std::map<SkeinRequestKey, std::vector<SkeinClientInfo>> eligible_;
  std::mutex outcomeLock_;
  std::map<SkeinRequestKey, Outcome> outcomes_;
  OutcomeAges outcomeAges_;

  // Last: it runs on the members above.
  std::thread loop_;
};
