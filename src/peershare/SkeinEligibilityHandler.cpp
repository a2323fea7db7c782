/*
 * Runs one timed election per request key over three tables, each behind its own lock: running
 * timers, listed clients and recorded outcomes. StartEligibilityTimer sets a due time and wakes
 * the loop, and AddEligibleClient fills the key's list. EndDuePhases, on the loop thread or called
 * directly, takes a due timer out, elects from the list, notifies and records the outcome that the
 * query methods read. Outcomes sit in two linked containers, one by key and one by time, so every
 * removal has to touch both.
 */
#include "peershare/SkeinEligibilityHandler.h"

#include <algorithm>
#include <chrono>

#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "peershare/SkeinNotifier.h"
#include "settings/SettingsSections.h"

namespace {

// The loop wakes at least this often, so a clock far ahead of a huge phase
// length never turns into one endless wait.
constexpr std::int64_t LongestWait = 3'600'000'000;

std::string PhaseText(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }

}  // namespace

SkeinEligibilityHandler::MonotonicClock SkeinEligibilityHandler::SteadyClock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
}

std::uint32_t SkeinEligibilityHandler::PhaseLengthSetting() {
  std::uint32_t seconds = 30;
  (void)ReadClientSettingNumber(MakeRef("_VLTRelay_Skein_EligibilityTimeoutSeconds"), seconds, 0, 4294967295u, 30);
  return seconds;
}

// The cap is raised to at least 1 because recording an outcome first trims the table to
// outcomeCap_ - 1 entries; with 0 that subtraction would wrap to the largest size_t and no cap
// would apply.
SkeinEligibilityHandler::SkeinEligibilityHandler(SkeinNotifier& notifier, MonotonicClock clock, PhaseLength length,
                                                 bool ownThread, OutcomeLifetime lifetime, std::size_t outcomeCap)
    : notifier_(notifier),
      clock_(std::move(clock)),
      length_(std::move(length)),
      lifetime_(std::move(lifetime)),
      outcomeCap_(std::max<std::size_t>(outcomeCap, 1)) {
  if (ownThread) loop_ = std::thread([this] { Run(); });
}

SkeinEligibilityHandler::~SkeinEligibilityHandler() {
  {
    // The flag changes under the timer lock, so Run cannot test it, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> hold(timerLock_);
    stopping_ = true;
    for (const auto& [key, timer] : timers_) {
      if (IsLogCategoryEnabled("debug")) LogLine("debug", "Eligibility phase dropped at shutdown for " + RequestKey(timer.info));
    }
  }
  wake_.notify_all();
  if (loop_.joinable()) loop_.join();
}

std::string SkeinEligibilityHandler::RequestKey(const SkeinRequestInfo& info) {
  const std::string subnet(AsStringView(info.subnet.ToText().Text()));
  if (info.kind == SkeinRequestInfo::SiteKind) {
    return "site \"" + PhaseText(info.hash.Ref()) + "\" version " +
           std::to_string(static_cast<std::uint32_t>(info.siteVersion)) + " in subnet " + subnet;
  }
  return "file \"" + PhaseText(info.hash.Ref()) + "\" in subnet " + subnet;
}

void SkeinEligibilityHandler::StartEligibilityTimer(const SkeinRequestInfo& info) {
  const std::uint32_t seconds = length_();
  if (IsLogCategoryEnabled("debug")) LogLine("debug", "Starting the eligibility phase (" + std::to_string(seconds) + " seconds) for " + RequestKey(info));
  {
    std::lock_guard<std::mutex> hold(timerLock_);
    const SkeinRequestKey key = info.Key();
    if (timers_.count(key) != 0) {
      LogLine("critical", "Generic exception caught handling the eligibility for " + RequestKey(info) +
                              " :\"Operation canceled\"");
    }
    // The cast to 64 bits comes before the multiplication: the longest phase, 4294967295 seconds,
    // is 4294967295000000 microseconds.
    timers_.insert_or_assign(key, Timer{clock_() + static_cast<std::int64_t>(seconds) * 1'000'000, info});
  }
  // The new timer may be due before the one the loop sleeps on, so the loop has to work out its
  // wait again.
  wake_.notify_all();
}

