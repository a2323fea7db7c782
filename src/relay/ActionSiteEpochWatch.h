#pragma once
// The action-site epoch watch: when the deployment's action site is started
// afresh, every action the relay keeps for the old epoch is void. The client
// agent on this machine writes the current epoch to its settings
// (KeystoneClient/GlobalOptions/ActionSiteEpoch); the relay keeps the last
// epoch it acted on (VLTRelay/GlobalOptions/ActionSiteEpoch). A request that
// finds them different makes a reset pending; the server's next pump round
// asks the download manager to drop every action, and once it has, the new
// epoch is recorded.
//
//   ActionSiteEpochWatch watch([&](Event& done) { manager.RequestReset(done); });
//   watch.OnRequest();     // per request, on the server thread
//   watch.OnPumpRound();   // per pump round; never waits
//
// The server thread never waits for the download manager: the reset runs on
// the gather thread's next pass and the watch looks at its outcome in later
// rounds. A relay stopped meanwhile has not recorded the epoch and resets
// again at its next start, which is safe.
#include <functional>

#include "platform/threads/Event.h"

// Copies the current epoch into the relay's recorded one.
void RecordActionSiteEpoch();
// Reads both epochs. An empty record takes the
// current epoch (false); otherwise true when the current epoch is empty or
// differs byte for byte.
bool ActionSiteEpochChanged();

// The relay's reset: the process's mailbox is asked to forget every stored
// mailbox and its download manager drops every action; without a download
// manager there is nothing to drop and `done` is signalled at once.
void StartRelayDownloadReset(Event& done);

class ActionSiteEpochWatch {
 public:
  // Starts the download manager's reset, which signals `done` when it has
  // dropped every action.
  using ResetStarter = std::function<void(Event& done)>;
  explicit ActionSiteEpochWatch(ResetStarter starter) : starter_(std::move(starter)) {}

  void OnRequest();
  void OnPumpRound();
  bool ResetPending() const { return state_ != State::Watching; }

 private:
  enum class State { Watching, Pending, Resetting };
  ResetStarter starter_;
  State state_ = State::Watching;
  Event done_;
};
