// Two real relays, each with its own VLT_ROOT and its own loopback address
// and port, as on machines of their own: the upper relay P sits below a
// stand-in top, the lower relay C below P. Each relay's own agent registers
// at it from 127.0.0.1 (C's so reaches P as a relay below it), a client
// registers at C from an address of its own (its datagrams arrive on a
// loopback socket of the test), and the parent of the tree posts a
// notification to P. It reaches the client once through the persistent
// connection C holds to P, once through P's deflated POST to C's "/notify"
// when P holds no connections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "notifications/NotificationTestSupport.h"
#include "sites/archives/ZlibFilters.h"
#include "support/TestSupport.h"

namespace persistent_relay_end_to_end_test {

namespace {

using namespace relaytest;

constexpr char kRegistrationPath[] = "/cgi-bin/zodudiveve/clientregister.exe";
constexpr std::uint64_t kUpperID = 7001;
constexpr std::uint64_t kLowerID = 7002;

std::string ComputerIDSetting(std::uint64_t id) {
  return "[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nComputerId = " + std::to_string(id) + "\n";
}

// Registrations go to `registrationBase`, the relay's parent (and control
// server) is `parentBase`; debug lines on, for the log a failure shows.
std::string TreeSettings(const std::string& registrationBase, const std::string& parentBase) {
  return AnotherRelay::Setting("VLTRelay", "Log", "Verbose", "1") +
         AnotherRelay::Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                               registrationBase + kRegistrationPath) +
         "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " + parentBase +
         "/\n";
}

class PersistentRelayPair : public RelayProcessTest {
 protected:
  PersistentRelayPair()
      : pki_(VLT_TEST_PKI_DIR), top_("", pki_ + "/client.pem", pki_ + "/client.key", "", 0, kRootAddress) {
    clients_ = notifytest::BindClients({ClientAddress(0)});
    upper_.address_ = RelayAddress(0);
    address_ = RelayAddress(1);
    InstallClientCertificates();
    WriteMasthead();
    upper_.InstallClientCertificates();
    upper_.WriteMasthead();
  }

  // P with persistent connections on or off; its POSTs to child relays go to
  // `childPort`.
  void StartUpper(bool persistent, int childPort) {
    upper_.WriteConfig(TreeSettings(top_.URL(), top_.URL()) + ComputerIDSetting(kUpperID) +
                       AnotherRelay::Setting("VLTRelay", "PersistentConnection", "Enabled", persistent ? "1" : "0") +
                       AnotherRelay::Setting("VLTRelay", "PersistentConnection", "KeepAliveSeconds", "1") +
                       AnotherRelay::Setting("Keystone Server", "ClientRegister", "PingRequestPort",
                                             std::to_string(childPort)));
    upper_.Start();
    ASSERT_NO_FATAL_FAILURE(RegisterAgent(upper_.Address(), kUpperID));
  }

  // A relay's own agent registers at it from this machine.
  void RegisterAgent(const Endpoint& relay, std::uint64_t id) {
    const HTTPAnswer registered = Exchange(
        relay,
        GetRequest("/ClientRegister?RequestType=RegisterMe&SequenceNumber=1&ClientVersion=11.0.1&Body=" +
                   std::to_string(id)),
        false);
    ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success")
        << registered.head << upper_.Log() << Log();
  }

  // C below P: its agent's registration reaches P (C's control server) from
  // C's address, and the client's goes through P to the top, so P knows
  // the client 4711 is below C.
  void StartLower(bool openParent) {
    WriteConfig(TreeSettings(upper_.BaseURL(), upper_.BaseURL()) + ComputerIDSetting(kLowerID) +
                Setting("VLTRelay", "PersistentConnection", "OpenParent", openParent ? "1" : "0") +
                Setting("VLTRelay", "PersistentConnection", "RetryIntervalSeconds", "1") +
                Setting("VLTRelay", "PersistentConnection", "RetryLimit", "60") +
                Setting("Keystone Server", "ClientRegister", "UDPMessagePort", std::to_string(clients_[0]->Port())) +
                Setting("Keystone Server", "ClientRegister", "BatchDelay", "0"));
    Start();
    ASSERT_NO_FATAL_FAILURE(RegisterAgent(Address(), kLowerID));
    const HTTPAnswer client = Exchange(
        Address(), GetRequest("/ClientRegister?RequestType=RegisterMe&Body=4711&SequenceNumber=1&ClientVersion=11.0.1"),
        false, "", "", ClientAddress(0).c_str());
    ASSERT_EQ(client.Header("x-veltro-clientregister-status"), "Success") << client.head << Log() << upper_.Log();
  }

