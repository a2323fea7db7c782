// The relay requester against the stand-in parent: pooled connections, the
// HTTPS flag learnt from the parent's answers, the headers of every forwarded
// request, and the persistent relay connection's attempts.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "StandInParent.h"
#include "crypto/CryptoTestSupport.h"
#include "formats/xml/XercesSAX.h"
#include "foundation/text/AsciiText.h"
#include "http/client/ClientTestSupport.h"
#include "http/client/DMZConfiguration.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/server/ServedPeer.h"
#include "platform/net/NetworkTestSupport.h"
#include "platform/net/OpenFileLimit.h"
#include "crypto/x509/CertificateStacks.h"
#include "crypto/x509/X509Stores.h"
#include "settings/ConfigRoot.h"
#include "protected/ProtectedValueStore.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"
#include "support/LoopbackHTTPServer.h"
#include "support/LoopbackPorts.h"
#include "support/SquidProxy.h"
#include "support/TestPKI.h"

#include <sys/stat.h>
#include <filesystem>

namespace relay_http_requester_test {

namespace {

using clienttest::LogCapture;
using clienttest::RecordingReceiver;
using standin::ScriptedAnswer;
using standin::StandInParent;

std::atomic<std::int64_t> fakeNow{1'700'000'000'000'000};

constexpr const char* ClientPrefix = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\";

class RelayRequesterTest : public ConfigRoot {
 protected:
  void SetUp() override {
    if (const char* root = std::getenv("VLT_ROOT")) previousRoot_ = root;
    testsupport::EnsureCryptoSetUp();
    ConfigRoot::SetUp();
  }
  void TearDown() override {
    ConfigRoot::TearDown();
    if (!previousRoot_.empty()) ::setenv("VLT_ROOT", previousRoot_.c_str(), 1);
  }

  // The relay's configuration: the parent's URL and further scope-2 entries.
  void Configure(const std::string& parentURL, std::initializer_list<std::pair<std::string, std::string>> more = {}) {
    std::string text = OneEntry(std::string(ClientPrefix) + "__Relay_Control_Server1", "value", parentURL);
    for (const auto& [key, value] : more) text += OneEntry(std::string(ClientPrefix) + key, "value", value);
    Write(RelayConfig, text);
    ResetConfigFilesForTesting();
  }

  // The relay's client certificate files (under the client storage), issued
  // by the PKI: the relay then goes to its parent over HTTPS and presents it.
  void InstallClientCertificate(testsupport::TestPKI& pki, const std::string& name) {
    const auto client = pki.Issue(name);
    Write(RelayConfig, Read(RelayConfig) + "[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nStoragePath = " +
                           PathOf("/var/opt/VLTClient/storage") + "\n");
    ResetConfigFilesForTesting();
    const auto place = [](const FileLocation& where, const std::string& from) {
      const std::string path(where.ToPathString().CStr());
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::filesystem::copy_file(from, path);
      ::chmod(path.c_str(), 0600);
    };
    place(GetClientCertificateLocation(), client.certificate);
    place(GetClientCACertificateLocation(), pki.Root().certificate);
    place(GetClientKeyLocation(), client.key);
  }

  static std::uint32_t Get(RelayHTTPRequester& requester, const std::string& url, const HTTPRequestOptions& options,
                           const HTTPRequestHeaders& headers = {}) {
    RecordingReceiver receiver;
    requester.Request(HTTPMethod::Get, MakeRef(url), receiver, EmptyDataReader::Instance(), 0, headers, nullptr,
                      false, false, options);
    return receiver.status;
  }

  std::string previousRoot_;
  struct ClockSeam {
    ClockSeam() { RelayHTTPRequester::SetClockForTesting([] { return fakeNow.load(); }); }
    ~ClockSeam() { RelayHTTPRequester::SetClockForTesting(nullptr); }
  } clock_;
  XercesInitializer xml_;  // the protected store reads its key material through it
  Event stop_;
};

TEST_F(RelayRequesterTest, SequentialParentRequestsShareOnePooledConnection) {
  StandInParent parent;
  Configure(parent.URL());
  RelayHTTPRequester requester(stop_, 42);
  const HTTPRequestOptions options = DefaultRequestOptions();
  const HTTPRequestHeaders headers = {{"x-test", "forwarded"}};
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/zodudiveve/clientregister.exe?a=1"), options, headers), 200u);
  EXPECT_EQ(requester.IdleSenderCount(), 1u);
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/zodudiveve/PostResults.exe"), options, headers), 200u);
  EXPECT_EQ(requester.IdleSenderCount(), 1u);

  const auto requests = parent.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection) << "one TCP connection for both";
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("User-Agent"), "VLTRelay 11.0.7.61");
    EXPECT_EQ(r.Header("x-test"), "forwarded");
    EXPECT_FALSE(r.tls);
  }
  EXPECT_EQ(requests[0].path, "/cgi-bin/zodudiveve/clientregister.exe");
  EXPECT_EQ(requests[0].query, "a=1");

  // Idle for exactly the clean-up interval: kept; one second more: closed.
  fakeNow += 60'000'000;
  requester.CleanupIdleSenders();
  EXPECT_EQ(requester.IdleSenderCount(), 1u);
  fakeNow += 1'000'000;
  requester.CleanupIdleSenders();
  EXPECT_EQ(requester.IdleSenderCount(), 0u);
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/x.exe"), options), 200u);
  ASSERT_EQ(parent.Requests().size(), 3u);
  EXPECT_NE(parent.Requests()[2].connection, requests[0].connection) << "a closed connection is not reused";
}

// Polls until the condition holds; false after a bound far beyond what the
// hand-overs between the threads need.
template <class Condition>
bool Eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using nettest::SizedTransfers;

// The transfers the requester holds at once are a room parted among the
// peers whose requests they serve, its idle pooled connections counted in
// it. Room for four, the parent holding its answers: strangers together
// hold three, the relay's own work the fourth; strangers past their room
// wait for a place and are sent once the answers come. A new connection then closes
// an idle pooled one rather than pass the room.
TEST_F(RelayRequesterTest, TransfersStayWithinTheirRoomTheirPooledConnectionsCounted) {
  StandInParent parent;
  StandInParent other;
  Configure(parent.URL());
  const SizedTransfers sized(4);
  RelayHTTPRequester requester(stop_, 42);
  ASSERT_EQ(requester.Transfers().Capacity(), 4u);
  parent.DelayAnswers(std::chrono::minutes(1));
  const auto send = [&](std::optional<PeerStanding> who, const std::string& path) {
    return std::async(std::launch::async, [&requester, &parent, who, path] {
      std::optional<ServedPeerScope> serving;
      if (who) serving.emplace(*who);
      return Get(requester, parent.URL(path), DefaultRequestOptions());
    });
  };
  const auto stranger = [](const char* address) {
    return PeerStanding::Judged(IPAddress(MakeRef(address)), PeerRank::Stranger);
  };
  std::vector<std::future<std::uint32_t>> sent;
  sent.push_back(send(stranger("192.0.2.1"), "/cgi-bin/a1"));
  sent.push_back(send(stranger("192.0.2.2"), "/cgi-bin/b"));
  sent.push_back(send(stranger("192.0.2.3"), "/cgi-bin/c"));
  ASSERT_TRUE(parent.WaitForRequests(3));
  sent.push_back(send(stranger("192.0.2.1"), "/cgi-bin/a2"));
  sent.push_back(send(stranger("192.0.2.4"), "/cgi-bin/d"));
  ASSERT_TRUE(Eventually([&] { return requester.Transfers().Waiting() == 2; }));
  sent.push_back(send(std::nullopt, "/cgi-bin/own"));
  ASSERT_TRUE(parent.WaitForRequests(4)) << "the relay's own work takes the place kept for the tree";
  EXPECT_EQ(requester.Transfers().InUse(), 4u);
  EXPECT_EQ(requester.Transfers().Waiting(), 2u);
  EXPECT_EQ(parent.Requests().size(), 4u) << "the waiting two are not sent";

  parent.ReleaseAnswers();
  for (auto& answer : sent) EXPECT_EQ(answer.get(), 200u);
  EXPECT_EQ(parent.Requests().size(), 6u);
  EXPECT_EQ(requester.IdleSenderCount(), 4u) << "the four connections opened are pooled";
  EXPECT_EQ(requester.Transfers().InUse(), 0u);

  // A transfer to another server needs a connection of its own: one idle
  // connection to the parent makes way for it.
  EXPECT_EQ(Get(requester, "http://localhost:" + std::to_string(other.Port()) + "/data/x", DefaultRequestOptions()),
            200u);
  EXPECT_EQ(requester.IdleSenderCount(), 3u);
}

