// News from the parent: the incoming queue (merging, the forwarded set, the
// refresh audit), the "notify" plug-in behind the server core on loopback
// (statuses, the parent check, size limits before and after inflating), and
// the processing task that applies what was taken.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "formats/json/JSONParser.h"
#include "forwarding/queries/FastQueryStore.h"
#include "http/server/ServerTestSupport.h"
#include "notifications/IncomingNotificationPlugIn.h"
#include "notifications/IncomingNotificationProcessing.h"
#include "notifications/IncomingNotificationQueue.h"
#include "notifications/OutgoingNotificationQueue.h"
#include "notifications/NotificationTestSupport.h"
#include "registration/RegistrationTestSupport.h"
#include "relay/RelayTestSupport.h"
#include "sites/archives/ZlibFilters.h"

namespace {

ForwardedClientMessage Forwarded(std::uint32_t command, std::optional<std::uint64_t> dest = std::nullopt,
                                 std::optional<std::uint32_t> arg1 = std::nullopt,
                                 std::optional<std::uint32_t> arg2 = std::nullopt) {
  ForwardedClientMessage f;
  f.dest = dest;
  f.message.command = command;
  f.message.arg1 = arg1;
  f.message.arg2 = arg2;
  return f;
}

RelayNotification FromJSON(const std::string& text) {
  RelayNotification n;
  ReadNotificationJSON(ParseJSON(MakeRef(text)), n);
  return n;
}

class AuditLines : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8>, bool) override {}
  void DispatchAudit(UStringRef<UTF8> category, const LogAuditFields& fields, UStringRef<UTF8> message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines.push_back(std::string(AsStringView(category)) + "|" + std::to_string(fields.version) + "|" +
                    std::to_string(fields.priority) + "|" + std::string(AsStringView(fields.user.Ref())) + "|" +
                    (fields.address ? "address" : "") + "|" + std::string(AsStringView(message)));
  }
  std::mutex mutex_;
  std::vector<std::string> lines;
};

