// Who is told what: the outgoing queue's routing of site, download, query
// and forwarded messages to the relay's own clients under the broadcast
// settings, read from what lands in the client queue's batches.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "notifications/OutgoingNotificationQueue.h"
#include "notifications/NotificationTestSupport.h"
#include "relay/RelayTestSupport.h"

namespace {

using notifytest::Delivered;

// Builds a small registration list with one outgoing queue over it, then compares who received
// which commands, mostly as whole maps, so that an unexpected recipient fails a test just as a
// missing one does. Each check runs in the same order: Settings writes the relay configuration, a
// call on outgoing_ routes a message, and TakeDelivered drains the client queue. Skipping the
// drain would leak one step's commands into the next comparison. Computers 1, 12, 40 and 41
// receive what is meant for everyone; 10, 11 and 13 are there to show who is left out.
class OutgoingNotificationQueueTest : public ::testing::Test {
 protected:
  OutgoingNotificationQueueTest() {
    list_ = notifytest::OpenRegistrationList(root_.Path(), Own);
    Register(Own, Own);
    Register(10, 0, true);  // a child relay
    Register(11, 10);       // a client below it
    Register(12, Own);      // direct clients
    Register(40, Own, false, "&AdapterInfo=00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_1");
    Register(41, Own, false, "&AdapterInfo=00-11-22-33-44-66_10.0.0.0/8_10.0.0.7_1");
    notifytest::RegisterComputer(*list_, 13, 0, "192.0.2.13", "", false, true);  // a proxy device
    outgoing_ = std::make_unique<OutgoingNotificationQueue>(*list_, settings_, nullptr);
  }

  void Register(std::uint64_t id, std::uint64_t parent, bool relay = false, const std::string& extra = "") {
    notifytest::RegisterComputer(*list_, id, parent, "192.0.2.1", extra, relay);
  }

  // Both settings are written on each call, so leaving out `expensive` puts it back to "0" instead
  // of keeping an earlier value. The queue already exists by then; the tests rely on it noticing
  // values written after its construction.
  void Settings(const std::string& broadcastPings, const std::string& expensive = "0") {
    root_.WriteRelayConfig(
        {{relaytest::RelaySettingSection("VLTGather", "Download", "BroadcastPings"), {{"value", broadcastPings}}},
         {relaytest::RelaySettingSection("VLTRelay", "Notify", "AllowExpensiveBroadcast"), {{"value", expensive}}}});
  }

  Delivered TakeDelivered() { return notifytest::TakeDelivered(outgoing_->GetClientQueue()); }