// Counts the wake-ups of an exchange's carrier.
struct CountingWaker : StartedExchange::Waker {
  void Wake() noexcept override { ++woken; }
  std::atomic<int> woken{0};
};

// A started exchange is carried by a thread that carries many (the news for
// the child relays), which must not stop for one of them: it never waits for
// its transfer's place. With every place taken it is refused at once; with
// a place free it starts, and holds the place until it ends.
//
// One that waits on a child relay holds the child's place, not the relay's
// own: with two places, the children's room is one. When the room is full, a
// newcomer whose peer holds less (another child, this machine's own work)
// takes that place back; the exchange wakes its carrier, at once or as soon
// as the carrier is set, and its next step fails.
TEST_F(RelayRequesterTest, AStartedExchangeNeverWaitsForAPlace) {
  StandInParent parent;
  StandInParent other;
  Configure(parent.URL());
  const SizedTransfers sized(2);
  RelayHTTPRequester requester(stop_, 42);
  const PeerStanding ownWork = PeerStanding::Judged(IPAddress(), PeerRank::Own);
  const std::unique_ptr<TransferRoom::Place> first = requester.Transfers().Take(ownWork, nullptr);
  std::unique_ptr<TransferRoom::Place> second = requester.Transfers().Take(ownWork, nullptr);
  const std::string url = "http://localhost:" + std::to_string(other.Port()) + "/notify";
  const auto start = [&] {
    return requester.StartRequest(HTTPMethod::Post, MakeRef(url), "{}", {}, DefaultRequestOptions());
  };

  const auto began = std::chrono::steady_clock::now();
  EXPECT_THROW((void)start(), TransferRoomFull);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LT(waited, std::chrono::seconds(1)) << "waited " << waited.count() << " ms for a place";

  second.reset();
  std::unique_ptr<StartedExchange> exchange = start();
  EXPECT_EQ(requester.Transfers().InUse(), 2u);
  exchange.reset();
  EXPECT_EQ(requester.Transfers().InUse(), 1u);

  const PeerStanding firstChild = PeerStanding::Judged(IPAddress(MakeRef("10.9.0.1")), PeerRank::RelayBelow);
  const PeerStanding secondChild = PeerStanding::Judged(IPAddress(MakeRef("10.9.0.2")), PeerRank::RelayBelow);
  const auto startFor = [&](const PeerStanding& child, std::int64_t grace = 0) {
    HTTPRequestOptions options = DefaultRequestOptions();
    options.waitsOn = &child;
    options.waitsOnGrace = grace;
    return requester.StartRequest(HTTPMethod::Post, MakeRef(url), "{}", {}, options);
  };
  {
    // Within its grace an exchange keeps its place: a child that answers
    // at all answers within it. Past it, the place may be taken back.
    std::unique_ptr<StartedExchange> fresh = startFor(firstChild, 300000);
    EXPECT_EQ(requester.Transfers().Reclaimable(), 0u);
    EXPECT_THROW((void)startFor(secondChild), TransferRoomFull) << "a place taken back within its grace";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (requester.Transfers().Reclaimable() == 0 && std::chrono::steady_clock::now() < until) {
      (void)fresh->Step({});
      std::this_thread::yield();
    }
    ASSERT_EQ(requester.Transfers().Reclaimable(), 1u) << "its grace over, the place was still not one to take back";
    std::unique_ptr<StartedExchange> newcomer;
    ASSERT_NO_THROW(newcomer = startFor(secondChild)) << "a place past its grace";
    EXPECT_THROW((void)fresh->Step({}), TransferReclaimed);
  }
  std::unique_ptr<StartedExchange> waiting = startFor(firstChild);
  CountingWaker carrier;
  waiting->SetWaker(&carrier);
  (void)waiting->Step({});
  EXPECT_EQ(requester.Transfers().HeldByPeer(IPAddress(MakeRef("10.9.0.1"))), 1u) << "the child's own place";
  std::unique_ptr<StartedExchange> newcomer;
  ASSERT_NO_THROW(newcomer = startFor(secondChild)) << "a child holding none takes the place back";
  EXPECT_EQ(carrier.woken.load(), 1);
  EXPECT_THROW((void)waiting->Step({}), TransferReclaimed);
  EXPECT_EQ(requester.Transfers().InUse(), 2u);

  // Taken back before its carrier is set: the carrier is woken as it is set.
  std::unique_ptr<TransferRoom::Place> own;
  ASSERT_NO_THROW(own = requester.Transfers().Take(ownWork, nullptr, std::chrono::milliseconds::zero()))
      << "this machine's work takes the child's place";
  CountingWaker late;
  newcomer->SetWaker(&late);
  EXPECT_EQ(late.woken.load(), 1);
  EXPECT_THROW((void)newcomer->Step({}), TransferReclaimed);
  waiting.reset();
  newcomer.reset();
  EXPECT_EQ(requester.Transfers().InUse(), 2u) << "this machine's two places";
}

// A child relay whose answer waits until the test lets it go, at the
// latest as the child goes.
struct HeldChild {
  HeldChild()
      : server([this](const testsupport::RecordedRequest&) {
          testsupport::ScriptedResponse response = testsupport::LoopbackHTTPServer::Answer(200, "OK", "");
          response.holdUntil = &answer;
          return response;
        }) {}
  ~HeldChild() { answer = true; }
  std::string URL() const { return "http://localhost:" + std::to_string(server.Port()) + "/notify"; }

  std::atomic<bool> answer{false};
  testsupport::LoopbackHTTPServer server;
};

