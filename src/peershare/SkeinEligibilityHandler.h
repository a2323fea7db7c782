#pragma once
// SkeinEligibilityHandler: the timed eligibility phases of the tracker. While
// a request key's phase runs, every client that asks for the key is listed
// as eligible; when the time is up the client of highest priority (lowest
// computer ID among equals, never a passive priority-0 client) is elected
// and notified, or, when every listed client is passive, all of them are
// notified. The result stays recorded per key as the phase's outcome until
// the tracker removes it.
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

  static MonotonicClock SteadyClock();
  // _VLTRelay_Skein_EligibilityTimeoutSeconds, 0 to 4294967295, default 30.
  static std::uint32_t PhaseLengthSetting();

  explicit SkeinEligibilityHandler(SkeinNotifier& notifier, MonotonicClock clock = SteadyClock(),
                                   PhaseLength length = PhaseLengthSetting, bool ownThread = true);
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

  void Run();
  void OnEligibilityPhaseEnded(const Timer& timer);
  void NotifyClient(const SkeinClientInfo& client, const SkeinRequestInfo& info);

  SkeinNotifier& notifier_;
  MonotonicClock clock_;
  PhaseLength length_;

  // Locks are taken one at a time, except when a phase ends: then timer,
  // eligible, outcome, in that order.
  std::mutex timerLock_;
  std::map<SkeinRequestKey, Timer> timers_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::mutex eligibleLock_;
  std::map<SkeinRequestKey, std::vector<SkeinClientInfo>> eligible_;
  std::mutex outcomeLock_;
  std::map<SkeinRequestKey, std::optional<SkeinClientInfo>> outcomes_;

  // Last: it runs on the members above.
  std::thread loop_;
};
