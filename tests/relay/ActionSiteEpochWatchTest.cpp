// The action-site epoch watch on the server thread: the first epoch is
// taken over, a changed one makes exactly one reset, and the new epoch is
// recorded only after the download manager has dropped its actions.
#include "relay/ActionSiteEpochWatch.h"

#include <gtest/gtest.h>

#include <string>

#include "RelayTestSupport.h"
#include "mailbox/MailboxDatabase.h"
#include "mailbox/MailboxState.h"
#include "relay/MailboxStartup.h"
#include "settings/TypedSettings.h"

namespace action_site_epoch_watch_test {

namespace {

std::string Read(const char* application) {
  return std::string(
      AsStringView(ConfigurationString(1, application, "GlobalOptions", "ActionSiteEpoch", "").Value().Ref()));
}
void SetCurrent(const std::string& epoch) {
  ConfigurationString(1, "KeystoneClient", "GlobalOptions", "ActionSiteEpoch", "").Set(MakeRef(epoch));
}

TEST(ActionSiteEpochWatch, ResetsOncePerChangeAndRecordsAfterTheDownloadsAreDropped) {
  relaytest::PrivateRoot root;
  root.WriteRelayConfig({});
  int resets = 0;
  Event* pending = nullptr;
  ActionSiteEpochWatch watch([&](Event& done) {
    ++resets;
    pending = &done;
  });

  // First sight: taken over, nothing reset.
  SetCurrent("Mon, 01 Jan 2024 00:00:00 +0000");
  watch.OnRequest();
  watch.OnPumpRound();
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(Read("VLTRelay"), "Mon, 01 Jan 2024 00:00:00 +0000");

  struct Step {
    const char* current;
    const char* recordedAfter;
  };
  // A new epoch, then an empty one (the agent lost it): each is one reset;
  // after the empty one the next epoch is taken over without a reset.
  for (const Step& step : {Step{"Tue, 02 Jan 2024 00:00:00 +0000", "Tue, 02 Jan 2024 00:00:00 +0000"},
                           Step{"", ""}}) {
    SCOPED_TRACE(step.current);
    const int before = resets;
    const std::string recordedBefore = Read("VLTRelay");
    SetCurrent(step.current);
    watch.OnRequest();
    watch.OnRequest();
    EXPECT_EQ(resets, before) << "the reset waits for the pump round";
    watch.OnPumpRound();
    watch.OnRequest();
    watch.OnPumpRound();
    EXPECT_EQ(resets, before + 1);
    EXPECT_EQ(Read("VLTRelay"), recordedBefore) << "not before the download manager is done";
    ASSERT_NE(pending, nullptr);
    pending->Signal();
    watch.OnPumpRound();
    EXPECT_EQ(Read("VLTRelay"), step.recordedAfter);
    EXPECT_FALSE(watch.ResetPending());
  }
  SetCurrent("Wed, 03 Jan 2024 00:00:00 +0000");
  watch.OnRequest();
  watch.OnPumpRound();
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(Read("VLTRelay"), "Wed, 03 Jan 2024 00:00:00 +0000");
}

TEST(ActionSiteEpochWatch, TheRelayResetAlsoForgetsTheStoredMailboxes) {
  Event done;
  {
    RelayMailbox mailbox;
    SetCurrentRelayMailbox(&mailbox);
    StartRelayDownloadReset(done);
    EXPECT_TRUE(mailbox.clearRequested.Wait(0)) << "the task ClearMailboxes is woken";
    EXPECT_TRUE(done.Wait(0)) << "no download manager: nothing to wait for";
  }
  EXPECT_EQ(CurrentRelayMailbox(), nullptr) << "a mailbox that went is no longer asked";
  done.Reset();
  StartRelayDownloadReset(done);
  EXPECT_TRUE(done.Wait(0));
}

}  // namespace

}  // namespace action_site_epoch_watch_test