  static constexpr std::uint64_t Own = 1;
  relaytest::PrivateRoot root_;
  ClientRegisterSettings settings_;
  std::unique_ptr<RelayRegistrationList> list_;
  // Declared last so that it is destroyed first, while the list and settings it was built with
  // still exist.
  std::unique_ptr<OutgoingNotificationQueue> outgoing_;
};

TEST_F(OutgoingNotificationQueueTest, BroadcastPingsDecideWhoHearsOfSitesAndDownloads) {
  const Delivered everyone9 = {{1, {9}}, {12, {9}}, {40, {9}}, {41, {9}}};
  const Delivered everyone8 = {{1, {8}}, {12, {8}}, {40, {8}}, {41, {8}}};
  struct Case {
    const char* pings;
    Delivered site;
    Delivered download;
  };
  // Value 2 separates the two kinds of news: sites still reach everyone, but a download ping stays
  // with the relay's own computer. 7 and -1 pin down values outside 0 to 2, which behave like 1.
  const std::vector<Case> cases = {
      {"0", {{1, {9}}}, {{1, {8}}}},
      {"1", everyone9, everyone8},
      {"2", everyone9, {{1, {8}}}},
      {"7", everyone9, everyone8},
      {"-1", everyone9, everyone8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("BroadcastPings ") + c.pings);
    Settings(c.pings);
    outgoing_->NotifySiteVersion(MakeRef("http://sites.example/cgi-bin/gather.exe/site1"), 5);
    EXPECT_EQ(TakeDelivered(), c.site);
    outgoing_->QueueActionDownloadPing(77);
    EXPECT_EQ(TakeDelivered(), c.download);
  }
  Settings("1");
  outgoing_->NotifyActionSiteVersion(ManyVersion{3});
  outgoing_->NotifySiteManyVersion(MakeRef("http://sites.example/cgi-bin/gather.exe/site2"), ManyVersion{4});
  OpenSSLHashValue hash;
  const std::uint8_t digest[20] = {1, 2, 3};
  hash.Assign(ByteRange(digest, digest + sizeof digest), MakeRef("sha1"));
  outgoing_->QueueDynamicDownloadPing(hash);
  // Only computer 12's row is compared. The three calls must arrive as three commands in calling
  // order: 13 for the action site, 16 for the site's many-version, 21 for the dynamic download.
  EXPECT_EQ(TakeDelivered()[12], (std::vector<std::uint32_t>{13, 16, 21}));
}

TEST_F(OutgoingNotificationQueueTest, ForwardedMessagesFollowTheirDestinationAndPath) {
  // Fills the path with made-up relay IDs from 500 up; `ownInPath` replaces the last one with this
  // relay's ID and so needs a length of at least 1. The size is read after ForwardMessage, so it
  // shows what the call did to the caller's message.
  const auto forward = [this](ClientMessage message, std::optional<std::uint64_t> dest, std::size_t pathLength,
                              bool ownInPath = false) {
    ForwardedClientMessage f;
    f.message = message;
    f.dest = dest;
    for (std::size_t i = 0; i < pathLength; ++i) f.path.push_back(500 + i);
    if (ownInPath) f.path.back() = Own;
    outgoing_->ForwardMessage(f);
    return f.path.size();
  };
  ClientMessage refresh;
  refresh.command = 4;
  ClientMessage push = ClientMessage::MakePushNotification(MakeRef("t"), MakeRef("p"));
  ClientMessage wake;
  wake.command = 20;
  wake.payload = CopiedUString<UTF8>(MakeRef("ABEiM0RV"));
  const Delivered direct = {{1, {4}}, {12, {4}}, {40, {4}}, {41, {4}}};

  struct Case {
    const char* name;
    const char* expensive;
    std::function<void()> act;
    Delivered delivered;
  };
  std::size_t lastPath = 0;
  // The two path lengths sit on either side of the limit: 32 is still delivered, 33 is dropped.
  // Messages for everyone differ by command: a refresh (4) needs the expensive setting, while a
  // push (24) goes out with it at "0".
  const std::vector<Case> cases = {
      {"to a direct client, its relay path one longer", "0", [&] { lastPath = forward(refresh, 12, 32); },
       {{12, {4}}}},
      {"a path longer than the limit", "0", [&] { forward(refresh, 12, 33); }, {}},
      {"a message that has been here before", "0", [&] { forward(refresh, 12, 3, true); }, {}},
      {"a computer below a child relay", "0", [&] { forward(refresh, 11, 0); }, {}},
      {"an unknown computer", "0", [&] { forward(refresh, 77, 0); }, {}},
      {"a refresh for everyone while that is not allowed", "0", [&] { forward(refresh, std::nullopt, 0); }, {}},
      {"a refresh for everyone once allowed", "1", [&] { forward(refresh, std::nullopt, 0); }, direct},
      {"a push for everyone", "0", [&] { forward(push, std::nullopt, 0); },
       {{1, {24}}, {12, {24}}, {40, {24}}, {41, {24}}}},
      {"a wake-up without subnet", "0", [&] { forward(wake, std::nullopt, 0); }, {}},
      {"a wake-up for a subnet: its forwarder only", "0",
       [&] {
         // Works on a copy, so the shared `wake` stays without a subnet for the case that needs it
         // so.
         ClientMessage w = wake;
         w.subnet = IPSubnet::Parse(MakeRef("192.168.1.0/24"));
         forward(w, std::nullopt, 0);
       },
       {{40, {20}}}},
      {"a wake-up for a subnet nobody forwards", "0",
       [&] {
         ClientMessage w = wake;
         w.subnet = IPSubnet::Parse(MakeRef("172.16.0.0/16"));
         forward(w, std::nullopt, 0);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings("0", c.expensive);  // broadcast pings play no part here
    c.act();
    EXPECT_EQ(TakeDelivered(), c.delivered);
  }
  // The path went in with 32 entries; 33 shows that forwarding added one to the message it was
  // handed.
  EXPECT_EQ(lastPath, 33u);
}

TEST_F(OutgoingNotificationQueueTest, QueriesReachTheirTargetsOnceAndAreRefusedWithoutBroadcastPings) {
  FastQuery query;
  query.queryId = 9;
  query.operatorId = 3;
  // 12 is listed twice but must get one command 23. 11 sits below child relay 10 and 77 was never
  // registered, so neither appears in the batches.
  query.targetIds = std::vector<std::uint32_t>{12, 12, 40, 11, 77};
  Settings("2");
  outgoing_->DispatchQuery(query);
  EXPECT_EQ(TakeDelivered(), (Delivered{{12, {23}}, {40, {23}}}));

  // An empty target list means everyone, not no one: the same four computers that hear of a site
  // under broadcast pings.
  query.targetIds = std::vector<std::uint32_t>{};
  outgoing_->DispatchQuery(query);
  EXPECT_EQ(TakeDelivered(), (Delivered{{1, {23}}, {12, {23}}, {40, {23}}, {41, {23}}}));

  Settings("0");
  try {
    outgoing_->DispatchQuery(query);
    ADD_FAILURE() << "no exception";
  } catch (const QueriesDisabledError& e) {
    EXPECT_STREQ(e.what(), "Queries cannot be issued because Broadcast Pings are disabled");
  }
  // The refused query must leave nothing behind: it fails before any client is queued for it, not
  // halfway through.
  EXPECT_TRUE(TakeDelivered().empty());

  // the local agent's registration goes out whatever the setting
  outgoing_->RequestLocalRegistration();
  outgoing_->SendPeerShareFileAnswer(12, {1, 2});
  outgoing_->SendPeerShareSiteAnswer(11, {1, 2});  // below a child relay: dropped
  EXPECT_EQ(TakeDelivered(), (Delivered{{1, {7}}, {12, {30}}}));
}

}  // namespace
