#pragma once
// The action-site epoch watch: when the deployment's action site is started
// afresh, every action the relay keeps for the old epoch is void. The client
// agent on this machine writes the current epoch to its settings
// (KeystoneClient/GlobalOptions/ActionSiteEpoch); the relay keeps the last
// epoch it acted on (VLTRelay/GlobalOptions/ActionSiteEpoch). A request that
// finds them different makes a reset pending; the server's next pump round
// drops the file transfers the server is still sending (what they send may
// be deleted) and asks the download manager to drop every action; once it
// has, the mailboxes are deleted (on the mailbox's own task) and, once that
// is done too, the new epoch is recorded.
//
//   ActionSiteEpochWatch watch({.startDownloadReset = [&](Event& done) { manager.RequestReset(done); },
//                               .dropTransfers = [&] { server.DropAllResponseJobs(); },
//                               .startMailboxClear = [&](auto step) { mailboxTask.Start(step); }});
//   watch.OnRequest();     // per request, on the server thread
//   watch.OnPumpRound();   // per pump round; never waits
//
// The server thread never waits for the download manager: the reset runs on
// the gather thread's next pass and the watch looks at its outcome in later
// rounds. A relay stopped meanwhile has not recorded the epoch and resets
// again at its next start, which is safe.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/threads/Event.h"

// Copies the current epoch into the relay's recorded one.
void RecordActionSiteEpoch();
// Reads both epochs. An empty record takes the
// current epoch (false); otherwise true when the current epoch is empty or
// differs byte for byte.
bool ActionSiteEpochChanged();

// The relay's reset: the process's download manager drops every action;
// without one there is nothing to drop and `done` is signalled at once.
void StartRelayDownloadReset(Event& done);

// One step of a reset done on another thread: `done` is signalled when it
// ended, `failed` set first when it did not succeed.
struct EpochResetStep {
  Event done;
  std::atomic<bool> failed{false};
};

class ActionSiteEpochWatch {
 public:
  // Starts the download manager's reset, which signals `done` when it has
  // dropped every action.
  using ResetStarter = std::function<void(Event& done)>;
  // What a reset does besides recording the new epoch; an empty hook is
  // left out.
  struct Hooks {
    ResetStarter startDownloadReset;
    // First, on the server thread: transfers under way end unfinished, so
    // no client takes a file cut short by the reset for a whole one.
    std::function<void()> dropTransfers;
    // After the download manager is done, before the epoch is recorded; the
    // deletion runs elsewhere and ends `step`. A failed one leaves the epoch
    // unrecorded, so the next request that sees it starts the reset again.
    std::function<void(std::shared_ptr<EpochResetStep> step)> startMailboxClear;
  };
  explicit ActionSiteEpochWatch(Hooks hooks) : hooks_(std::move(hooks)) {}
  explicit ActionSiteEpochWatch(ResetStarter starter) : hooks_{std::move(starter), {}, {}} {}

  void OnRequest();
  void OnPumpRound();
  bool ResetPending() const { return state_ != State::Watching; }

 private:
  enum class State { Watching, Pending, Resetting, ClearingMailboxes };
  Hooks hooks_;
  State state_ = State::Watching;
  Event done_;
  std::shared_ptr<EpochResetStep> mailboxClear_;
  // The last comparison of the epochs and the settings change count it was
  // made at (0: none yet, as counts start above it).
  std::uint64_t comparedAt_ = 0;
  bool epochChanged_ = false;
};