void SkeinEligibilityHandler::AddEligibleClient(const SkeinRequestInfo& info, const SkeinClientInfo& client) {
  std::lock_guard<std::mutex> hold(eligibleLock_);
  std::vector<SkeinClientInfo>& list = eligible_[info.Key()];
  for (const SkeinClientInfo& listed : list) {
    // The first entry stands: a client listed with priority 5 that asks again with priority 0
    // still takes part with 5.
    if (listed.id == client.id) return;
  }
  if (IsLogCategoryEnabled("debug")) LogLine("debug", "Adding computer " + std::to_string(client.id) + " to the list of eligible clients for " +
                       RequestKey(info));
  list.push_back(client);
}

bool SkeinEligibilityHandler::IsEligibilityPhaseOngoing(const SkeinRequestInfo& info) {
  std::lock_guard<std::mutex> hold(timerLock_);
  return timers_.count(info.Key()) != 0;
}

// Walks from the oldest age, so the first outcome that is neither expired nor over the limit ends
// the walk. With a lifetime of 60 seconds, an outcome recorded at 0 is kept at 60000000 and
// dropped at 60000001. With keep 3 and five unexpired outcomes, the two oldest go.
void SkeinEligibilityHandler::DropOldOutcomes(std::size_t keep) {
  // Without a lifetime function the value is -1, which turns the age test off; a function
  // returning 0 expires an outcome as soon as the clock has moved on.
  const std::int64_t lifetime = lifetime_ ? static_cast<std::int64_t>(lifetime_()) * 1'000'000 : -1;
  const std::int64_t now = clock_();
  while (!outcomeAges_.empty()) {
    const auto oldest = outcomeAges_.begin();
    const bool expired = lifetime >= 0 && now - oldest->first > lifetime;
    if (!expired && outcomes_.size() <= keep) return;
    // The outcome goes first because its key is read from the age entry, which the next line
    // destroys.
    outcomes_.erase(oldest->second);
    outcomeAges_.erase(oldest);
  }
}

// The expiry pass runs before the lookup, so even a query can change the table. The pointer leads
// into outcomes_ and must not be used after the caller releases the lock.
const SkeinEligibilityHandler::Outcome* SkeinEligibilityHandler::FindOutcome(const SkeinRequestInfo& info) {
  DropOldOutcomes(outcomeCap_);
  const auto found = outcomes_.find(info.Key());
  return found == outcomes_.end() ? nullptr : &found->second;
}

bool SkeinEligibilityHandler::IsWinner(const SkeinRequestInfo& info, std::uint64_t computerID) {
  std::lock_guard<std::mutex> hold(outcomeLock_);
  const Outcome* outcome = FindOutcome(info);
  return outcome != nullptr && outcome->winner && outcome->winner->id == computerID;
}

bool SkeinEligibilityHandler::AreAllEligibleClientsPassive(const SkeinRequestInfo& info) {
  std::lock_guard<std::mutex> hold(outcomeLock_);
  const Outcome* outcome = FindOutcome(info);
  return outcome != nullptr && !outcome->winner;
}

bool SkeinEligibilityHandler::HasNoWinnerInfo(const SkeinRequestInfo& info) {
  std::lock_guard<std::mutex> hold(outcomeLock_);
  return FindOutcome(info) == nullptr;
}

void SkeinEligibilityHandler::RemoveWinner(const SkeinRequestInfo& info) {
  std::lock_guard<std::mutex> hold(outcomeLock_);
  const auto found = outcomes_.find(info.Key());
  if (found == outcomes_.end()) return;
  // The stored iterator names exactly this key's age entry; a search by time could hit another key
  // recorded in the same microsecond.
  outcomeAges_.erase(found->second.age);
  outcomes_.erase(found);
}

std::optional<SkeinClientInfo> SkeinEligibilityHandler::ElectPeer(const std::vector<SkeinClientInfo>& clients) {
  const SkeinClientInfo* candidate = nullptr;
  for (const SkeinClientInfo& c : clients) {
    // For (id 7, priority 5), (id 3, priority 5) and (id 9, priority 2) the candidate ends as id
    // 3, whatever their order.
    if (candidate == nullptr || c.priority > candidate->priority ||
        (c.priority == candidate->priority && c.id < candidate->id)) {
      candidate = &c;
    }
  }
  if (candidate == nullptr || candidate->priority == 0) return std::nullopt;
  return *candidate;
}

