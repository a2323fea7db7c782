// The action-site epoch watch on the server thread: the first epoch is
// taken over, a changed one makes exactly one reset, and the new epoch is
// recorded only after the download manager has dropped its actions.
#include "relay/server/ActionSiteEpochWatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "relay/RelayTestSupport.h"
#include "relay/subsystems/MailboxStartup.h"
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

// A relay whose agent has no epoch yet serves requests without touching its
// settings file: nothing is recorded until there is an epoch to record.
TEST(ActionSiteEpochWatch, WithoutAnEpochRequestsLeaveTheSettingsFileAlone) {
  relaytest::PrivateRoot root;
  root.WriteRelayConfig({});
  int resets = 0;
  ActionSiteEpochWatch watch([&](Event& done) {
    ++resets;
    done.Signal();
  });
  const std::string config = root / "var/opt/VLTRelay/vltrelay.config";
  struct stat before {};
  ASSERT_EQ(::stat(config.c_str(), &before), 0);
  for (int i = 0; i < 3; ++i) {
    watch.OnRequest();
    watch.OnPumpRound();
  }
  struct stat after {};
  ASSERT_EQ(::stat(config.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written again";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(Read("VLTRelay"), "");

  // The first epoch that appears is still taken over without a reset.
  SetCurrent("Thu, 04 Jan 2024 00:00:00 +0000");
  watch.OnRequest();
  watch.OnPumpRound();
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(Read("VLTRelay"), "Thu, 04 Jan 2024 00:00:00 +0000");
}

// The agent writes its epoch to the settings file from its own process: the
// first request after the file changed sees the new epoch, while requests
// that find the settings as they were reset nothing.
TEST(ActionSiteEpochWatch, AnEpochWrittenToTheFileIsSeenByTheNextRequest) {
  relaytest::PrivateRoot root;
  const auto write = [&](const std::string& current, const std::string& recorded) {
    root.WriteRelayConfig({{"Software\\Veltro\\KeystoneClient\\GlobalOptions", {{"ActionSiteEpoch", current}}},
                           {"Software\\Veltro\\VLTRelay\\GlobalOptions", {{"ActionSiteEpoch", recorded}}}});
  };
  write("Fri, 05 Jan 2024 00:00:00 +0000", "Fri, 05 Jan 2024 00:00:00 +0000");
  int resets = 0;
  ActionSiteEpochWatch watch([&](Event& done) {
    ++resets;
    done.Signal();
  });
  for (int i = 0; i < 3; ++i) {
    watch.OnRequest();
    watch.OnPumpRound();
  }
  EXPECT_EQ(resets, 0);

  write("Sat, 06 Jan 2024 00:00:00 +0000", "Fri, 05 Jan 2024 00:00:00 +0000");
  watch.OnRequest();
  EXPECT_TRUE(watch.ResetPending()) << "the request right after the change";
  watch.OnPumpRound();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(Read("VLTRelay"), "Sat, 06 Jan 2024 00:00:00 +0000");

  // The file written again with the same epochs: nothing to reset.
  write("Sat, 06 Jan 2024 00:00:00 +0000", "Sat, 06 Jan 2024 00:00:00 +0000");
  watch.OnRequest();
  EXPECT_FALSE(watch.ResetPending());
  EXPECT_EQ(resets, 1);
}

TEST(ActionSiteEpochWatch, TheRelayMailboxEndsAClearStepOnlyThroughItsTask) {
  auto waiting = std::make_shared<EpochResetStep>();
  {
    RelayMailbox mailbox;
    SetCurrentRelayMailbox(&mailbox);
    RequestRelayMailboxClear(waiting);
    EXPECT_TRUE(mailbox.clearRequested.Wait(0)) << "the task ClearMailboxes is woken";
    EXPECT_FALSE(waiting->done.Wait(0)) << "nothing is deleted on the caller's thread";
    EXPECT_EQ(mailbox.clearWaiting.size(), 1u);
  }
  EXPECT_EQ(CurrentRelayMailbox(), nullptr) << "a mailbox that went is no longer asked";
  auto none = std::make_shared<EpochResetStep>();
  RequestRelayMailboxClear(none);
  EXPECT_TRUE(none->done.Wait(0)) << "no mailbox: nothing to delete";
  EXPECT_FALSE(none->failed.load());
}

// The order of a reset: transfers under way are dropped at once (before the
// download manager deletes anything they send), the mailboxes only after the
// download manager is done, and the epoch last; a mailbox deletion that
// fails leaves the epoch unrecorded, and the next request starts again.
TEST(ActionSiteEpochWatch, DropsTransfersFirstAndDeletesMailboxesBeforeTheEpochIsRecorded) {
  relaytest::PrivateRoot root;
  root.WriteRelayConfig({});
  std::vector<std::string> calls;
  Event* downloadsDone = nullptr;
  std::shared_ptr<EpochResetStep> clear;
  ActionSiteEpochWatch watch(ActionSiteEpochWatch::Hooks{
      [&](Event& done) {
        calls.push_back("downloads");
        downloadsDone = &done;
      },
      [&] { calls.push_back("transfers"); },
      [&](std::shared_ptr<EpochResetStep> step) {
        calls.push_back("mailboxes, recorded " + Read("VLTRelay"));
        clear = std::move(step);
      }});
  SetCurrent("one");
  watch.OnRequest();
  SetCurrent("two");
  watch.OnRequest();
  EXPECT_TRUE(calls.empty());
  watch.OnPumpRound();
  EXPECT_EQ(calls, (std::vector<std::string>{"transfers", "downloads"}));
  watch.OnPumpRound();
  EXPECT_EQ(calls.size(), 2u) << "nothing more until the download manager is done";
  ASSERT_NE(downloadsDone, nullptr);
  downloadsDone->Signal();
  watch.OnPumpRound();
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(calls.back(), "mailboxes, recorded one");
  watch.OnPumpRound();
  EXPECT_EQ(Read("VLTRelay"), "one") << "not before the mailboxes are gone";
  EXPECT_TRUE(watch.ResetPending());

  clear->failed = true;
  clear->done.Signal();
  watch.OnPumpRound();
  EXPECT_EQ(Read("VLTRelay"), "one");
  watch.OnRequest();
  EXPECT_TRUE(watch.ResetPending()) << "the next request starts the reset again";
  watch.OnPumpRound();
  downloadsDone->Signal();
  watch.OnPumpRound();
  clear->done.Signal();
  watch.OnPumpRound();
  EXPECT_EQ(calls, (std::vector<std::string>{"transfers", "downloads", "mailboxes, recorded one", "transfers",
                                             "downloads", "mailboxes, recorded one"}));
  EXPECT_EQ(Read("VLTRelay"), "two");
  EXPECT_FALSE(watch.ResetPending());
}

}  // namespace

}  // namespace action_site_epoch_watch_test
