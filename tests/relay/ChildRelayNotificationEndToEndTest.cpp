// A relay P with two child relays below it, each a real relay on an address
// of its own (sharing one port number), as on machines of their own; P
// posts each child its news over HTTPS (no held connections) with two
// notifier threads, and each child has one client, whose datagrams arrive
// on loopback sockets of the test. One child goes away:
// - in its place a listener takes P's connections and never answers (a
//   machine that accepts but whose relay hangs): the other child still gets
//   each notification while P's one connection to the silent place is open,
//   and P never opens a second one;
// - it is killed and comes back only after P's deliveries to it have failed
//   for a while: once its agent registers at it again, its client gets the
//   news sent while it was away;
// - it sits behind a slow link, whose round trip alone is longer than the
//   few seconds P once waited for a child's answer: its client gets each
//   notification once, and P counts each delivery.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HTTPExchange.h"
#include "LateChildren.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "notifications/NotificationTestSupport.h"
#include "sites/archives/ZlibFilters.h"
#include "support/TestSupport.h"

namespace child_relay_notification_end_to_end_test {

namespace {

using namespace relaytest;

constexpr char kRegistrationPath[] = "/cgi-bin/zodudiveve/clientregister.exe";
constexpr std::uint64_t kUpperID = 7101;
constexpr std::uint64_t kAwayID = 7102;  // the child that goes away
constexpr std::uint64_t kLiveID = 7103;  // the child that stays
constexpr std::uint64_t kAwayClient = 4711;
constexpr std::uint64_t kLiveClient = 4712;

std::string ComputerIDSetting(std::uint64_t id) {
  return "[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nComputerId = " + std::to_string(id) + "\n";
}

// Registrations go to `parentBase`, which is also the relay's control
// server; debug lines on, for the log a failure shows and P's failed
// deliveries.
std::string ParentSettings(const std::string& parentBase) {
  return AnotherRelay::Setting("VLTRelay", "Log", "Verbose", "1") +
         AnotherRelay::Setting("Keystone Server", "ClientRegister", "ParentRelayURL", parentBase + kRegistrationPath) +
         "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " + parentBase +
         "/\n";
}

// Takes TCP connections on an address and port and never sends a byte, as a
// machine whose relay hangs: a TLS handshake with it waits for an answer.
// Not blocking: Accepted takes what has come.
class SilentListener {
 public:
  SilentListener(const std::string& address, int port) : fd_(ListenLoopback(address, port, 16)) {}
  ~SilentListener() {
    CloseConnections();
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool Listening() const { return fd_ >= 0; }

  // Takes the connections that are waiting; waits up to a minute for the
  // first when none has come yet.
  std::size_t Accepted() {
    pollfd p{fd_, POLLIN, 0};
    if (connections_.empty() && ::poll(&p, 1, 60'000) != 1) return 0;
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) break;
      connections_.push_back(c);
    }
    return connections_.size();
  }
  // Whether the other end has closed the connection (it gave up).
  bool ClosedByPeer(std::size_t index) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(connections_.at(index), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  // P's waiting deliveries fail at once.
  void CloseConnections() {
    for (const int c : connections_) ::close(c);
    connections_.clear();
  }

 private:
  int fd_ = -1;
  std::vector<int> connections_;
};

class ChildRelayNotifications : public RelayProcessTest {
 protected:
  ChildRelayNotifications()
      : pki_(VLT_TEST_PKI_DIR), top_("", pki_ + "/client.pem", pki_ + "/client.key", "", 0, kRootAddress) {
    clients_ = notifytest::BindClients({ClientAddress(0), ClientAddress(1)});
    upper_.address_ = RelayAddress(0);
    away_.address_ = RelayAddress(1);
    address_ = RelayAddress(2);
    upper_.InstallClientCertificates();
    upper_.WriteMasthead();
    away_.InstallClientCertificates();
    away_.WriteMasthead();
    InstallClientCertificates();
    WriteMasthead();
  }

  // P below the stand-in top, then the two children below P, each with its
  // own agent and one client registered. P posts both children at one port:
  // the away child listens there, or on its own port behind a link that the
  // test puts at its address and P's port.
  void StartTree(bool awayBehindLink = false) {
    if (!awayBehindLink) away_.port_ = port_;
    upper_.WriteConfig(ParentSettings(top_.URL()) + ComputerIDSetting(kUpperID) +
                       AnotherRelay::Setting("VLTRelay", "PersistentConnection", "Enabled", "0") +
                       AnotherRelay::Setting("Keystone Server", "ClientRegister", "PingRequestPort",
                                             std::to_string(port_)) +
                       AnotherRelay::Setting("Keystone Server", "ClientRegister", "RelayNotificationThreadCount", "2") +
                       // A handshake with the silent place lasts until the
                       // transfer's inactivity limit, far beyond the test.
                       AnotherRelay::Setting("HTTPRequestSender", "Connect", "TimeoutSeconds", "120"));
    upper_.Start();
    ASSERT_NO_FATAL_FAILURE(Register(upper_.Address(), kUpperID, nullptr));
    away_.WriteConfig(ChildSettings(kAwayID));
    away_.Start();
    WriteConfig(ChildSettings(kLiveID));
    Start();
    if (!awayBehindLink) {
      ASSERT_EQ(away_.port_, port_) << "a child relay moved off the port its parent posts to" << Log() << away_.Log();
    }
    ASSERT_NO_FATAL_FAILURE(Register(away_.Address(), kAwayID, nullptr));
    ASSERT_NO_FATAL_FAILURE(Register(Address(), kLiveID, nullptr));
    const std::string awayClient = ClientAddress(0), liveClient = ClientAddress(1);
    ASSERT_NO_FATAL_FAILURE(Register(away_.Address(), kAwayClient, awayClient.c_str()));
    ASSERT_NO_FATAL_FAILURE(Register(Address(), kLiveClient, liveClient.c_str()));
  }

  std::string ChildSettings(std::uint64_t id) const {
    return ParentSettings(upper_.BaseURL()) + ComputerIDSetting(id) +
           Setting("Keystone Server", "ClientRegister", "UDPMessagePort", std::to_string(clients_[0]->Port())) +
           Setting("Keystone Server", "ClientRegister", "BatchDelay", "0");
  }

  // A relay's own agent (from this machine) or a client registers at it; a
  // child relay passes the registration up to P.
  void Register(const Endpoint& relay, std::uint64_t id, const char* source) {
    const HTTPAnswer registered = Exchange(
        relay,
        GetRequest("/ClientRegister?RequestType=RegisterMe&SequenceNumber=1&ClientVersion=11.0.1&Body=" +
                   std::to_string(id)),
        false, "", "", source);
    ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success")
        << registered.head << upper_.Log() << away_.Log() << Log();
  }

  // The parent of the tree tells P to pass a command to a client.
  void Notify(std::uint32_t command, std::uint64_t client) {
    const std::string json =
        R"({"forwarded":[{"command":)" + std::to_string(command) + R"(,"dest":)" + std::to_string(client) + "}]}";
    const HTTPAnswer posted =
        PostNotify(upper_.Address(), ZlibCompressText(ByteRange(json)), "Content-Encoding: deflate\r\n", kRootAddress);
    ASSERT_EQ(posted.status, 200) << posted.head;
  }

  std::string pki_;
  PrivateEnvironment environment_{root_};
  standin::StandInParent top_;
  AnotherRelay upper_;
  AnotherRelay away_;
  std::vector<std::unique_ptr<notifytest::Receiver>> clients_;
};

TEST_F(ChildRelayNotifications, AChildThatHangsHoldsUpNoOtherChild) {
  ASSERT_EQ(clients_.size(), 2u) << "no common port for the loopback clients";
  ASSERT_NO_FATAL_FAILURE(StartTree());
  ASSERT_EQ(away_.Stop(), 0);
  SilentListener silent(away_.address_, away_.port_);
  ASSERT_TRUE(silent.Listening());

  // The first news for the silent child takes one of P's two notifier
  // threads; more news for it must not take the other.
  ASSERT_NO_FATAL_FAILURE(Notify(12, kAwayClient));
  ASSERT_EQ(silent.Accepted(), 1u) << upper_.Log();
  ASSERT_NO_FATAL_FAILURE(Notify(4, kAwayClient));
  for (const std::uint32_t command : {12u, 4u}) {
    ASSERT_NO_FATAL_FAILURE(Notify(command, kLiveClient));
    const notifytest::Bytes datagram = clients_[1]->Next(60'000);
    EXPECT_EQ(notifytest::DatagramCommand(datagram), command) << upper_.Log() << Log();
    EXPECT_FALSE(silent.ClosedByPeer(0)) << "the live child's news waited for P to give up on the silent one";
  }
  EXPECT_EQ(silent.Accepted(), 1u) << "two deliveries at once to the silent child";

  silent.CloseConnections();
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(upper_.Stop(), 0);
}

TEST_F(ChildRelayNotifications, AChildThatComesBackLateGetsTheNewsSentWhileItWasAway) {
  ASSERT_EQ(clients_.size(), 2u) << "no common port for the loopback clients";
  ASSERT_NO_FATAL_FAILURE(StartTree());
  away_.Kill();

  // Five failed deliveries in a row, the number at which P once gave up.
  ASSERT_NO_FATAL_FAILURE(Notify(12, kAwayClient));
  const std::string failed = "Notification to https://" + away_.address_ + ":" + std::to_string(away_.port_) +
                             "/notify not delivered";
  ASSERT_TRUE(EventuallyTrue([&] {
    const std::string log = upper_.Log();
    std::size_t count = 0;
    for (std::size_t at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1)) ++count;
    return count >= 5;
  })) << upper_.Log();

  // Killed, the child may have lost its newest registrations: its client
  // registers again first, then its agent, which tells P it is back.
  away_.Start();
  const std::string awayClient = ClientAddress(0);
  ASSERT_NO_FATAL_FAILURE(Register(away_.Address(), kAwayClient, awayClient.c_str()));
  ASSERT_NO_FATAL_FAILURE(Register(away_.Address(), kAwayID, nullptr));
  const notifytest::Bytes datagram = clients_[0]->Next(60'000);
  EXPECT_EQ(notifytest::DatagramCommand(datagram), 12u) << upper_.Log() << away_.Log();
  EXPECT_EQ(upper_.Log().find("dropped after"), std::string::npos) << upper_.Log();

  EXPECT_EQ(away_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(upper_.Stop(), 0);
}

// The away child answers across a link with a round trip of six seconds:
// P's TLS handshake with it, and then its answer, each take that long. Its
// client gets the notification once; P counts the delivery (no failure, no
// retry), so the next notification goes at once and alone.
TEST_F(ChildRelayNotifications, AChildBehindASlowLinkGetsEachNotificationOnce) {
  ASSERT_EQ(clients_.size(), 2u) << "no common port for the loopback clients";
  ASSERT_NO_FATAL_FAILURE(StartTree(true));
  SlowLink link(away_.address_, port_, away_.port_, upper_.address_, std::chrono::seconds(3));
  ASSERT_TRUE(link.Listening());

  // What the away client hears, until a datagram of `last`: the sequence
  // numbers of each command (a datagram's repetitions share one).
  std::map<std::uint32_t, std::set<std::uint32_t>> heard;
  const auto hearUntil = [&](std::uint32_t last) {
    for (;;) {
      const notifytest::Bytes datagram = clients_[0]->Next(90'000);
      if (datagram.empty()) return false;
      const std::uint32_t sequence = std::uint32_t{datagram[5]} << 24 | std::uint32_t{datagram[6]} << 16 |
                                     std::uint32_t{datagram[7]} << 8 | datagram[8];
      heard[notifytest::DatagramCommand(datagram)].insert(sequence);
      if (notifytest::DatagramCommand(datagram) == last) return true;
    }
  };
  ASSERT_NO_FATAL_FAILURE(Notify(12, kAwayClient));
  ASSERT_TRUE(hearUntil(12)) << upper_.Log() << away_.Log();
  ASSERT_NO_FATAL_FAILURE(Notify(4, kAwayClient));
  ASSERT_TRUE(hearUntil(4)) << upper_.Log() << away_.Log();
  EXPECT_EQ(heard[12].size(), 1u) << "the first notification reached the client more than once";
  EXPECT_EQ(heard[4].size(), 1u);
  const std::string log = upper_.Log();
  EXPECT_EQ(log.find("not delivered"), std::string::npos) << log;

  EXPECT_EQ(away_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(upper_.Stop(), 0);
}

}  // namespace

}  // namespace child_relay_notification_end_to_end_test