void SkeinEligibilityHandler::NotifyClient(const SkeinClientInfo& client, const SkeinRequestInfo& info) {
  if (info.kind == SkeinRequestInfo::SiteKind) {
    notifier_.NotifySkeinSite(client.id, info.hash.Ref());
  } else {
    notifier_.NotifySkeinFile(client.id, info.hash.Ref());
  }
}

void SkeinEligibilityHandler::EndDuePhases() {
  for (;;) {
    // The lock is taken anew for each phase, so waiting callers get a chance between two ends; the
    // search restarts because they may have changed the table.
    std::lock_guard<std::mutex> timers(timerLock_);
    const std::int64_t now = clock_();
    const auto due =
        std::find_if(timers_.begin(), timers_.end(), [now](const auto& entry) { return entry.second.due <= now; });
    if (due == timers_.end()) return;
    // Out of the table first: a phase whose end fails is not retried forever.
    const Timer timer = std::move(due->second);
    timers_.erase(due);
    OnEligibilityPhaseEnded(timer);
  }
}

// Called with the timer lock held, the key's timer already out of the table.
void SkeinEligibilityHandler::OnEligibilityPhaseEnded(const Timer& timer) {
  const SkeinRequestInfo& info = timer.info;
  const SkeinRequestKey key = info.Key();
  if (IsLogCategoryEnabled("debug")) LogLine("debug", "Eligibility phase ended for " + RequestKey(info));
  // All three locks stay held until the outcome is recorded, so a notified client that asks again
  // at once waits in IsEligibilityPhaseOngoing and then finds the outcome. The notifier must
  // therefore not call back into this handler.
  std::lock_guard<std::mutex> eligible(eligibleLock_);
  std::lock_guard<std::mutex> outcomes(outcomeLock_);
  const auto listed = eligible_.find(key);
  if (listed == eligible_.end()) return;
  const std::vector<SkeinClientInfo> clients = listed->second;
  // The list leaves the table before the notification, so a throw there does not carry these
  // clients into the key's next phase.
  eligible_.erase(listed);
  std::optional<SkeinClientInfo> winner = ElectPeer(clients);
  if (winner) {
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "The client " + std::to_string(winner->id) + " is the elected peer to download " +
                         RequestKey(info));
    NotifyClient(*winner, info);
  } else {
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "All the eligible clients are passive, no elected peer to download " + RequestKey(info));
    for (const SkeinClientInfo& c : clients) NotifyClient(c, info);
  }
  const auto previous = outcomes_.find(key);
  if (previous != outcomes_.end()) {
    outcomeAges_.erase(previous->second.age);
    outcomes_.erase(previous);
  }
  // Room for the new one first: the table never holds more than its cap.
  DropOldOutcomes(outcomeCap_ - 1);
  // The age is inserted first because the outcome keeps its iterator, which stays valid while
  // other entries come and go.
  const auto age = outcomeAges_.emplace(clock_(), key);
  outcomes_.emplace(key, Outcome{std::move(winner), age});
}

void SkeinEligibilityHandler::Run() {
  std::unique_lock<std::mutex> hold(timerLock_);
  while (!stopping_) {
    if (timers_.empty()) {
      wake_.wait(hold);
      continue;
    }
    std::int64_t earliest = timers_.begin()->second.due;
    // The table is ordered by key and not by due time, so the earliest one has to be searched for.
    for (const auto& entry : timers_) earliest = std::min(earliest, entry.second.due);
    const std::int64_t wait = earliest - clock_();
    if (wait > 0) {
      // A phase due in two hours gives 7200000000 microseconds, cut to 3600000000; the next round
      // computes the rest. An early wake-up is harmless for the same reason.
      wake_.wait_for(hold, std::chrono::microseconds(std::min(wait, LongestWait)));
      continue;
    }
    // EndDuePhases locks timerLock_ itself, and a std::mutex cannot be locked twice by one thread.
    hold.unlock();
    // A failure ending one phase (the notification queue, memory) must not
    // end the thread: the other keys' phases still have to end.
    try {
      EndDuePhases();
    } catch (...) {
      LogLine("critical", "Eligibility phase failed: " + PhaseText(CurrentExceptionMessage().Ref()));
    }
    hold.lock();
  }
}
