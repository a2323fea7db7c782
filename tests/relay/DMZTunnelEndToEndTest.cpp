// Two real relays joined by a DMZ tunnel, each on a loopback address of its
// own (as on machines of their own) at the same port. The relay in the DMZ
// cannot reach its parent; the inner relay opens the tunnel out to it, and
// the DMZ relay's requests to its parent travel through the tunnel to the
// inner relay's HTTP port (the tunnel's streams reach it on 127.0.0.1,
// where it listens too, as a relay listening on every address does), which
// forwards them to a stand-in at the top. The tunnel ends when a side stops
// or goes silent, and the inner relay opens it again. The DMZ relay's
// statuses climb the same way.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "ConnectionFlood.h"
#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayStatusAtParent.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "platform/net/OpenFileLimit.h"
#include "support/TestSupport.h"

namespace dmz_tunnel_end_to_end_test {

namespace {

using namespace relaytest;

constexpr char kRegistrationPath[] = "/cgi-bin/zodudiveve/clientregister.exe";
constexpr char kRegistration[] =
    "/ClientRegister?RequestType=RegisterMe&Body=4711&SequenceNumber=2&ClientVersion=11.0.1&RequiresProxy=1";
constexpr std::uint64_t kInnerID = 7201;
constexpr std::uint64_t kDMZID = 7202;

using Relay = AnotherRelay;

// How often a line stands in a relay's log.
std::size_t Count(const Relay& relay, const std::string& line) {
  const std::string log = relay.Log();
  std::size_t count = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}

// Registrations go to `parentBase`, which is the relay's control server
// too; the relay's own computer ID.
std::string ParentSettings(const std::string& parentBase, std::uint64_t computerID) {
  return Relay::Setting("Keystone Server", "ClientRegister", "ParentRelayURL", parentBase + kRegistrationPath) +
         Relay::Setting("Keystone Server", "ClientRegister", "BatchDelay", "0") +
         "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " + parentBase +
         "\n[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nComputerId = " + std::to_string(computerID) + "\n";
}

// Both ends: a two-second keep-alive period and one-second clean-up.
std::string TunnelTiming() {
  return Relay::Setting("VLTRelay", "DMZ", "ConnectionKeepAliveSeconds", "2") +
         Relay::Setting("VLTRelay", "DMZ", "CleanupSeconds", "1") + Relay::Setting("VLTRelay", "Log", "Verbose", "1");
}

// The stand-in at the top, its read time-out (zero: a minute) given.
standin::RequestHooks TopHooks(std::chrono::milliseconds readTimeOut) {
  standin::RequestHooks hooks;
  hooks.readTimeOut = readTimeOut;
  return hooks;
}

class DMZTunnelEndToEnd : public ::testing::Test {
 protected:
  explicit DMZTunnelEndToEnd(std::chrono::milliseconds topReadTimeOut = {})
      : pki_(VLT_TEST_PKI_DIR),
        top_("", pki_ + "/client.pem", pki_ + "/client.key", "", 0, kRootAddress, TopHooks(topReadTimeOut)) {
    for (Relay* relay : {&inner_, &dmz_}) {
      relay->InstallClientCertificates();
      relay->WriteMasthead();
    }
    inner_.address_ = RelayAddress(0);
    inner_.alsoListenOn_ = "127.0.0.1";
    // One port on two addresses: the inner relay's tunnel goes to the DMZ
    // relay's URL at its own port.
    dmz_.port_ = inner_.port_;
    dmz_.address_ = RelayAddress(1);
  }