TEST(IncomingNotificationQueueTest, MergesUntilTakenAndStoresEachForwardedMessageOnce) {
  IncomingNotificationQueue queue;
  EXPECT_EQ(queue.TakePending(), nullptr);
  EXPECT_FALSE(queue.GetEvent().Wait(0));

  queue.AddNotification(FromJSON(R"({"localSites":[{"url":"http://a.example/s","version":"1"}],"indexedDownloads":[1]})"));
  queue.AddNotification(FromJSON(R"({"localSites":[{"url":"http://a.example/s","version":"2"}],"indexedDownloads":[2]})"));
  EXPECT_TRUE(queue.GetEvent().Wait(0));
  const RelayNotification copy = queue.CopyPending();
  EXPECT_EQ(copy.indexedDownloads, (std::set<std::uint32_t>{1, 2}));
  std::unique_ptr<RelayNotification> taken = queue.TakePending();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->localSites.size(), 1u);
  EXPECT_EQ(taken->localSites.begin()->second, ManyVersion{2});
  EXPECT_FALSE(queue.GetEvent().Wait(0));
  EXPECT_EQ(queue.TakePending(), nullptr);

  queue.AddForwardedMessage(Forwarded(7, 12));
  queue.TakePending();
  queue.AddForwardedMessage(Forwarded(7, 12));
  queue.GetEvent().Reset();
  queue.AddForwardedMessage(Forwarded(7, 12));
  EXPECT_FALSE(queue.GetEvent().Wait(0)) << "an equal message already pending signals nothing";
  queue.AddForwardedMessage(Forwarded(7, 13));
  EXPECT_TRUE(queue.GetEvent().Wait(0));
  EXPECT_EQ(queue.TakePending()->forwarded.size(), 2u);
}

TEST(IncomingNotificationQueueTest, RefreshRequestsLeaveAnAuditLine) {
  const auto audit = std::make_shared<AuditLines>();
  const std::shared_ptr<LogSink> previous = InstallLogSink(audit);
  IncomingNotificationQueue queue;
  queue.AddForwardedMessage(Forwarded(4));
  queue.AddForwardedMessage(Forwarded(14, 12));
  queue.AddForwardedMessage(Forwarded(7));
  InstallLogSink(previous);
  EXPECT_EQ(audit->lines, (std::vector<std::string>{"audit|0|2|||Unknown user sent a refresh to all computers",
                                                     "audit|0|2|||Unknown user sent a refresh to 1 computer"}));
}

// ---- the plug-in -------------------------------------------------------------------

class IncomingNotificationPlugInTest : public servertest::ServerFixture {
 protected:
  IncomingNotificationPlugInTest() {
    std::signal(SIGPIPE, SIG_IGN);
    Limit("65536");
    // 127.0.0.1 stands for the parent; 127.0.0.2 for anyone else.
    plugIns_.Register(std::make_unique<IncomingNotificationPlugIn>(
        queue_, [](const IPAddress& peer) { return peer == IPAddress(MakeRef("127.0.0.1")); }));
    peerJudge_ = &servertest::TreeJudge();
    Start<servertest::TunnelMarkingServer>();
  }
  // The server goes before the queue its plug-in holds.
  ~IncomingNotificationPlugInTest() override { Stop(); }
  void Limit(const std::string& bytes) {
    root_.WriteRelayConfig({{relaytest::RelaySettingSection("VLTRelay", "Notify", "BodySizeLimit"), {{"value", bytes}}}});
  }
  regtest::Answer Post(const std::string& body, const std::string& headers = "", const char* source = "127.0.0.1",
                       const std::string& method = "POST") {
    return regtest::Exchange(port_,
                             method + " /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
                             source);
  }

  relaytest::PrivateRoot root_;
  IncomingNotificationQueue queue_;
};

std::string Deflated(const std::string& text) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  return ZlibCompressText(ByteRange(begin, begin + text.size()));
}

TEST_F(IncomingNotificationPlugInTest, AnswersAndWhatIsQueued) {
  const std::string downloads = R"({"indexedDownloads":[5]})";
  const std::string deep = R"({"unknown":)" + std::string(600, '[') + std::string(600, ']') + "}";
  const std::string bomb = R"({"indexedDownloads":[6],"padding":")" + std::string(200000, ' ') + "\"}";
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string headers;
    const char* source;
    int status;  // 0: the connection ends without an answer
    bool queued;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "", "", "127.0.0.1", 405, false},
      {"PUT", "PUT", downloads, "", "127.0.0.1", 405, false},
      {"another peer", "POST", downloads, "", "127.0.0.2", 403, false},
      {"a DMZ tunnel's stream, at the parent's address", "POST", downloads, "x-test-dmz-stream: 1\r\n",
       "127.0.0.1", 403, false},
      {"an empty object", "POST", "{}", "", "127.0.0.1", 200, true},
      {"null holds no value", "POST", "null", "", "127.0.0.1", 400, false},
      {"deflated, the header in capitals", "POST", Deflated(downloads), "Content-Encoding: DEFLATE\r\n", "127.0.0.1",
       200, true},
      {"deflated without the header", "POST", Deflated(downloads), "", "127.0.0.1", 0, false},
      {"gzip is not recognised", "POST", downloads, "Content-Encoding: gzip\r\n", "127.0.0.1", 200, true},
      {"an array", "POST", "[]", "", "127.0.0.1", 0, false},
      {"a member of the wrong type", "POST", R"({"indexedDownloads":{}})", "", "127.0.0.1", 0, false},
      {"corrupt deflate data", "POST", "xyz", "Content-Encoding: deflate\r\n", "127.0.0.1", 0, false},
      {"nesting past the parser's bound", "POST", deep, "", "127.0.0.1", 0, false},
      {"a body past the limit", "POST", std::string(70000, ' ') + "{}", "", "127.0.0.1", 413, false},
      {"a small body inflating past the limit", "POST", Deflated(bomb), "Content-Encoding: deflate\r\n",
       "127.0.0.1", 413, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_.TakePending();
    const regtest::Answer a = Post(c.body, c.headers, c.source, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(queue_.GetEvent().Wait(0), c.queued);
    EXPECT_EQ(queue_.TakePending() != nullptr, c.queued);
  }
  ASSERT_EQ(Deflated(bomb).size() < 65536u, true) << "the bomb itself is under the limit";
  // With no room left in the JSON readers' shared budget the parent is told
  // to try again, as after any failed delivery; nothing is queued.
  {
    // Taken by the tree, which may take the whole budget.
    JSONBudgetShare others(SharedJSONBudget(), PeerStanding::Judged(IPAddress(), PeerRank::Own));
    others.Take(SharedJSONBudget().Capacity() - SharedJSONBudget().InUse());
    EXPECT_EQ(Post(downloads).status, 503);
  }
  EXPECT_EQ(queue_.TakePending(), nullptr);
  EXPECT_EQ(Post(downloads).status, 200);
}

// A few kilobytes that inflate to millions of empty arrays: well within the
// byte limit, past the parser's bound on values.
TEST_F(IncomingNotificationPlugInTest, ADocumentOfTooManyValuesIsRefusedAsTooLarge) {
  Limit(std::to_string(32u << 20));
  const auto arrays = [](std::uint64_t count) {
    std::string text = R"({"indexedDownloads":[5],"x":[)";
    for (std::uint64_t i = 0; i < count; ++i) text += i ? ",[]" : "[]";
    return Deflated(text + "]}");
  };
  // The object, its two arrays, the 5 and the empty arrays.
  const std::uint64_t fits = kMaxJSONValues - 4;
  const struct {
    std::uint64_t arrays;
    int status;
  } cases[] = {{fits, 200}, {fits + 1, 413}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrays);
    queue_.TakePending();
    const std::string body = arrays(c.arrays);
    ASSERT_LT(body.size(), 65536u);
    EXPECT_EQ(Post(body, "Content-Encoding: deflate\r\n").status, c.status);
    EXPECT_EQ(queue_.TakePending() != nullptr, c.status == 200);
  }
}