// A place taken back for a newcomer ends an exchange still waiting for its
// server. One whose answer is already in its socket, not yet read because
// its carrier's thread could not run, waited for nobody: it ends with that
// answer, not as failed (the child would get the same news again).
TEST_F(RelayRequesterTest, AnExchangeWhoseAnswerCameEndsWithItThoughItsPlaceWasTakenBack) {
  HeldChild child;
  StandInParent parent;
  Configure(parent.URL());
  const SizedTransfers sized(2);
  RelayHTTPRequester requester(stop_, 42);
  const PeerStanding ownWork = PeerStanding::Judged(IPAddress(), PeerRank::Own);
  const std::unique_ptr<TransferRoom::Place> own = requester.Transfers().Take(ownWork, nullptr);
  const PeerStanding firstChild = PeerStanding::Judged(IPAddress(MakeRef("10.9.0.1")), PeerRank::RelayBelow);
  const PeerStanding secondChild = PeerStanding::Judged(IPAddress(MakeRef("10.9.0.2")), PeerRank::RelayBelow);
  const auto startFor = [&](const PeerStanding& peer) {
    HTTPRequestOptions options = DefaultRequestOptions();
    options.waitsOn = &peer;
    options.waitsOnGrace = 0;
    return requester.StartRequest(HTTPMethod::Post, MakeRef(child.URL()), "{}", {}, options);
  };
  std::unique_ptr<StartedExchange> exchange = startFor(firstChild);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<pollfd> sockets;
  while (child.server.Requests().empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(exchange->Step(sockets));
    sockets.clear();
    exchange->WaitingFor(sockets);
    ::poll(sockets.data(), sockets.size(), 10);
  }
  ASSERT_FALSE(child.server.Requests().empty());
  // The child answers; its answer waits unread while the room fills.
  child.answer = true;
  sockets.clear();
  exchange->WaitingFor(sockets);
  bool readable = false;
  while (!readable && std::chrono::steady_clock::now() < deadline) {
    for (pollfd& p : sockets) p.revents = 0;
    readable = ::poll(sockets.data(), sockets.size(), 10) > 0 &&
               std::any_of(sockets.begin(), sockets.end(), [](const pollfd& p) { return (p.revents & POLLIN) != 0; });
  }
  ASSERT_TRUE(readable);
  std::unique_ptr<StartedExchange> newcomer;
  ASSERT_NO_THROW(newcomer = startFor(secondChild)) << "the place past its grace was not taken back";
  bool answered = false;
  EXPECT_NO_THROW(answered = exchange->Step(sockets));
  EXPECT_TRUE(answered);
  if (answered) {
    EXPECT_EQ(exchange->Status(), 200u);
  }
}

// An exchange keeps its place for its server's answer time from the request
// gone out: a carrier that could not run at first (a busy machine, hundreds
// of handshakes) makes the connection late, and that is no time of the
// server's.
TEST_F(RelayRequesterTest, AnExchangesGraceRunsFromItsRequestGoneOut) {
  using std::chrono::steady_clock;
  constexpr std::chrono::milliseconds Grace(2000);
  constexpr std::chrono::milliseconds CarrierLate(1000);
  HeldChild child;
  StandInParent parent;
  Configure(parent.URL());
  const SizedTransfers sized(2);
  RelayHTTPRequester requester(stop_, 42);
  const PeerStanding childStanding = PeerStanding::Judged(IPAddress(MakeRef("10.9.0.1")), PeerRank::RelayBelow);
  HTTPRequestOptions options = DefaultRequestOptions();
  options.waitsOn = &childStanding;
  options.waitsOnGrace = std::chrono::duration_cast<std::chrono::microseconds>(Grace).count();
  std::unique_ptr<StartedExchange> exchange =
      requester.StartRequest(HTTPMethod::Post, MakeRef(child.URL()), "{}", {}, options);
  // The carrier comes to it late.
  std::this_thread::sleep_until(steady_clock::now() + CarrierLate);
  const auto firstStep = steady_clock::now();
  const auto deadline = firstStep + std::chrono::seconds(60);
  std::vector<pollfd> sockets;
  while (requester.Transfers().Reclaimable() == 0 && steady_clock::now() < deadline) {
    ASSERT_FALSE(exchange->Step(sockets));
    sockets.clear();
    exchange->WaitingFor(sockets);
    const std::int64_t within = std::min<std::int64_t>(exchange->NextStepWithin(), 10'000);
    ::poll(sockets.data(), sockets.size(), static_cast<int>((within + 999) / 1000));
  }
  ASSERT_EQ(requester.Transfers().Reclaimable(), 1u) << "its grace over, the place was still not one to take back";
  ASSERT_FALSE(child.server.Requests().empty());
  const auto heldFor = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - firstStep);
  EXPECT_GE(heldFor, Grace) << "the place could be taken back " << heldFor.count()
                            << " ms after the request went out";
}

TEST_F(RelayRequesterTest, OtherServersAndSwitchedOffPoolKeepNoConnection) {
  StandInParent parent;
  StandInParent other;
  // Every server on 127.0.0.1 counts as the parent: "localhost" names another.
  const auto otherURL = [&](const std::string& path) { return "http://localhost:" + std::to_string(other.Port()) + path; };
  other.Answer("/data/moved", ScriptedAnswer{.status = 302, .headers = {{"Location", otherURL("/data/here")}}});
  Configure(parent.URL(), {{"_VLTRelay_HTTPRequester_EnableParentConnectionPool", "0"}});
  RelayHTTPRequester requester(stop_, 42);
  EXPECT_FALSE(requester.ParentConnectionPoolEnabled());
  EXPECT_EQ(Get(requester, otherURL("/data/moved"), DefaultRequestOptions()), 200u) << "redirects followed";
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/a"), DefaultRequestOptions()), 200u);
  EXPECT_EQ(requester.IdleSenderCount(), 0u);
  ASSERT_EQ(other.Requests().size(), 2u);
  EXPECT_EQ(other.Requests()[0].Header("User-Agent"), "Veltro 11.0.7.61") << "not a pooled parent request";
  EXPECT_EQ(other.Requests()[1].path, "/data/here");

  parent.Answer("/cgi-bin/moved", ScriptedAnswer{.status = 301, .headers = {{"Location", other.URL("/data/x")}}});
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/moved"), DefaultRequestOptions()), 301u)
      << "the parent's redirects are not followed";
}

TEST_F(RelayRequesterTest, HTTPSToTheParentIsLearntBothWays) {
  std::filesystem::create_directories(root_.Path() + "/pki");
  testsupport::TestPKI pki(root_.Path() + "/pki");
  const auto server = pki.Issue("parent");
  StandInParent parent("", server.certificate, server.key, pki.Root().certificate);
  Configure(parent.URL());
  RelayHTTPRequester requester(stop_, 42);
  EXPECT_FALSE(requester.UsesHTTPSToParent()) << "no client certificate files";
  HTTPRequestOptions options = DefaultRequestOptions();
  options.caFile = FileLocation(MakeRef(pki.Root().certificate));

  parent.Answer("/cgi-bin/a", ScriptedAnswer{.status = 403, .times = 1});
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/a"), options), 403u);
  EXPECT_TRUE(requester.UsesHTTPSToParent());
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/a"), options), 200u);
  parent.Answer("/cgi-bin/b", ScriptedAnswer{.headers = {{"x-veltro-authenticating", "false"}}, .times = 1});
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/b"), options), 200u);
  EXPECT_FALSE(requester.UsesHTTPSToParent());
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/c"), options), 200u);

  const auto requests = parent.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[0].tls);
  EXPECT_TRUE(requests[1].tls) << "the next request to the parent goes out over HTTPS";
  EXPECT_TRUE(requests[2].tls);
  EXPECT_FALSE(requests[3].tls) << "the parent said it does not authenticate";
  EXPECT_NE(requests[0].connection, requests[1].connection) << "an http connection never carries https";
}