  // The parent of the tree tells P to have 4711 resend its report.
  void NotifyUpper() {
    const std::string json = R"({"forwarded":[{"command":12,"arg1":5,"arg2":9,"dest":4711}]})";
    const std::string packed = ZlibCompressText(ByteRange(json));
    const HTTPAnswer posted = PostNotify(upper_.Address(), packed, "Content-Encoding: deflate\r\n", kRootAddress);
    ASSERT_EQ(posted.status, 200) << posted.head;
  }

  std::string UpperMetrics() { return Exchange(upper_.Address(), GetRequest("/metrics"), false).body; }

  std::string pki_;
  PrivateEnvironment environment_{root_};
  standin::StandInParent top_;
  AnotherRelay upper_;
  std::vector<std::unique_ptr<notifytest::Receiver>> clients_;
};

TEST_F(PersistentRelayPair, ANotificationReachesTheClientThroughTheHeldConnection) {
  ASSERT_EQ(clients_.size(), 1u) << "no port for the loopback client";
  // Port 1 refuses connections: only the held connection can deliver.
  StartUpper(true, 1);
  StartLower(true);
  ASSERT_TRUE(EventuallyTrue([&] {
    return UpperMetrics().find("veltro_relay_active_persistent_connections 1") != std::string::npos;
  })) << UpperMetrics() << upper_.Log() << Log();

  NotifyUpper();
  const notifytest::Bytes datagram = clients_[0]->Next();
  EXPECT_EQ(notifytest::DatagramCommand(datagram), 12u) << upper_.Log() << Log();
  EXPECT_TRUE(EventuallyLogged("Notification received on persistent connection"));

  // P restarts: C notices the cut and connects again, to the port its
  // settings name.
  const int upperPort = upper_.port_;
  ASSERT_EQ(upper_.Stop(), 0);
  upper_.Start();
  ASSERT_EQ(upper_.port_, upperPort) << "the upper relay moved off the port the lower relay connects to"
                                     << upper_.Log();
  ASSERT_TRUE(EventuallyTrue([&] {
    return UpperMetrics().find("veltro_relay_active_persistent_connections 1") != std::string::npos;
  })) << upper_.Log() << Log();
  NotifyUpper();
  EXPECT_EQ(notifytest::DatagramCommand(clients_[0]->Next()), 12u) << upper_.Log() << Log();

  // Another computer cannot take the lower relay's channel over: neither
  // from an address it was not registered from, nor in plain HTTP.
  const std::string takeOver = GetRequest("/", "x-vlt-persistent-header: 1\r\nx-vlt-persistentrelay-header: 1\r\n"
                                               "x-veltro-zorezazo-computerid: " + std::to_string(kLowerID) + "\r\n");
  const std::string stranger = ClientAddress(1);
  EXPECT_EQ(
      Exchange(upper_.Address(), takeOver, true, pki_ + "/client.pem", pki_ + "/client.key", stranger.c_str()).status,
      403);
  EXPECT_EQ(Exchange(upper_.Address(), takeOver, false, "", "", stranger.c_str()).status, 403);
  EXPECT_NE(UpperMetrics().find("veltro_relay_active_persistent_connections 1"), std::string::npos);

  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(upper_.Stop(), 0);
}

TEST_F(PersistentRelayPair, WithoutHeldConnectionsTheNotificationIsPostedToTheChild) {
  ASSERT_EQ(clients_.size(), 1u) << "no port for the loopback client";
  // P is told C's port before C starts there.
  const int childPort = port_;
  StartUpper(false, childPort);
  StartLower(false);
  ASSERT_EQ(port_, childPort) << "the lower relay moved off the port the upper relay posts to" << Log();

  NotifyUpper();
  const notifytest::Bytes datagram = clients_[0]->Next();
  EXPECT_EQ(notifytest::DatagramCommand(datagram), 12u) << upper_.Log() << Log();
  EXPECT_NE(UpperMetrics().find("veltro_relay_active_persistent_connections 0"), std::string::npos);

  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(upper_.Stop(), 0);
}

}  // namespace

}  // namespace persistent_relay_end_to_end_test
