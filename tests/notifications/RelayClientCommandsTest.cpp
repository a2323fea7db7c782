// The registration plug-in's door into the notification code: a parent's
// NotifyClient request becomes a forwarded message in the incoming queue, a
// poll takes the computer's history, and the site lines come from the gather
// state, ordered by URL text.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "formats/url/URLInfo.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "http/server/CGIParameterMgr.h"
#include "notifications/IncomingNotificationQueue.h"
#include "notifications/NotificationTestSupport.h"
#include "notifications/RelayClientCommands.h"
#include "relay/RelayTestSupport.h"

namespace {

// Checks RelayClientCommands against real queues and a real gather state, all kept in a private
// folder. A request enters through the commands object and is read back from the incoming queue,
// while a notification goes into the client queue and is read back through the commands object.
// Site versions are written straight into the gather state and come out as sorted lines. No
// computer is registered in the list here, so the IDs used, 5 and 6, are unknown to it.
class RelayClientCommandsTest : public ::testing::Test {
 protected:
  RelayClientCommandsTest()
      : inbox_(MakeRef(root_ / "inbox")),
        list_(notifytest::OpenRegistrationList(root_.Path(), 1)),
        clients_(*list_, settings_, nullptr) {
    // The folder is created before the ID map and gather state are built on it; both are therefore
    // made here and not in the initializer list.
    std::filesystem::create_directories(root_ / "inbox");
    map_ = std::make_unique<URLToGatherIDMap>(inbox_);
    gather_ = std::make_unique<GatherState>(inbox_, options_, *map_);
  }

  relaytest::PrivateRoot root_;
  FileLocation inbox_;
  ClientRegisterSettings settings_;
  // Members are initialized in declaration order, so settings_ and list_ must stay above clients_,
  // whose constructor uses both. In the same way map_ stays above gather_, which is built on it
  // and so is destroyed first.
  std::unique_ptr<RelayRegistrationList> list_;
  ClientNotificationQueue clients_;
  IncomingNotificationQueue incoming_;
  GatherOptionsManager options_;
  std::unique_ptr<URLToGatherIDMap> map_;
  std::unique_ptr<GatherState> gather_;
};

TEST_F(RelayClientCommandsTest, SiteLinesFollowTheGatherStateByURL) {
  // IDs are handed out for b before a, so a list in order of creation would fail the comparison
  // below; only sorting by URL gives a, b, c.
  const std::uint32_t b = map_->GetOrCreateID(MakeRef("http://sites.example/cgi-bin/gather.exe/b"));
  const std::uint32_t a = map_->GetOrCreateID(MakeRef("http://sites.example/cgi-bin/gather.exe/a"));
  map_->GetOrCreateID(MakeRef("http://sites.example/cgi-bin/gather.exe/c"));  // known, no record yet
  {
    // The scope ends the lock before the commands object reads the state, since a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard<std::mutex> hold(gather_->Mutex());
    gather_->FindOrAddSiteStatus(a).expectedParentVersion = 17;
    SiteStatus& many = gather_->FindOrAddSiteStatus(b);
    many.expectedParentVersion = 4;
    // Comes out as the site's manyVersion. 3000000000 is above 2147483647, so a detour through a
    // signed 32-bit value would change the printed number.
    many.expectedParentVersionCRC = 3000000000u;
  }
  RelayClientCommands commands(incoming_, clients_, gather_.get());
  std::vector<std::string> lines;
  for (const KnownSiteVersion& site : commands.GetKnownSiteVersions())
    lines.push_back(std::string(AsStringView(site.url.Ref())) + " " + std::to_string(site.expectedVersion) + " " +
                    std::to_string(site.manyVersion));
  EXPECT_EQ(lines, (std::vector<std::string>{"http://sites.example/cgi-bin/gather.exe/a 17 0",
                                             "http://sites.example/cgi-bin/gather.exe/b 4 3000000000",
                                             "http://sites.example/cgi-bin/gather.exe/c 0 0"}));
  // Without a gather state there are no site lines, and asking for them is no error.
  EXPECT_TRUE(RelayClientCommands(incoming_, clients_, nullptr).GetKnownSiteVersions().empty());
}

TEST_F(RelayClientCommandsTest, RequestsAreQueuedAndPollsTakeTheHistory) {
  RelayClientCommands commands(incoming_, clients_, gather_.get());
  const URLInfo url(MakeRef("/ClientRegister?RequestType=NotifyClient&Body=ForceRefresh&ComputerID=5"));
  commands.AddNotifyRequest(CGIParameterMgr(url));
  std::unique_ptr<RelayNotification> pending = incoming_.TakePending();
  // ASSERT rather than EXPECT, because the lines after it dereference the pointer and the first
  // forwarded message.
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->forwarded.size(), 1u);
  EXPECT_EQ(pending->forwarded.begin()->dest, std::optional<std::uint64_t>(5));
  EXPECT_EQ(pending->forwarded.begin()->message.command, 4u);

  ClientMessage resend;
  resend.command = 12;
  resend.arg1 = 3;
  resend.arg2 = 8;
  clients_.AddNotification(5, resend);
  const ClientCommandState state = commands.TakeClientCommands(5);
  EXPECT_TRUE(state.ResendReport);
  EXPECT_EQ(state.ResendReportMaximum, 8u);
  // The first poll took the history, so the same resend order is not given to the computer a
  // second time.
  EXPECT_FALSE(commands.TakeClientCommands(5).ResendReport);
  // With no mailbox lookup set, the hash is that of an empty ManyVersion, not zero or an error.
  EXPECT_EQ(commands.GetMailboxVersionHash(5), ManyVersion::Hash(ManyVersion().Components()));
  // Once the mailbox state is attached, each computer's own stored version.
  commands.SetMailboxVersions([](std::uint64_t id) { return id == 5 ? ManyVersion{7, 2} : ManyVersion(); });
  EXPECT_EQ(commands.GetMailboxVersionHash(5), ManyVersion::Hash(ManyVersion{7, 2}.Components()));
  // Computer 6 gets the empty version from the lookup, so this fails if one computer's version
  // were used for all.
  EXPECT_NE(commands.GetMailboxVersionHash(5), commands.GetMailboxVersionHash(6));
}

}  // namespace