  void WriteDMZConfig(const std::string& allowed) {
    dmz_.WriteConfig(Relay::Setting("VLTRelay", "DMZ", "ChildEnable", "1") +
                     Relay::Setting("VLTRelay", "DMZ", "PlumberServerPort", std::to_string(plumberPort_.Port())) +
                     (allowed.empty() ? "" : Relay::Setting("VLTRelay", "DMZ", "ParentRelayIPs", allowed)) +
                     TunnelTiming() + ParentSettings(inner_.BaseURL(), kDMZID) + both_);
  }
  // The DMZ relay listens on its address at the inner relay's port. When
  // another process took that port in between, the DMZ relay moved to a new
  // one: the inner relay follows it, and the DMZ relay starts again with its
  // parent's new address.
  void StartDMZ(const std::string& allowed) {
    WriteDMZConfig(allowed);
    dmz_.Start();
    if (dmz_.port_ == inner_.port_) return;
    inner_.port_ = dmz_.port_;
    ASSERT_EQ(dmz_.Stop(), 0);
    WriteDMZConfig(allowed);
    dmz_.Start();
  }
  void WriteInnerConfig() {
    inner_.WriteConfig(Relay::Setting("VLTRelay", "DMZ", "ParentEnable", "1") +
                       Relay::Setting("VLTRelay", "DMZ", "ChildRelayHosts", dmz_.address_) +
                       Relay::Setting("VLTRelay", "DMZ", "OpenChildIntervalSeconds", "1") + TunnelTiming() +
                       ParentSettings(top_.URL(), kInnerID) + both_);
  }
  // The DMZ relay, then the inner relay on the same port. The inner relay
  // too may find the port taken in between (by a connection's own port of
  // another test) and move: then the DMZ relay follows it, until both
  // listen on one port.
  void StartBoth(const std::string& allowed) {
    StartDMZ(allowed);
    WriteInnerConfig();
    inner_.Start();
    for (int attempt = 1; inner_.port_ != dmz_.port_; ++attempt) {
      ASSERT_LT(attempt, 10) << "no port stayed free on both addresses";
      ASSERT_EQ(dmz_.Stop(), 0);
      const int moved = inner_.port_;
      dmz_.port_ = moved;
      StartDMZ(allowed);
      if (inner_.port_ == moved) continue;
      // The DMZ relay found the inner relay's new port taken as well.
      ASSERT_EQ(inner_.Stop(), 0);
      WriteInnerConfig();
      inner_.Start();
    }
  }

  // Both relays, the tunnel established at both ends.
  void StartTunnel() {
    ASSERT_NO_FATAL_FAILURE(StartBoth(inner_.address_));
    ASSERT_TRUE(EventuallyTrue(
        [&] { return Count(dmz_, "DMZ Persistent Connection established with " + inner_.address_) >= 1; }))
        << dmz_.Log() << inner_.Log();
    ASSERT_TRUE(EventuallyTrue(
        [&] { return Count(inner_, "DMZ Persistent Connection established with " + dmz_.address_) >= 1; }))
        << inner_.Log();
  }

  // A client's registration at the DMZ relay, which climbs through the
  // tunnel and the inner relay to the top.
  HTTPAnswer RegisterAtTheDMZRelay(std::uint64_t body) {
    return Exchange(dmz_.Address(),
                    GetRequest("/ClientRegister?RequestType=RegisterMe&Body=" + std::to_string(body) +
                               "&SequenceNumber=2&ClientVersion=11.0.1"),
                    false);
  }

  // The DMZ relay's own agent registers through it: the DMZ relay registers
  // at the inner relay as a relay, through the tunnel.
  void RegisterTheDMZRelaysAgent() {
    const HTTPAnswer registered = Exchange(
        dmz_.Address(),
        GetRequest("/ClientRegister?RequestType=RegisterMe&SequenceNumber=1&ClientVersion=11.0.1&Body=" +
                   std::to_string(kDMZID)),
        false);
    ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success")
        << registered.head << dmz_.Log() << inner_.Log();
  }

  std::size_t Registrations() {
    std::size_t found = 0;
    for (const standin::RecordedRequest& request : top_.Requests())
      if (request.path == kRegistrationPath) ++found;
    return found;
  }