TEST_F(RelayRequesterTest, ClientCertificateFilesMeanHTTPSWithTheCertificatePresented) {
  std::filesystem::create_directories(root_.Path() + "/pki");
  testsupport::TestPKI pki(root_.Path() + "/pki");
  const auto server = pki.Issue("parent");
  StandInParent parent("", server.certificate, server.key, pki.Root().certificate);
  Configure(parent.URL());
  InstallClientCertificate(pki, "relay-client");

  RelayHTTPRequester requester(stop_, 42);
  EXPECT_TRUE(requester.UsesHTTPSToParent());
  HTTPRequestOptions options = DefaultRequestOptions();
  options.caFile = FileLocation(MakeRef(pki.Root().certificate));
  options.userName = CopiedUString<UTF8>(MakeRef("caller"));
  options.password = CopiedUString<UTF8>(MakeRef("ignored"));
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/a"), options), 200u);
  EXPECT_EQ(Get(requester, parent.HTTPSURL("/cgi-bin/b"), options), 200u);
  const auto requests = parent.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.tls);
    EXPECT_NE(r.clientCertificateSubject.find("relay-client"), std::string::npos) << r.clientCertificateSubject;
    EXPECT_FALSE(r.HasHeader("Authorization")) << "the caller's credentials have no effect";
  }
  EXPECT_EQ(requests[0].connection, requests[1].connection) << "an https connection serves http and https targets";
}

// The parent ends a pooled connection that waited past its read time-out,
// while the relay keeps it for a minute after its last use. The next request
// goes out on it and meets the parent's close, so it goes once more, on a new
// connection that resumes the TLS session the relay kept: the parent serves
// it, and once. (A parent's read time-out is a minute; this one's is two
// seconds, and the test waits until the parent has closed the connection.)
TEST_F(RelayRequesterTest, AForwardOnAPooledConnectionItsParentClosedMeanwhileIsAnsweredOnce) {
  std::filesystem::create_directories(root_.Path() + "/pki");
  testsupport::TestPKI pki(root_.Path() + "/pki");
  const auto server = pki.Issue("parent");
  standin::RequestHooks hooks;
  hooks.readTimeOut = std::chrono::seconds(2);
  StandInParent parent("", server.certificate, server.key, pki.Root().certificate, 0, "127.0.0.1", std::move(hooks));
  Configure(parent.URL());
  InstallClientCertificate(pki, "relay-client");
  RelayHTTPRequester requester(stop_, 42);
  HTTPRequestOptions options = DefaultRequestOptions();
  options.caFile = FileLocation(MakeRef(pki.Root().certificate));
  const std::string registration = parent.URL("/cgi-bin/zodudiveve/clientregister.exe?Body=");

  EXPECT_EQ(Get(requester, registration + "1", options), 200u);
  ASSERT_TRUE(Eventually([&] { return parent.OpenConnections() == 0; })) << "the parent closes the idle connection";
  ASSERT_EQ(requester.IdleSenderCount(), 1u) << "the relay still keeps it";
  EXPECT_EQ(Get(requester, registration + "2", options), 200u);

  const auto requests = parent.Requests();
  ASSERT_EQ(requests.size(), 2u) << "the second request reached the parent once";
  EXPECT_EQ(requests[1].query, "Body=2");
  EXPECT_NE(requests[1].connection, requests[0].connection);
  EXPECT_TRUE(requests[1].tls);
  EXPECT_NE(requests[1].clientCertificateSubject.find("relay-client"), std::string::npos)
      << "the resumed session is the relay's: " << requests[1].clientCertificateSubject;
}

// The deployment's trust anchors vouch for the parent's HTTPS certificate
// where the system's CA store does not: only for the parent, only for a
// chain that ends at them, and never against a CA file the caller names.
TEST_F(RelayRequesterTest, TrustAnchorsVouchForTheParentOnly) {
  std::filesystem::create_directories(root_.Path() + "/pki");
  std::filesystem::create_directories(root_.Path() + "/foreign");
  testsupport::TestPKI pki(root_.Path() + "/pki");
  testsupport::TestPKI foreign(root_.Path() + "/foreign");
  const auto server = pki.Issue("parent");
  StandInParent parent("", server.certificate, server.key);
  Configure(parent.URL());
  const auto anchorsOf = [](const std::string& file) {
    return [file] {
      X509StorePtr store = NewX509Store();
      AddCertificateToStoreOnce(store.get(), ReadPEMCertificateFile(FileLocation(MakeRef(file))).get());
      return store;
    };
  };
  const std::string otherName = "https://localhost:" + std::to_string(parent.Port()) + "/cgi-bin/a";

  const struct {
    const char* name;
    std::string anchors;  // empty: no anchor source
    std::string url;
    std::string callerCAFile;
    bool reached;
  } cases[] = {
      {"no anchors: the system's store alone", "", parent.HTTPSURL("/cgi-bin/a"), "", false},
      {"the deployment's root", pki.Root().certificate, parent.HTTPSURL("/cgi-bin/a"), "", true},
      {"a foreign root", foreign.Root().certificate, parent.HTTPSURL("/cgi-bin/a"), "", false},
      {"a server that is not the parent", pki.Root().certificate, otherName, "", false},
      {"the caller's own CA file", pki.Root().certificate, parent.HTTPSURL("/cgi-bin/a"), foreign.Root().certificate,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = parent.Requests().size();
    RelayHTTPRequester requester(stop_, 42);
    if (!c.anchors.empty()) requester.SetParentTrustAnchors(anchorsOf(c.anchors));
    HTTPRequestOptions options = DefaultRequestOptions();
    if (!c.callerCAFile.empty()) options.caFile = FileLocation(MakeRef(c.callerCAFile));
    std::uint32_t status = 0;
    try {
      status = Get(requester, c.url, options);
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.reached) << e.what();
    }
    EXPECT_EQ(status, c.reached ? 200u : 0u);
    const auto requests = parent.Requests();
    ASSERT_EQ(requests.size(), before + (c.reached ? 1 : 0));
    if (c.reached) {
      EXPECT_TRUE(requests.back().tls);
    }
  }
}

