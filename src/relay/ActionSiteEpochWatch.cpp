#include "relay/ActionSiteEpochWatch.h"

#include <string>
#include <utility>

#include "downloads/manager/ServiceDownloadManager.h"
#include "foundation/errors/LogSeam.h"
#include "relay/DownloadStartup.h"
#include "relay/MailboxStartup.h"
#include "settings/TypedSettings.h"

namespace {

ConfigurationString CurrentEpochSetting() {
  return ConfigurationString(1, "KeystoneClient", "GlobalOptions", "ActionSiteEpoch", "");
}
ConfigurationString RecordedEpochSetting() { return ConfigurationString(1, "VLTRelay", "GlobalOptions", "ActionSiteEpoch", ""); }

}  // namespace

void StartRelayDownloadReset(Event& done) {
  // The stored mailboxes belong to the old epoch as much as the actions do.
  RequestRelayMailboxClear();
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
    recorded.Set(current.Value().Ref());
    return false;
  }
  return current.Value().IsEmpty() || AsStringView(current.Value().Ref()) != AsStringView(recorded.Value().Ref());
}

void ActionSiteEpochWatch::OnRequest() {
  if (state_ != State::Watching) return;
  if (ActionSiteEpochChanged()) state_ = State::Pending;
}

void ActionSiteEpochWatch::OnPumpRound() {
  if (state_ == State::Pending) {
    LogLine("debug", "The action site epoch changed. Deleting all actions and mailboxes.");
    done_.Reset();
    state_ = State::Resetting;
    starter_(done_);
  }
  if (state_ != State::Resetting || !done_.Wait(0)) return;
  // The download manager has dropped the old epoch's actions; only now is
  // the new epoch recorded, so a reset cut short is done again.
  RecordActionSiteEpoch();
  state_ = State::Watching;
}