TEST_F(IncomingNotificationPlugInTest, ADeclaredLengthPastTheLimitIsRefusedBeforeTheBodyArrives) {
  Limit("1000");
  // Only the head is sent: an answer can come only from the declared length.
  const regtest::Answer a = regtest::Exchange(
      port_, "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000000\r\n\r\n{", "127.0.0.1");
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(queue_.TakePending(), nullptr);
}

// ---- applying what was taken --------------------------------------------------------

class IncomingNotificationProcessingTest : public ::testing::Test {
 protected:
  IncomingNotificationProcessingTest() {
    list_ = notifytest::OpenRegistrationList(root_.Path(), 1);
    for (const std::uint64_t id : {12u, 13u})
      notifytest::RegisterComputer(*list_, id, 1, "192.0.2.1", "&AdapterInfo=00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_1");
    outgoing_ = std::make_unique<OutgoingNotificationQueue>(*list_, settings_, nullptr);
    effects_ = std::make_unique<IncomingNotificationEffects>(IncomingNotificationEffects{
        nullptr, [this](std::uint32_t id) { pings_.push_back("action " + std::to_string(id)); },
        [this](std::uint32_t crc) { pings_.push_back("crc " + std::to_string(crc)); }, queries_, *outgoing_,
        [this](const std::map<std::uint64_t, ManyVersion>& versions) {
          std::string text = "mailboxes";
          for (const auto& [id, version] : versions) text += " " + std::to_string(id) + "@" + std::to_string(version.Components()[0]);
          pings_.push_back(text);
        }});
  }

  void Pings(const std::string& value) {
    root_.WriteRelayConfig({{relaytest::RelaySettingSection("VLTGather", "Download", "BroadcastPings"), {{"value", value}}}});
  }

  notifytest::Delivered Delivered() { return notifytest::TakeDelivered(outgoing_->GetClientQueue()); }

  relaytest::PrivateRoot root_;
  ClientRegisterSettings settings_;
  std::unique_ptr<RelayRegistrationList> list_;
  std::unique_ptr<OutgoingNotificationQueue> outgoing_;
  FastQueryStore queries_;
  std::vector<std::string> pings_;
  std::unique_ptr<IncomingNotificationEffects> effects_;
  IncomingNotificationQueue incoming_;
  Event stop_;
};

FastQuery Query(std::uint32_t id) {
  FastQuery q;
  q.queryId = id;
  q.operatorId = 2;
  q.queryBody = CopiedUString<UTF8>(MakeRef("q" + std::to_string(id)));
  return q;
}

TEST_F(IncomingNotificationProcessingTest, DownloadsAndLocalCommandsActHereWhileClientCommandsGoOn) {
  RelayNotification n = FromJSON(R"({"indexedDownloads":[5,6]})");
  const std::uint8_t digest[20] = {1, 2, 3};
  OpenSSLHashValue hash;
  hash.Assign(ByteRange(digest, digest + sizeof digest), MakeRef("sha1"));
  n.dynamicDownloads.insert(hash);
  for (const ForwardedClientMessage& f :
       {Forwarded(8, std::nullopt, 40), Forwarded(21, std::nullopt, 41), Forwarded(9, std::nullopt, 3),
        Forwarded(28), Forwarded(40), Forwarded(7, 12), Forwarded(24, 13)})
    n.forwarded.insert(f);
  incoming_.AddNotification(n);
  ProcessIncomingNotifications(incoming_, *effects_, stop_);

  EXPECT_EQ(pings_, (std::vector<std::string>{"action 5", "action 6",
                                              "crc " + std::to_string(TextChecksum(digest, digest + 20)),
                                              "action 40", "crc 41"}));
  // 7 to 12 and 24 to 13; kinds 8, 9, 21 and 28 go no further; 40 to everyone
  EXPECT_EQ(Delivered(), (notifytest::Delivered{{12, {7, 40}}, {13, {24, 40}}}));
  EXPECT_FALSE(incoming_.GetEvent().Wait(0));
}