TEST_F(RelayRequesterTest, TLS12AllowListMatchesAuthorities) {
  const struct {
    const char* list;
    const char* url;
    bool named;
  } cases[] = {
      {" PARENT.example:52311 , https://other.example:443/x", "http://parent.example:52311/a", true},
      {" PARENT.example:52311 , https://other.example:443/x", "https://other.example:443/y", true},
      {" PARENT.example:52311 , https://other.example:443/x", "https://third.example/", false},
      {"", "https://parent.example:52311/", false},
      {"parent.example:52311", "no-authority", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RelayHTTPRequester::AllowListNames(MakeRef(c.list), MakeRef(c.url)), c.named) << c.list << " " << c.url;
}

TEST_F(RelayRequesterTest, TargetClassificationAndPoolMatching) {
  Configure("http://parent.example:52311");
  EXPECT_TRUE(RelayHTTPRequester::MakeTarget(MakeRef("HTTPS://parent.example:52311/x"), false).isHTTPS);
  EXPECT_TRUE(RelayHTTPRequester::MakeTarget(MakeRef("http://parent.example:52311/x"), false).isParent);
  EXPECT_FALSE(RelayHTTPRequester::MakeTarget(MakeRef("http://other.example:52311/x"), false).isParent);
  EXPECT_FALSE(RelayHTTPRequester::MakeTarget(MakeRef("http://127.0.0.1:52314/x"), false).isParent)
      << "the local notification proxy";
  EXPECT_TRUE(RelayHTTPRequester::MakeTarget(MakeRef("http://127.0.0.1:52311/x"), false).isParent);

  EXPECT_TRUE(RelayHTTPRequester::PooledURLMatches(MakeRef("https://p:1/a"), MakeRef("http://p:1/b")));
  EXPECT_TRUE(RelayHTTPRequester::PooledURLMatches(MakeRef("http://p:1/a"), MakeRef("http://p:1/b")));
  EXPECT_FALSE(RelayHTTPRequester::PooledURLMatches(MakeRef("http://p:1/a"), MakeRef("HTTP://p:1/b")));
  EXPECT_FALSE(RelayHTTPRequester::PooledURLMatches(MakeRef("http://p:1/a"), MakeRef("https://p:1/b")));
  EXPECT_FALSE(RelayHTTPRequester::PooledURLMatches(MakeRef("https://p:1/a"), MakeRef("https://q:1/b")));
}

// The local proxy agent's notification port: its own override when set,
// else the HTTP port plus 3. A loopback URL on that port is the agent, not
// the parent.
TEST_F(RelayRequesterTest, ProxyAgentNotificationPortFollowsItsOverride) {
  const struct {
    const char* name;
    std::initializer_list<std::pair<std::string, std::string>> settings;
    std::uint32_t port;
  } cases[] = {
      {"default", {}, 52314},
      {"http-port", {{"_VLTRelay_HTTPServer_PortNumber", "8080"}}, 8083},
      {"override", {{"_Halyard_Notifications_PortOverride", "60000"}}, 60000},
      {"override-zero", {{"_Halyard_Notifications_PortOverride", "0"}}, 52314},
      {"foreign-key", {{"_ProxyAgent_Notifications_PortOverride", "60000"}}, 52314},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure("http://parent.example:52311", c.settings);
    EXPECT_EQ(GetHalyardNotificationPort(), c.port);
    const std::string agent = "http://127.0.0.1:" + std::to_string(c.port) + "/notify";
    EXPECT_FALSE(RelayHTTPRequester::MakeTarget(MakeRef(agent), false).isParent);
    EXPECT_TRUE(RelayHTTPRequester::MakeTarget(MakeRef("http://127.0.0.1:60001/x"), false).isParent);
  }
}

// Records what the persistent connection's handler was given.
struct HandlerRecord {
  int built = 0;
  std::uint32_t heartbeat = 0;
  bool hadConnection = false;
  std::uint64_t computerID = 0;
};

class RecordedHandler : public PersistentConnectionHandler {};

PersistentHandlerFactory Recorder(HandlerRecord& record) {
  return [&record](std::unique_ptr<PooledSender> connection, std::uint64_t computerID, Event&, Event&,
                   std::uint32_t heartbeat) {
    ++record.built;
    record.heartbeat = heartbeat;
    record.hadConnection = connection != nullptr && connection->socket != -1;
    record.computerID = computerID;
    return std::make_unique<RecordedHandler>();
  };
}

TEST_F(RelayRequesterTest, PersistentConnectionAttemptsByAnswerClass) {
  StandInParent parent;
  struct Case {
    const char* name;
    std::uint32_t status;
    std::size_t attempts;
    bool stopLine;
  } cases[] = {{"busy", 503, 5, true}, {"missing", 404, 1, true}, {"open", 200, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parent.ClearAnswers();
    const std::size_t before = parent.Requests().size();
    if (c.status != 200) parent.AnswerEverything(ScriptedAnswer{.status = c.status});
    // The retry interval of 0 lets the attempts follow each other at once.
    Configure(parent.URL(), {{"_VLTRelay_PersistentConnection_OpenParent", "1"},
                             {"_VLTRelay_PersistentConnection_RetryIntervalSeconds", "0"}});
    HandlerRecord record;
    RelayHTTPRequester requester(stop_, 77, Recorder(record));
    ASSERT_TRUE(requester.OpensParentPersistentConnection());
    LogCapture log;
    // As the persistent-connection plug-in asks for it (plain HTTP here).
    requester.OpenPersistentConnection(MakeRef(parent.URL()), 77);
    requester.PersistentConnectionTask();

    const auto requests = parent.Requests();
    ASSERT_EQ(requests.size() - before, c.attempts);
    const auto& r = requests.back();
    EXPECT_TRUE(r.tls == false);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("x-vlt-persistent-connection"), "1");
    EXPECT_EQ(r.Header("x-vlt-persistent-header"), "1");
    EXPECT_EQ(r.Header("x-vlt-persistentrelay-header"), "1");
    EXPECT_EQ(r.Header("x-veltro-zorezazo-computerid"), "77");
    const std::string target = parent.URL();
    EXPECT_EQ(log->Matching("debug", "Request Relay persistent connection to " + target).size(), c.attempts);
    for (std::size_t n = 1; n < c.attempts; ++n)
      EXPECT_EQ(log->Matching("debug", " - Attempt " + std::to_string(n)).size(), 1u) << n;
    EXPECT_EQ(log->Matching("debug", "Stopping to request Relay persistent connection").size(), c.stopLine ? 1u : 0u);
    if (c.status == 200) {
      EXPECT_EQ(record.built, 1);
      EXPECT_EQ(record.heartbeat, 60u);
      EXPECT_TRUE(record.hadConnection) << "the open connection goes to the handler";
      EXPECT_EQ(log->Matching("debug", "opened (heartbeat frequency to 60 seconds)").size(), 1u);
    } else {
      EXPECT_EQ(record.built, 0);
      EXPECT_EQ(log->Matching("critical", "Failed to open Relay persistent connection with " + target).size(),
                c.attempts);
    }
  }
}

TEST_F(RelayRequesterTest, PersistentAnswerWithoutHeartbeatAndFailedConnections) {
  StandInParent parent;
  parent.Answer("/", ScriptedAnswer{.times = 1});
  Configure(parent.URL(), {{"_VLTRelay_PersistentConnection_OpenParent", "1"},
                           {"_VLTRelay_PersistentConnection_RetryIntervalSeconds", "0"},
                           {"_VLTRelay_PersistentConnection_RetryLimit", "1"}});
  HandlerRecord record;
  RelayHTTPRequester requester(stop_, 5, Recorder(record));
  LogCapture log;
  requester.OpenPersistentConnection(MakeRef(parent.URL("/")), 9);
  requester.PersistentConnectionTask();
  EXPECT_EQ(record.built, 1);
  EXPECT_EQ(record.heartbeat, 0u);
  EXPECT_EQ(record.computerID, 9u) << "as asked by the plug-in";
  EXPECT_EQ(log->Matching("debug", "opened (heartbeat frequency to 0 seconds)").size(), 1u);
  EXPECT_EQ(log->Matching("debug", "OpenPersistentConnection request received from client ID = 9").size(), 1u);

  // A cut connection is an error status of 500, retried up to the limit.
  parent.AnswerEverything(ScriptedAnswer{.cutConnection = true});
  log->Clear();
  requester.PersistentRequestEvent().Signal();
  requester.PersistentConnectionTask();
  EXPECT_EQ(log->Matching("critical", "An error occurred while opening a relay persistent connection to ").size(), 2u);
  EXPECT_EQ(log->Matching("debug", "Stopping to request Relay persistent connection").size(), 1u);

  // The stop event ends the task while it waits.
  stop_.Signal();
  requester.PersistentConnectionTask();
}

TEST_F(RelayRequesterTest, PersistentConnectionByDefaultGoesToTheParentOverHTTPS) {
  StandInParent parent;  // plain HTTP only: the TLS handshake fails
  Configure(parent.URL(), {{"_VLTRelay_PersistentConnection_OpenParent", "1"},
                           {"_VLTRelay_PersistentConnection_RetryLimit", "0"}});
  HandlerRecord record;
  RelayHTTPRequester requester(stop_, 5, Recorder(record));
  LogCapture log;
  requester.PersistentRequestEvent().Signal();
  requester.PersistentConnectionTask();
  const std::string target = "https://127.0.0.1:" + std::to_string(parent.Port());
  EXPECT_EQ(log->Matching("debug", "Request Relay persistent connection to " + target).size(), 1u);
  EXPECT_EQ(log->Matching("critical", "An error occurred while opening a relay persistent connection to " + target + ": ")
                .size(),
            1u);
  EXPECT_EQ(log->Matching("debug", "Stopping to request Relay persistent connection").size(), 1u);
  EXPECT_EQ(record.built, 0);
}

TEST_F(RelayRequesterTest, NoPersistentConnectionWhenSwitchedOff) {
  Configure("http://127.0.0.1:1");
  HandlerRecord record;
  RelayHTTPRequester requester(stop_, 5, Recorder(record));
  EXPECT_FALSE(requester.OpensParentPersistentConnection());
}

// Every transfer asks the settings for its proxy: the exception list and the
// downstream switch decide per transfer whether it goes through the proxy or
// direct. A real proxy (squid) marks what it forwarded with "Via" and logs it.
TEST_F(RelayRequesterTest, ProxyPerTransferFollowsTheExceptionList) {
  if (!testsupport::SquidProxy::Available()) GTEST_SKIP() << testsupport::SquidProxy::MissingMessage();
  testsupport::SquidProxy squid;
  StandInParent parent;
  struct Case {
    const char* name;
    bool proxyConfigured;
    const char* exceptions;  // nullptr: the default list
    bool downstream;
    const char* useForDownstream;
    bool throughProxy;
  };
  const Case cases[] = {
      {"no-proxy", false, nullptr, false, "0", false},
      {"proxied", true, "intranet.example", false, "0", true},
      {"default-exceptions", true, nullptr, false, "0", false},
      {"listed-address", true, "intranet.example, 127.0.0.1", false, "0", false},
      {"downstream-direct", true, "intranet.example", true, "0", false},
      {"downstream-proxied", true, "intranet.example", true, "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> settings;
    if (c.proxyConfigured) {
      settings.emplace_back("_Keystone Server_ClientRegister_ProxyServer", "127.0.0.1");
      settings.emplace_back("_Keystone Server_ClientRegister_ProxyPort", std::to_string(squid.Port()));
    }
    if (c.exceptions != nullptr) settings.emplace_back("_Keystone Server_ClientRegister_ProxyExceptionList", c.exceptions);
    settings.emplace_back("_Keystone Server_ClientRegister_ProxyUseForDownstreamComm", c.useForDownstream);
    std::string text = OneEntry(std::string(ClientPrefix) + "__Relay_Control_Server1", "value", parent.URL());
    for (const auto& [key, value] : settings) text += OneEntry(std::string(ClientPrefix) + key, "value", value);
    Write(RelayConfig, text);
    ResetConfigFilesForTesting();

    RelayHTTPRequester requester(stop_, 42);
    const std::string path = std::string("/cgi-bin/proxy-case/") + c.name;
    const std::size_t before = parent.Requests().size();
    RecordingReceiver receiver;
    requester.Request(HTTPMethod::Get, MakeRef(parent.URL(path)), receiver, EmptyDataReader::Instance(), 0, {},
                      nullptr, c.downstream, false, DefaultRequestOptions());
    EXPECT_EQ(receiver.status, 200u);
    const auto requests = parent.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& seen = requests.back();
    EXPECT_EQ(seen.path, path);
    if (c.throughProxy) {
      EXPECT_NE(seen.Header("Via").find("vlt-test-proxy"), std::string::npos) << "Via: " << seen.Header("Via");
      EXPECT_TRUE(squid.WaitForAccessLog(path)) << squid.AccessLog();
    } else {
      EXPECT_FALSE(seen.HasHeader("Via")) << seen.Header("Via");
      EXPECT_EQ(squid.AccessLog().find(path), std::string::npos);
    }
  }
}

// The requester keeps what it read from the settings between requests, so
// every way they change must reach the very next request: the file edited,
// the relay's own write, and a proxy password changed in the protected value
// store alone (the configuration files stay as they were).
TEST_F(RelayRequesterTest, SettingsChangesReachTheNextRequest) {
  ForgetProtectedStoreCaches();
  StandInParent parent;
  testsupport::LoopbackHTTPServer proxy(
      [](const testsupport::RecordedRequest&) { return testsupport::LoopbackHTTPServer::Answer(200, "OK", "proxied"); });
  testsupport::LoopbackHTTPServer server(
      [](const testsupport::RecordedRequest&) { return testsupport::LoopbackHTTPServer::Answer(200, "OK", "direct"); });
  // Not the parent: "localhost" is another authority than the parent's.
  const std::string target = "http://localhost:" + std::to_string(server.Port()) + "/data";
  std::map<std::string, std::string> settings = {
      {"__Relay_Control_Server1", parent.URL()},
      {"_GatherService_ForwardGet_UserAgentOverride", "agent one"},
  };
  const auto writeFile = [&] {
    std::string text;
    for (const auto& [key, value] : settings) text += OneEntry(std::string(ClientPrefix) + key, "value", value);
    Write(RelayConfig, text);
  };
  const auto storePassword = [](const char* legacyForm) {
    ASSERT_TRUE(SetRelayProtectedValue(MakeRef("Proxy_Password"), MakeRef(legacyForm)));
  };
  writeFile();
  ResetConfigFilesForTesting();
  RelayHTTPRequester requester(stop_, 42);

  struct Step {
    const char* name;
    std::function<void()> change;
    bool throughProxy;
    const char* userAgent;
    const char* proxyAuthorization;  // nullptr: none sent
  };
  const Step steps[] = {
      {"as configured at first", [] {}, false, "agent one", nullptr},
      {"the user agent edited in the file",
       [&] {
         settings["_GatherService_ForwardGet_UserAgentOverride"] = "agent two";
         writeFile();
       },
       false, "agent two", nullptr},
      {"a proxy with a user edited in, its password in the store",
       [&] {
         storePassword("{obf}Zmlyc3Q=");  // "first"
         settings["_Keystone Server_ClientRegister_ProxyServer"] = "127.0.0.1";
         settings["_Keystone Server_ClientRegister_ProxyPort"] = std::to_string(proxy.Port());
         settings["_Keystone Server_ClientRegister_ProxyUser"] = "user";
         settings["_Keystone Server_ClientRegister_ProxyAuthMethodsAllowed"] = "basic";
         settings["_Keystone Server_ClientRegister_ProxyExceptionList"] = "intranet.example";
         writeFile();
       },
       true, "agent two", "Basic dXNlcjpmaXJzdA=="},
      {"the password changed in the store alone", [&] { storePassword("{obf}c2Vjb25k"); },  // "second"
       true, "agent two", "Basic dXNlcjpzZWNvbmQ="},
      {"the proxy removed by the relay's own write",
       [] {
         ASSERT_TRUE(WriteSettingString(2, MakeRef("Keystone Server"), MakeRef("ClientRegister"),
                                        MakeRef("ProxyServer"), MakeRef("")));
       },
       false, "agent two", nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::size_t proxied = proxy.Requests().size();
    const std::size_t direct = server.Requests().size();
    EXPECT_EQ(Get(requester, target, DefaultRequestOptions()), 200u);
    testsupport::LoopbackHTTPServer& reached = step.throughProxy ? proxy : server;
    const auto requests = reached.Requests();
    ASSERT_EQ(requests.size(), (step.throughProxy ? proxied : direct) + 1);
    EXPECT_EQ((step.throughProxy ? server : proxy).Requests().size(), step.throughProxy ? direct : proxied);
    const testsupport::RecordedRequest& seen = requests.back();
    EXPECT_EQ(seen.target, step.throughProxy ? target : "/data");
    const auto header = [&](const char* name) {
      const auto found = seen.headers.find(name);
      return found == seen.headers.end() ? std::string("<none>") : found->second;
    };
    EXPECT_EQ(header("user-agent"), step.userAgent);
    EXPECT_EQ(header("proxy-authorization"), step.proxyAuthorization ? step.proxyAuthorization : "<none>");
  }
  ForgetProtectedStoreCaches();
}

TEST_F(RelayRequesterTest, DMZSettingsAreReadOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    bool parent, child;
    std::vector<std::string> urls;
    std::uint16_t plumberPort;
  };
  const Case cases[] = {
      {"nothing", {}, false, false, {}, 52312},
      {"children", {{"_VLTRelay_DMZ_ParentEnable", "1"}, {"_VLTRelay_DMZ_ChildRelayHosts", " a , ,b "}}, true, false,
       {"https://a:52311", "https://b:52311"}, 52312},
      {"children-without-parent", {{"_VLTRelay_DMZ_ChildRelayHosts", "a"}}, false, false, {}, 52312},
      {"port", {{"_VLTRelay_HTTPServer_PortNumber", "8080"}, {"_VLTRelay_DMZ_ChildEnable", "1"}}, false, true, {}, 8081},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = OneEntry(std::string(ClientPrefix) + "__VLTRelay_DMZ_ParentRelay", "value", "192.0.2.1");
    for (const auto& [key, value] : c.settings) text += OneEntry(std::string(ClientPrefix) + key, "value", value);
    Write(RelayConfig, text);
    ResetConfigFilesForTesting();
    ReloadDMZConfigurationForTesting();
    const DMZConfiguration& dmz = GetDMZConfiguration();
    EXPECT_EQ(dmz.parentEnabled, c.parent);
    EXPECT_EQ(dmz.childEnabled, c.child);
    EXPECT_EQ(dmz.keepAliveInterval, 60'000'000);
    EXPECT_EQ(dmz.plumberServerPort, c.plumberPort);
    std::vector<std::string> urls;
    for (const auto& u : dmz.childRelayURLs) urls.emplace_back(AsStringView(u.Ref()));
    EXPECT_EQ(urls, c.urls);
    // A DMZ relay forgets the parent it served in its last run.
    EXPECT_EQ(std::string(AsStringView(dmz.GetParentRelay().Ref())), c.child ? "" : "192.0.2.1");
  }
  Write(RelayConfig, OneEntry(std::string(ClientPrefix) + "_VLTRelay_DMZ_ParentRelayIPs", "value", "192.0.2.5, 192.0.2.6"));
  ResetConfigFilesForTesting();
  auto listed = [] {
    std::vector<std::string> texts;
    for (const auto& address : ReadParentRelayIPs()) texts.emplace_back(AsStringView(address.Ref()));
    return texts;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"192.0.2.5", "192.0.2.6"}));
  Write(RelayConfig, "");
  ResetConfigFilesForTesting();
  EXPECT_TRUE(listed().empty());
  ReloadDMZConfigurationForTesting();
}

