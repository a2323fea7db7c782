// Notifications on the real VLTRelay: two clients registered from 127.0.0.2
// and 127.0.0.3 through the stand-in parent, which then posts to "notify"
// (deflated) and asks ClientRegister to notify a client; the clients'
// datagrams arrive on loopback sockets of the test, and a command poll
// carries what a client was sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "notifications/NotificationTestSupport.h"
#include "settings/ConfigurationFiles.h"
#include "sites/archives/ZlibFilters.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;
using notifytest::Bytes;
using notifytest::DatagramCommand;

class RelayNotifications : public RelayProcessTest {
 protected:
  RelayNotifications() {
    clients_ = notifytest::BindClients({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    WriteMasthead();
    // The stand-in parent on 127.0.0.1 is this relay's parent.
    const std::string parentBase = parent_.URL("/");
    WriteConfig(Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")) +
                "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " +
                parentBase + "\n" +
                Setting("Keystone Server", "ClientRegister", "UDPMessagePort",
                        clients_.empty() ? "0" : std::to_string(clients_[0]->Port())) +
                Setting("Keystone Server", "ClientRegister", "BatchDelay", "0"));
  }

  HTTPAnswer Get(const std::string& target, const char* source) {
    return Exchange(port_, GetRequest(target, ""), false, "", "", source);
  }
  HTTPAnswer PostNotify(const std::string& body, const std::string& headers, const char* source) {
    return relaytest::PostNotify(port_, body, headers, source);
  }

  PrivateEnvironment environment_{root_};
  standin::StandInParent parent_;
  std::vector<std::unique_ptr<notifytest::Receiver>> clients_;
};

TEST_F(RelayNotifications, TheParentsNewsReachesEachRegisteredClientByDatagramAndPoll) {
  ASSERT_EQ(clients_.size(), 3u) << "no common port for the loopback clients";
  Start();
  for (const auto& [id, source] : {std::pair{"4711", "127.0.0.2"}, std::pair{"4712", "127.0.0.3"}}) {
    const HTTPAnswer registered =
        Get(std::string("/ClientRegister?RequestType=RegisterMe&Body=") + id + "&SequenceNumber=1&ClientVersion=11.0.1",
            source);
    ASSERT_EQ(registered.status, 200) << registered.head;
    ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.body;
  }

  const std::string json =
      R"({"queries":[{"queryId":77,"operatorId":3,"queryBody":"how are you"}],)"
      R"("forwarded":[{"command":12,"arg1":5,"arg2":9,"dest":4711},{"command":7}]})";
  const std::string packed = ZlibCompressText(
      ByteRange(reinterpret_cast<const std::uint8_t*>(json.data()), reinterpret_cast<const std::uint8_t*>(json.data()) + json.size()));
  EXPECT_EQ(PostNotify(packed, "Content-Encoding: deflate\r\n", "127.0.0.2").status, 403)
      << "a client may not speak for the parent";
  const HTTPAnswer posted = PostNotify(packed, "Content-Encoding: deflate\r\n", "127.0.0.1");
  ASSERT_EQ(posted.status, 200) << posted.head << Log();
  EXPECT_EQ(posted.body, "");

  // 4711: the query, the resend request and the register broadcast; 4712:
  // the query and the broadcast. The query is announced while the commands
  // are still being passed on, so it may leave in a batch of its own, ahead
  // of the resend request; within one batch merged commands go first.
  std::vector<std::uint32_t> at4711, at4712;
  while (at4711.size() < 3) {
    const Bytes d = clients_[0]->Next();
    ASSERT_FALSE(d.empty()) << "missing datagrams at 4711: " << Log();
    at4711.push_back(DatagramCommand(d));
  }
  while (at4712.size() < 2) {
    const Bytes d = clients_[1]->Next();
    ASSERT_FALSE(d.empty()) << "missing datagrams at 4712: " << Log();
    at4712.push_back(DatagramCommand(d));
  }
  EXPECT_TRUE(at4711 == (std::vector<std::uint32_t>{12, 23, 7}) || at4711 == (std::vector<std::uint32_t>{23, 12, 7}))
      << at4711[0] << " " << at4711[1] << " " << at4711[2];
  EXPECT_EQ(at4712, (std::vector<std::uint32_t>{23, 7}));

  // The query is served from the relay's store.
  const HTTPAnswer query = Get("/retrieve-query-content?query-id=77", "127.0.0.3");
  EXPECT_EQ(query.status, 200);
  EXPECT_EQ(query.body, "how are you");

  // The parent's refresh for one computer through ClientRegister.
  const HTTPAnswer notify = Get("/ClientRegister?RequestType=NotifyClient&Body=ForceRefresh&ComputerID=4712", "127.0.0.1");
  EXPECT_EQ(notify.body, "Success\r\n1\r\n");
  const Bytes refresh = clients_[1]->Next();
  EXPECT_EQ(DatagramCommand(refresh), 4u);
  EXPECT_EQ(Get("/ClientRegister?RequestType=NotifyClient&Body=ForceRefresh&ComputerID=4712", "127.0.0.3").status, 403);

  // Nothing else went out, and nothing to the unregistered address.
  EXPECT_TRUE(notifytest::DrainToMark(*clients_[0]).empty());
  EXPECT_TRUE(notifytest::DrainToMark(*clients_[1]).empty());
  EXPECT_TRUE(notifytest::DrainToMark(*clients_[2]).empty());

  // The command poll tells 4711 what it was sent, once.
  const HTTPAnswer poll = Get("/ClientRegister?RequestType=FetchCommands&ComputerID=4711", "127.0.0.2");
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.body.rfind("x-vlt-command-register: ", 0), 0u) << poll.body;
  EXPECT_NE(poll.body.find(" 5 9\r\nx-vlt-command-hasiteversion: "), std::string::npos) << poll.body;
  EXPECT_NE(poll.body.find("mailboxsite4711 1 "), std::string::npos) << poll.body;
  const HTTPAnswer again = Get("/ClientRegister?RequestType=FetchCommands&ComputerID=4711", "127.0.0.2");
  EXPECT_EQ(again.body.find("x-vlt-command-register"), std::string::npos);
  EXPECT_EQ(again.body.find("x-vlt-command-resendreport"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