  std::string pki_;
  // Further settings of both relays.
  std::string both_;
  Relay inner_;
  Relay dmz_;
  // The DMZ relay's tunnel listener on 127.0.0.1, held like the relays'
  // ports: its default, the HTTP port plus one, may be the local end of
  // any other connection on this machine at the time.
  testsupport::ReservedLoopbackPort plumberPort_;
  PrivateEnvironment environment_{inner_.root_};
  standin::StandInParent top_;
};

TEST_F(DMZTunnelEndToEnd, RequestsTravelThroughTheTunnelWhichFollowsBothSides) {
  const std::string dmzEstablished = "DMZ Persistent Connection established with " + inner_.address_;
  const std::string innerEstablished = "DMZ Persistent Connection established with " + dmz_.address_;
  const std::string dmzShutdown = "DMZ Persistent Connection with " + inner_.address_ + " is shutting down";
  const std::string innerShutdown = "DMZ Persistent Connection with " + dmz_.address_ + " is shutting down";
  ASSERT_NO_FATAL_FAILURE(StartTunnel());

  // A registration sent to the DMZ relay climbs through the tunnel.
  const HTTPAnswer registered = Exchange(dmz_.Address(), GetRequest(kRegistration), false);
  EXPECT_EQ(registered.status, 200) << registered.head << dmz_.Log() << inner_.Log();
  EXPECT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.head;
  EXPECT_EQ(Registrations(), 1u);
  // The log is written behind the relay's work: wait for the lines.
  EXPECT_TRUE(EventuallyTrue([&] { return Count(inner_, "Started Connection: ") > 0; }))
      << "the request came as a stream of the tunnel" << inner_.Log();
  EXPECT_TRUE(EventuallyTrue([&] { return Count(dmz_, "Started Connection: ") > 0; })) << dmz_.Log();

  // An inner relay gone silent: the DMZ end gives the tunnel up after the
  // keep-alive limit; once it runs again, it opens a new tunnel.
  // (Under a heavy load a tunnel may also be given up and opened again on
  // its own: every check counts from what the log held before.)
  const std::size_t expired = Count(dmz_, "The connection keep-alive timer has expired");
  const std::size_t established = Count(dmz_, dmzEstablished);
  ::kill(inner_.pid_, SIGSTOP);
  EXPECT_TRUE(EventuallyTrue(
      [&] { return Count(dmz_, "The connection keep-alive timer has expired") > expired; }))
      << dmz_.Log();
  EXPECT_GT(dmz_.Log().rfind("The connection keep-alive timer has expired"), dmz_.Log().rfind(dmzShutdown));
  ::kill(inner_.pid_, SIGCONT);
  EXPECT_TRUE(EventuallyTrue([&] { return Count(dmz_, dmzEstablished) > established; })) << dmz_.Log() << inner_.Log();

  // The DMZ relay stops: the inner end sees its tunnel end, and opens it
  // again once the DMZ relay is back.
  const std::size_t innerShutdowns = Count(inner_, innerShutdown);
  EXPECT_EQ(dmz_.Stop(), 0);
  EXPECT_TRUE(EventuallyTrue([&] { return Count(inner_, innerShutdown) > innerShutdowns; })) << inner_.Log();
  const std::size_t opened = Count(inner_, innerEstablished);
  const std::size_t dmzOpened = Count(dmz_, dmzEstablished);
  dmz_.Start();
  EXPECT_TRUE(EventuallyTrue([&] { return Count(inner_, innerEstablished) > opened; })) << inner_.Log();
  EXPECT_TRUE(EventuallyTrue([&] { return Count(dmz_, dmzEstablished) > dmzOpened; })) << dmz_.Log();

  // The inner relay stops: the DMZ end's tunnel ends with it.
  const std::size_t dmzShutdowns = Count(dmz_, dmzShutdown);
  EXPECT_EQ(inner_.Stop(), 0);
  EXPECT_TRUE(EventuallyTrue([&] { return Count(dmz_, dmzShutdown) > dmzShutdowns; })) << dmz_.Log();
  EXPECT_EQ(dmz_.Stop(), 0);
}

// The top ends a kept-alive connection that waits for its next request past
// its read time-out, as a parent relay does after a minute, while the inner
// relay keeps its pooled connection to its parent for one to two minutes
// after its last use. A registration that comes on a tunnel stream once the
// top has closed the connection (after a quiet minute, or after a busy tunnel
// that brought the relay nothing to forward for as long) goes out on it,
// meets the top's close and goes once more on a new connection, resuming the
// TLS session the pool kept: it is answered as any other and reaches the top
// once. The top's read time-out here is two seconds, and the registration
// comes once the top has closed the connection: the same close, pooled
// connection and resumed session as after a quiet minute.
class DMZTunnelBelowAParentThatClosesIdleConnections : public DMZTunnelEndToEnd {
 protected:
  DMZTunnelBelowAParentThatClosesIdleConnections() : DMZTunnelEndToEnd(std::chrono::seconds(2)) {}
};

TEST_F(DMZTunnelBelowAParentThatClosesIdleConnections, ARegistrationAfterTheParentClosedTheIdleConnectionIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  const HTTPAnswer first = RegisterAtTheDMZRelay(4711);
  ASSERT_EQ(first.Header("x-veltro-clientregister-status"), "Success") << first.head << dmz_.Log() << inner_.Log();
  ASSERT_TRUE(EventuallyTrue([&] { return top_.OpenConnections() == 0; }))
      << "the top closes the inner relay's idle connection";

  const HTTPAnswer second = RegisterAtTheDMZRelay(4712);
  EXPECT_EQ(second.status, 200) << second.head << inner_.Log();
  EXPECT_EQ(second.Header("x-veltro-clientregister-status"), "Success") << second.head << inner_.Log();
  std::size_t atTop = 0;
  for (const standin::RecordedRequest& request : top_.Requests())
    if (request.path == kRegistrationPath && request.query.find("Body=4712") != std::string::npos) ++atTop;
  EXPECT_EQ(atTop, 1u) << "the registration reached the top once";

  EXPECT_EQ(inner_.Stop(), 0);
  EXPECT_EQ(dmz_.Stop(), 0);
}

// A client registers at the DMZ relay. Its registration reaches the inner
// relay through a stream of the tunnel, on 127.0.0.1, yet it is the DMZ
// relay's forward: the inner relay keeps its own computer ID (it would take
// a registration of its own agent for its own) and passes the client on as
// one below the DMZ relay. A local peer that names an address in the same
// header is still this machine.
TEST_F(DMZTunnelEndToEnd, AClientOfTheDMZRelayIsNotTakenForTheInnerRelaysAgent) {
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  const std::string client = ClientAddress(0);
  const HTTPAnswer registered = Exchange(
      dmz_.Address(),
      GetRequest("/ClientRegister?RequestType=RegisterMe&Body=4711&SequenceNumber=1&ClientVersion=11.0.1"), false,
      "", "", client.c_str());
  EXPECT_EQ(registered.Header("x-veltro-clientregister-status"), "Success")
      << registered.head << dmz_.Log() << inner_.Log();

  const HTTPAnswer own = Exchange(inner_.Address(), GetRequest("/ClientRegister?RequestType=GetComputerID"), false);
  EXPECT_EQ(own.body, "Success\r\n" + std::to_string(kInnerID) + "\r\n") << inner_.Log();
  std::size_t atTop = 0;
  for (const standin::RecordedRequest& request : top_.Requests()) {
    if (request.path != kRegistrationPath || request.query.find("Body=4711") == std::string::npos) continue;
    ++atTop;
    EXPECT_NE(request.query.find("ParentID=" + std::to_string(kDMZID)), std::string::npos) << request.query;
    EXPECT_EQ(request.query.find("IsRelay=1"), std::string::npos) << request.query;
  }
  EXPECT_EQ(atTop, 1u) << inner_.Log();

  // The header from a peer that is no stream of the tunnel changes nothing:
  // this machine's agent is still this machine's.
  const HTTPAnswer local = Exchange(
      inner_.Address(),
      GetRequest("/ClientRegister?RequestType=RegisterMe&Body=" + std::to_string(kInnerID) +
                     "&SequenceNumber=2&ClientVersion=11.0.1",
                 "x-vlt-dmz-address: " + dmz_.address_ + "\r\n"),
      false);
  EXPECT_EQ(local.Header("x-veltro-clientregister-status"), "Success") << local.head << inner_.Log();
  bool asOwnAgent = false;
  for (const standin::RecordedRequest& request : top_.Requests())
    asOwnAgent = asOwnAgent || (request.query.find("Body=" + std::to_string(kInnerID)) != std::string::npos &&
                                request.query.find("IsRelay=1") != std::string::npos);
  EXPECT_TRUE(asOwnAgent) << "the local agent's registration goes up as the relay's own";

  EXPECT_EQ(inner_.Stop(), 0);
  EXPECT_EQ(dmz_.Stop(), 0);
}

// Once the tunnel is up, the DMZ relay's statuses reach its parent as
// streams of the tunnel, on 127.0.0.1, yet they are the DMZ relay's: once its own agent registered
// through it (so the inner relay knows it as a relay below), the inner relay
// takes them and passes them on to the top with its own. The status task's
// interval counts in minutes; 0 runs it once a second.
TEST_F(DMZTunnelEndToEnd, TheDMZRelaysStatusesClimbThroughTheInnerRelay) {
  both_ = Relay::Setting("VLTRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus", "0");
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  ASSERT_NO_FATAL_FAILURE(RegisterTheDMZRelaysAgent());

  RelayStatusEntries last;
  const std::optional<standin::RecordedRequest> arrived = AwaitRelayStatus(
      top_, [](const RelayStatusEntries& entries) { return entries.contains(kDMZID) && entries.contains(kInnerID); },
      last);
  EXPECT_TRUE(arrived) << "the last status at the top: " << DescribeRelayStatus(last) << inner_.Log();

  EXPECT_EQ(inner_.Stop(), 0);
  EXPECT_EQ(dmz_.Stop(), 0);
}

// A local process at the DMZ host writes a relay status into the DMZ
// relay's tunnel listener, naming a relay registered directly at the inner
// relay. The stream is not taken for that relay: before the DMZ relay has
// registered, its status is refused as an unknown peer's is; afterwards it
// is the DMZ relay's, which reports only for the computers registered
// through it. Its forged site never reaches the top, while the statuses of
// the DMZ relay, registered through the tunnel, climb as before.
TEST_F(DMZTunnelEndToEnd, AStreamNamingARelayRegisteredDirectlyIsNotThatRelay) {
  both_ = Relay::Setting("VLTRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus", "0");
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  constexpr std::uint64_t kDirectID = 4713;
  const std::string direct = ClientAddress(2);
  const HTTPAnswer registeredDirectly = RegisterThrough(inner_.Address(), std::to_string(kDirectID), direct.c_str(), true);
  ASSERT_EQ(registeredDirectly.Header("x-veltro-clientregister-status"), "Success")
      << registeredDirectly.head << inner_.Log();
  const auto forge = [&] {
    const std::string body = R"([{"ComputerID":)" + std::to_string(kDirectID) +
                             R"(,"Status":[{"SiteURL":"http://forged.example/site","SiteVersion":9}]}])";
    return Exchange(Endpoint("127.0.0.1", plumberPort_.Port()),
                    "POST /relay-status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-vlt-dmz-address: " +
                        direct + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    false);
  };
  const HTTPAnswer beforeRegistered = forge();
  EXPECT_EQ(beforeRegistered.status, 403) << beforeRegistered.head << inner_.Log();

  ASSERT_NO_FATAL_FAILURE(RegisterTheDMZRelaysAgent());
  RelayStatusEntries last;
  ASSERT_TRUE(AwaitRelayStatus(top_, [](const RelayStatusEntries& entries) { return entries.contains(kDMZID); }, last))
      << "the last status at the top: " << DescribeRelayStatus(last) << inner_.Log();
  const HTTPAnswer afterRegistered = forge();
  EXPECT_EQ(afterRegistered.status, 200) << afterRegistered.head << inner_.Log();
  // Two status sends later, none of them carried the forged site.
  for (int sends = 0; sends < 2; ++sends) {
    const std::optional<standin::RecordedRequest> arrived = AwaitRelayStatus(
        top_, [](const RelayStatusEntries& entries) { return entries.contains(kInnerID); }, last);
    ASSERT_TRUE(arrived) << inner_.Log();
  }
  for (const standin::RecordedRequest& request : top_.Requests()) {
    if (request.path != "/relay-status") continue;
    RelayStatusEntries entries;
    ReadRelayStatusJSON(ParseJSON(MakeRef(ZlibDecompressText(ByteRange(request.body)))), entries);
    EXPECT_FALSE(entries.contains(kDirectID)) << DescribeRelayStatus(entries);
  }

  EXPECT_EQ(inner_.Stop(), 0);
  EXPECT_EQ(dmz_.Stop(), 0);
}

// Any local process at the DMZ host can write into the DMZ relay's tunnel
// listener, and its bytes reach the inner relay as a stream of the tunnel.
// Whatever address such a request names, it comes from the DMZ side: it is
// never this machine, the inner relay's parent or a relay above. A "notify"
// or a client notification naming the parent is refused as any child's
// would be, and nothing of it is queued: the parent's own news, sent after
// it, is served while the forged one never is.
TEST_F(DMZTunnelEndToEnd, AStreamNamingTheParentOrThisMachineIsTakenForNeither) {
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  const auto query = [](int id, const std::string& text) {
    return R"({"queries":[{"queryId":)" + std::to_string(id) + R"(,"operatorId":3,"queryBody":")" + text + R"("}]})";
  };
  const auto served = [&](int id) {
    return Exchange(inner_.Address(), GetRequest("/retrieve-query-content?query-id=" + std::to_string(id)), false);
  };
  const std::string named[] = {kRootAddress, "127.0.0.1", "::1", inner_.address_};
  int id = 70;
  for (const std::string& address : named) {
    SCOPED_TRACE(address);
    const HTTPAnswer forged = PostNotify(Endpoint("127.0.0.1", plumberPort_.Port()), query(id++, "forged"),
                                         "x-vlt-dmz-address: " + address + "\r\n");
    EXPECT_TRUE(forged.received) << dmz_.Log() << inner_.Log();
    EXPECT_EQ(forged.status, 403) << forged.head << inner_.Log();
    // The parent's commands by way of the registration plug-in likewise.
    const HTTPAnswer command =
        Exchange(Endpoint("127.0.0.1", plumberPort_.Port()),
                 GetRequest("/ClientRegister?RequestType=NotifyAllClients&Body=ForceRefresh",
                            "x-vlt-dmz-address: " + address + "\r\n"),
                 false);
    EXPECT_EQ(command.status, 403) << command.head << command.body;
  }

  const HTTPAnswer real = PostNotify(inner_.Address(), query(id, "real"), "", kRootAddress);
  ASSERT_EQ(real.status, 200) << real.head << inner_.Log();
  EXPECT_TRUE(EventuallyTrue([&] { return served(id).body == "real"; })) << inner_.Log();
  for (int forged = 70; forged < id; ++forged) EXPECT_EQ(served(forged).status, 503) << forged;

  EXPECT_EQ(inner_.Stop(), 0);
  EXPECT_EQ(dmz_.Stop(), 0);
}

// The inner relay runs under a service manager's usual limit, 1,024 open
// files and no more. A local process at the DMZ host holds as many
// connections to the DMZ relay's tunnel listener as it can, each a stream
// to the inner relay that asks for a page: the inner relay carries no more
// streams than fit beside its own connections (the tunnel's bound, which
// start-up lowered), admits them all within that bound as the DMZ relay's
// connections at its server, not within one stranger's part, and its own
// clients, this machine and their registrations are answered meanwhile.
TEST_F(DMZTunnelEndToEnd, StreamsLeaveTheInnerRelayRoomForItsOwnClients) {
  inner_.openFileLimit_ = std::make_pair(std::uint64_t{1024}, std::uint64_t{1024});
  ASSERT_NO_FATAL_FAILURE(StartTunnel());
  const ConnectionSizing sizing = SizeConnections({2048, 1024, 1024}, {1024, 1024});
  ConnectionFlood local(Endpoint("127.0.0.1", plumberPort_.Port()), nullptr, 1100);
  EXPECT_LE(local.Held(), sizing.bounds.tunnelStreams) << local.Closed() << " closed";
  EXPECT_GT(local.Held(), sizing.bounds.perClient) << "the streams are held within the tunnel's bound, not within "
                                                      "one stranger's part";

  EXPECT_EQ(local.Answered() + local.Closed(), 1100u) << local.Unanswered() << " never answered";

  const std::string client = ClientAddress(1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Exchange(inner_.Address(), GetRequest("/missing"), false, "", "", client.c_str()).status, 404)
        << "a client of the inner relay" << inner_.Log();
    EXPECT_EQ(Exchange(Endpoint("127.0.0.1", inner_.port_), GetRequest("/missing"), false).status, 404)
        << "this machine";
  }
  const HTTPAnswer registered = Exchange(
      inner_.Address(),
      GetRequest("/ClientRegister?RequestType=RegisterMe&Body=4712&SequenceNumber=1&ClientVersion=11.0.1"), false,
      "", "", client.c_str());
  EXPECT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.head << inner_.Log();
  const std::optional<ProcessOpenFileLimit> limit = OpenFileLimitOf(inner_.pid_);
  ASSERT_TRUE(limit);
  EXPECT_LT(DescriptorsOf(inner_.pid_), limit->soft - limit->soft / 8) << "the streams reached the reserve";

  EXPECT_EQ(inner_.Stop(), 0);
  EXPECT_EQ(dmz_.Stop(), 0);
}

// A tunnel request is taken over only from a listed address; without a
// list, from nobody.
TEST_F(DMZTunnelEndToEnd, TakeOverNeedsAListedAddress) {
  const std::string refused = "A DMZ connection request has been received from " + inner_.address_ +
                              " but the address is not among the allowed addresses";
  for (const std::string allowed : {"", "192.0.2.7"}) {
    SCOPED_TRACE("ParentRelayIPs '" + allowed + "'");
    const std::size_t before = Count(dmz_, refused);
    ASSERT_NO_FATAL_FAILURE(StartBoth(allowed));
    EXPECT_TRUE(EventuallyTrue([&] { return Count(dmz_, refused) > before; })) << dmz_.Log() << inner_.Log();
    EXPECT_EQ(Count(dmz_, "DMZ Persistent Connection established"), 0u);
    EXPECT_EQ(inner_.Stop(), 0);
    EXPECT_EQ(dmz_.Stop(), 0);
  }
}

}  // namespace

}  // namespace dmz_tunnel_end_to_end_test