// An inner relay asks each child relay in its DMZ for a connection; a 200
// answer's connection becomes a tunnel end, which keeps the child from being
// asked again until the end has stopped and was collected.
TEST_F(RelayRequesterTest, DMZConnectionsToChildRelays) {
  std::filesystem::create_directories(root_.Path() + "/pki");
  testsupport::TestPKI pki(root_.Path() + "/pki");
  const auto server = pki.Issue("child");
  StandInParent child("", server.certificate, server.key, pki.Root().certificate);
  const std::string port = std::to_string(child.Port());
  // "localhost": the child is not on the parent's address, as in a real DMZ.
  Configure("http://127.0.0.1:1", {{"_VLTRelay_DMZ_ParentEnable", "1"},
                                   {"_VLTRelay_DMZ_ChildRelayHosts", "localhost"},
                                   {"_VLTRelay_HTTPServer_PortNumber", port}});
  // Where the original client certificate would be (there is none).
  Write(RelayConfig, Read(RelayConfig) + "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " +
                         PathOf("/var/opt/VLTRelay") + "\n");
  ResetConfigFilesForTesting();
  ReloadDMZConfigurationForTesting();
  const std::string childURL = "https://localhost:" + port;

  struct Tunnels {
    int built = 0;
    bool hadSocket = false;
    std::uint16_t localPort = 0;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  } tunnels;
  class FakeEnd : public DMZTunnelEnd {
   public:
    explicit FakeEnd(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}
    bool IsRunning() override { return *running_; }

   private:
    std::shared_ptr<std::atomic<bool>> running_;
  };
  bool customCA = false;
  RelayHTTPRequester requester(stop_, 42);
  EXPECT_FALSE(requester.OpensChildDMZConnections()) << "no tunnel code yet";
  requester.SetDMZCAFileForTesting(FileLocation(MakeRef(pki.Root().certificate)));
  requester.SetCustomCAInUse([&customCA] { return customCA; });
  requester.SetDMZTunnelFactory([&tunnels](std::unique_ptr<PooledSender> connection, std::uint16_t localPort) {
    ++tunnels.built;
    tunnels.hadSocket = connection != nullptr && connection->socket != -1;
    tunnels.localPort = localPort;
    *tunnels.running = true;
    return std::make_unique<FakeEnd>(tunnels.running);
  });
  ASSERT_TRUE(requester.OpensChildDMZConnections());
  LogCapture log;

  requester.OpenChildDMZConnections();
  ASSERT_EQ(child.Requests().size(), 1u);
  const auto first = child.Requests()[0];
  EXPECT_TRUE(first.tls);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.Header("x-vlt-dmz-persistent-header"), "1");
  EXPECT_EQ(tunnels.built, 1);
  EXPECT_TRUE(tunnels.hadSocket) << "the open connection goes to the tunnel end";
  EXPECT_EQ(tunnels.localPort, child.Port()) << "onward to the relay's own HTTP port";
  EXPECT_TRUE(requester.IsPlumberRunning(MakeRef(childURL)));

  requester.OpenChildDMZConnections();
  EXPECT_EQ(child.Requests().size(), 1u) << "a running tunnel: the child is not asked";
  requester.CollectStoppedPlumbers();
  EXPECT_TRUE(log->Matching("debug", "Garbage collect persistent connection").empty());
  *tunnels.running = false;
  requester.CollectStoppedPlumbers();
  EXPECT_EQ(log->Matching("debug", "Garbage collect persistent connection to " + childURL).size(), 1u);
  EXPECT_FALSE(requester.IsPlumberRunning(MakeRef(childURL)));
  requester.OpenChildDMZConnections();
  EXPECT_EQ(child.Requests().size(), 2u);
  EXPECT_EQ(tunnels.built, 2);
  *tunnels.running = false;
  requester.CollectStoppedPlumbers();

  // Refusals: a 403 is asked again with the original certificate only under
  // a custom CA; 500 and 501 are not reported as failures.
  struct Refusal {
    const char* name;
    ScriptedAnswer answer;
    bool customCA;
    std::size_t requests;
    bool failureLine;
    bool errorLine;
  };
  const Refusal refusals[] = {
      {"forbidden", ScriptedAnswer{.status = 403}, false, 1, true, false},
      {"forbidden-custom-ca", ScriptedAnswer{.status = 403}, true, 2, true, false},
      {"server-error", ScriptedAnswer{.status = 501}, false, 1, false, false},
      {"cut", ScriptedAnswer{.cutConnection = true}, false, 1, false, true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    child.ClearAnswers();
    child.AnswerEverything(r.answer);
    customCA = r.customCA;
    log->Clear();
    const std::size_t before = child.Requests().size();
    requester.OpenChildDMZConnections();
    EXPECT_EQ(child.Requests().size() - before, r.requests);
    EXPECT_EQ(tunnels.built, 2);
    EXPECT_EQ(log->Matching("debug", "Failed to request a DMZ connection to " + childURL + " (HTTP Status ").size(),
              r.failureLine ? 1u : 0u);
    EXPECT_EQ(log->Matching("debug", "An error occurred while opening a DMZ connection to " + childURL + ": ").size(),
              r.errorLine ? 1u : 0u);
  }
  ReloadDMZConfigurationForTesting();
}

