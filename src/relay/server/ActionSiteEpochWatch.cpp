#include "relay/server/ActionSiteEpochWatch.h"

#include <string>
#include <utility>

#include "downloads/manager/ServiceDownloadManager.h"
#include "foundation/errors/LogSeam.h"
#include "relay/subsystems/DownloadStartup.h"
#include "settings/ConfigurationFiles.h"
#include "settings/TypedSettings.h"

namespace {

ConfigurationString CurrentEpochSetting() {
  return ConfigurationString(1, "KeystoneClient", "GlobalOptions", "ActionSiteEpoch", "");
}
ConfigurationString RecordedEpochSetting() { return ConfigurationString(1, "VLTRelay", "GlobalOptions", "ActionSiteEpoch", ""); }

}  // namespace

void StartRelayDownloadReset(Event& done) {
  RelayDownloads* downloads = CurrentRelayDownloads();
  if (downloads == nullptr) {
    done.Signal();
    return;
  }
  downloads->Manager().RequestReset(done);
}

void RecordActionSiteEpoch() { RecordedEpochSetting().Set(CurrentEpochSetting().Value().Ref()); }

bool ActionSiteEpochChanged() {
  const ConfigurationString current = CurrentEpochSetting();
  ConfigurationString recorded = RecordedEpochSetting();
  if (recorded.Value().IsEmpty()) {
    // The first epoch seen is taken over. While the agent has none either
    // there is nothing to take over: writing the empty text again would cost
    // a synced rewrite of the settings file on the server thread for every
    // request.
    if (!current.Value().IsEmpty()) recorded.Set(current.Value().Ref());
    return false;
  }
  return current.Value().IsEmpty() || AsStringView(current.Value().Ref()) != AsStringView(recorded.Value().Ref());
}

void ActionSiteEpochWatch::OnRequest() {
  if (state_ != State::Watching) return;
  // Both epochs are settings: while the settings read as they did, so does
  // their comparison. Asking for the change count looks at the files as a
  // settings read does, so an epoch written before the request was sent is
  // seen; comparing the two texts again costs two settings reads on every
  // request of the server thread.
  const std::uint64_t count = ConfigFilesChangeCount();
  if (count != comparedAt_) {
    // Taken as of the count read before the comparison: a change in
    // between moves the count again, and the next request compares anew.
    epochChanged_ = ActionSiteEpochChanged();
    comparedAt_ = count;
  }
  if (epochChanged_) state_ = State::Pending;
}

void ActionSiteEpochWatch::OnPumpRound() {
  if (state_ == State::Pending) {
    LogLine("debug", "The action site epoch changed. Deleting all actions and mailboxes.");
    if (hooks_.dropTransfers) hooks_.dropTransfers();
    done_.Reset();
    state_ = State::Resetting;
    if (hooks_.startDownloadReset) {
      hooks_.startDownloadReset(done_);
    } else {
      done_.Signal();
    }
  }
  if (state_ == State::Resetting) {
    if (!done_.Wait(0)) return;
    // The download manager has dropped the old epoch's actions; only now are
    // the mailboxes deleted, and the new epoch is recorded after that, so a
    // reset cut short by a stop is done again at the next start.
    if (!hooks_.startMailboxClear) {
      RecordActionSiteEpoch();
      state_ = State::Watching;
      return;
    }
    mailboxClear_ = std::make_shared<EpochResetStep>();
    state_ = State::ClearingMailboxes;
    hooks_.startMailboxClear(mailboxClear_);
  }
  if (state_ != State::ClearingMailboxes || !mailboxClear_->done.Wait(0)) return;
  const bool failed = mailboxClear_->failed.load();
  mailboxClear_.reset();
  state_ = State::Watching;
  if (failed) {
    LogLine("critical", "The mailboxes could not be deleted after the action site epoch changed; the reset is tried again.");
    return;
  }
  RecordActionSiteEpoch();
}