TEST_F(IncomingNotificationProcessingTest, TwoPushesForOneComputerInOneNotificationBothArrive) {
  using Push = std::pair<std::string, std::string>;  // type, text
  struct Case {
    const char* name;
    Push first, second;
  };
  const Case cases[] = {
      {"differing in type only", {"abc", "12345"}, {"xyz", "12345"}},
      {"differing in text only", {"abc", "12345"}, {"abc", "67890"}},
  };
  const auto json = [](const Push& p) {
    return R"({"command": 24, "arg1": 3, "arg2": 5, "dest": 13, "path": [5], "pushNotifyType": ")" + p.first +
           R"(", "pushNotifyPayload": ")" + p.second + R"("})";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    incoming_.AddNotification(FromJSON(R"({"forwarded": [)" + json(c.first) + ", " + json(c.second) + "]}"));
    ProcessIncomingNotifications(incoming_, *effects_, stop_);

    // by datagram: both are in the computer's batch
    EXPECT_EQ(Delivered(), (notifytest::Delivered{{13, {24, 24}}}));
    // by poll: both are in the computer's history
    std::set<Push> polled;
    for (const auto& [type, text] : outgoing_->GetClientQueue().TakeHistory(13).PushNotifications)
      polled.emplace(AsStringView(type.Ref()), AsStringView(text.Ref()));
    EXPECT_EQ(polled, (std::set<Push>{c.first, c.second}));
  }
}

TEST_F(IncomingNotificationProcessingTest, MailboxVersionsGoToTheMailboxStateInOneCallBeforeTheCommands) {
  RelayNotification n;
  n.mailboxes[13] = ManyVersion{4};
  n.mailboxes[12] = ManyVersion{3};
  n.forwarded.insert(Forwarded(8, std::nullopt, 40));
  n.indexedDownloads.insert(5);
  incoming_.AddNotification(n);
  ProcessIncomingNotifications(incoming_, *effects_, stop_);
  // A notification without mailboxes makes no call.
  incoming_.AddNotification(FromJSON(R"({"indexedDownloads":[6]})"));
  ProcessIncomingNotifications(incoming_, *effects_, stop_);
  // After the downloads, before the forwarded commands' local effects.
  EXPECT_EQ(pings_, (std::vector<std::string>{"action 5", "mailboxes 12@3 13@4", "action 40", "action 6"}));
}

TEST_F(IncomingNotificationProcessingTest, QueriesAreKeptAndAnnouncedOnceAndOnlyWithBroadcastPings) {
  RelayNotification first;
  first.queries[7] = Query(7);
  incoming_.AddNotification(first);
  ProcessIncomingNotifications(incoming_, *effects_, stop_);
  EXPECT_EQ(AsStringView(queries_.GetBody(7).Ref()), "q7");
  EXPECT_EQ(Delivered().size(), 2u) << "announced to both clients";

  // the same query again is not announced again
  incoming_.AddNotification(first);
  ProcessIncomingNotifications(incoming_, *effects_, stop_);
  EXPECT_TRUE(Delivered().empty());

  // without broadcast pings the query is left out, and the commands after it still go on
  Pings("0");
  RelayNotification second;
  second.queries[8] = Query(8);
  second.forwarded.insert(Forwarded(7, 12));
  incoming_.AddNotification(second);
  ProcessIncomingNotifications(incoming_, *effects_, stop_);
  EXPECT_TRUE(queries_.GetBody(8).IsEmpty());
  EXPECT_EQ(Delivered(), (notifytest::Delivered{{12, {7}}}));
}

TEST_F(IncomingNotificationProcessingTest, AStopLeavesThePendingNotification) {
  incoming_.AddNotification(FromJSON(R"({"indexedDownloads":[5]})"));
  stop_.Signal();
  ProcessIncomingNotifications(incoming_, *effects_, stop_);
  EXPECT_TRUE(pings_.empty());
  EXPECT_NE(incoming_.TakePending(), nullptr);
}

}  // namespace