std::size_t OpenDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The tunnel to a DMZ child relay and the persistent connection to the parent
// are tried again and again while their far end refuses or cuts them: no
// attempt may leave its socket open, or the relay runs out of descriptors.
TEST_F(RelayRequesterTest, RefusedPersistentConnectionsLeaveNoDescriptorOpen) {
  testsupport::ReservedLoopbackPort refusing;  // bound, never listening: every connect is refused
  StandInParent cutting;
  cutting.AnswerEverything(ScriptedAnswer{.cutConnection = true});
  const std::string refusingPort = std::to_string(refusing.Port());
  Configure("http://127.0.0.1:" + refusingPort, {{"_VLTRelay_DMZ_ParentEnable", "1"},
                                                  {"_VLTRelay_DMZ_ChildRelayHosts", "127.0.0.1"},
                                                  {"_VLTRelay_HTTPServer_PortNumber", refusingPort},
                                                  {"_VLTRelay_PersistentConnection_OpenParent", "1"},
                                                  {"_VLTRelay_PersistentConnection_RetryIntervalSeconds", "0"},
                                                  {"_VLTRelay_PersistentConnection_RetryLimit", "0"}});
  ReloadDMZConfigurationForTesting();
  HandlerRecord record;
  RelayHTTPRequester requester(stop_, 5, Recorder(record));
  int tunnels = 0;
  requester.SetDMZTunnelFactory([&tunnels](std::unique_ptr<PooledSender>, std::uint16_t) -> std::unique_ptr<DMZTunnelEnd> {
    ++tunnels;
    return nullptr;
  });
  ASSERT_TRUE(requester.OpensChildDMZConnections());
  LogCapture log;

  const struct {
    const char* name;
    std::function<void()> attempt;
  } cases[] = {
      {"tunnel-refused", [&] { requester.OpenChildDMZConnections(); }},
      {"parent-refused",
       [&] {
         requester.OpenPersistentConnection(MakeRef("http://127.0.0.1:" + refusingPort), 5);
         requester.PersistentConnectionTask();
       }},
      {"parent-cut",
       [&] {
         requester.OpenPersistentConnection(MakeRef(cutting.URL()), 5);
         requester.PersistentConnectionTask();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.attempt();  // what the first attempt sets up once (library state, loaded files) is not a leak
    log->Clear();
    const std::size_t before = OpenDescriptorCount();
    for (int n = 0; n < 20; ++n) c.attempt();
    // The stand-in's end of a cut connection closes on its own thread's time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t after = OpenDescriptorCount();
    while (after > before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      after = OpenDescriptorCount();
    }
    EXPECT_LE(after, before);
    EXPECT_EQ(log->Matching("debug", "An error occurred while opening a DMZ connection to ").size() +
                  log->Matching("critical", "An error occurred while opening a relay persistent connection to ").size(),
              20u)
        << "every attempt failed";
  }
  EXPECT_EQ(tunnels, 0);
  EXPECT_EQ(record.built, 0);
  ReloadDMZConfigurationForTesting();
}

// A relay in a DMZ sends its parent's requests to the tunnel's local
// listener while that is up, naming its own address on the tunnel (the
// inner relay takes the requests for this relay's, not its own machine's).
// A copy of that header among the caller's (a client's own, passed on) does
// not go along: the inner relay hears one address, this relay's.
TEST_F(RelayRequesterTest, DMZRelaySendsParentRequestsThroughTheTunnelListener) {
  StandInParent parent;
  StandInParent listener;  // in place of the tunnel's local end
  Configure(parent.URL(), {{"_VLTRelay_DMZ_ChildEnable", "1"},
                           {"_VLTRelay_DMZ_PlumberServerPort", std::to_string(listener.Port())}});
  ReloadDMZConfigurationForTesting();
  DMZConfiguration& dmz = GetDMZConfiguration();
  dmz.SetParentRelay(MakeRef("192.0.2.10"));
  dmz.SetTunnelLocalAddress(MakeRef("198.51.100.7"));
  RelayHTTPRequester requester(stop_, 42);
  const HTTPRequestHeaders headers = {{"x-test", "kept"}};

  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/direct"), DefaultRequestOptions(), headers), 200u);
  ASSERT_EQ(parent.Requests().size(), 1u) << "no tunnel listener: straight to the parent";
  EXPECT_FALSE(parent.Requests()[0].HasHeader("x-vlt-dmz-address"));

  dmz.SetServerUp(true);
  const HTTPRequestHeaders withForged = {{"x-test", "kept"}, {"X-VLT-DMZ-Address", "192.0.2.66"}};
  EXPECT_EQ(Get(requester, parent.URL("/cgi-bin/tunnelled?q=1"), DefaultRequestOptions(), withForged), 200u);
  EXPECT_EQ(Get(requester, "http://192.0.2.10:52311/cgi-bin/served", DefaultRequestOptions(), headers), 200u);
  EXPECT_EQ(parent.Requests().size(), 1u);
  const auto through = listener.Requests();
  ASSERT_EQ(through.size(), 2u);
  EXPECT_EQ(through[0].path, "/cgi-bin/tunnelled");
  EXPECT_EQ(through[0].query, "q=1");
  EXPECT_EQ(through[1].path, "/cgi-bin/served");
  for (const auto& r : through) {
    std::vector<std::string> named;
    for (const auto& [name, value] : r.headers)
      if (Ascii::EqualIgnoringCase(MakeRef(name), MakeRef("x-vlt-dmz-address"))) named.push_back(value);
    EXPECT_EQ(named, std::vector<std::string>{"198.51.100.7"}) << r.path;
    EXPECT_EQ(r.Header("x-test"), "kept");
  }
  dmz.SetServerUp(false);
  ReloadDMZConfigurationForTesting();
}

}  // namespace

}  // namespace relay_http_requester_test
