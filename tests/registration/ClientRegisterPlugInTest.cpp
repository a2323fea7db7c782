// The registration plug-ins behind the server core on loopback, forwarding
// to the stand-in parent: exact bodies and headers of every request type,
// single and bulk registrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPServer.h"
#include "http/server/ServerTestSupport.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "formats/json/JSONParser.h"
#include "formats/url/URLInfo.h"
#include "registration/BulkClientRegisterPlugIn.h"
#include "registration/BulkRegistrationDocuments.h"
#include "registration/ClientCommandSource.h"
#include "registration/ClientRegisterSettings.h"
#include "http/server/CGIParameterMgr.h"
#include "registration/RegistrationPlugIns.h"
#include "registration/RegistrationRequest.h"
#include "registration/RelayRegistrationList.h"
#include "registration/RegistrationTestSupport.h"
#include "relay/RelayTestSupport.h"
#include "support/LoopbackHTTPServer.h"
#include "../tools/parent/StandInParent.h"

namespace {

using regtest::Answer;
using regtest::Get;

const std::string ParentRelayURLKey = relaytest::RelaySettingSection("Keystone Server", "ClientRegister", "ParentRelayURL");
// A complete registration request with Body=0, meaning the client has no computer ID yet and takes
// the one in the parent's answer. Tests append further parameters to it.
const std::string RegisterTarget = "/ClientRegister?RequestType=RegisterMe60&Body=0&SequenceNumber=3&ClientVersion=11.0.7.61";

class ClientRegisterPlugInTest : public ::testing::Test {
 protected:
  ClientRegisterPlugInTest() {
    // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the whole
    // test process. Ignored, it becomes an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    settings_[ParentRelayURLKey] = {{"value", parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")}};
    root_.WriteRelayConfig(settings_);
    // The tables must exist before the list is opened on the same database file.
    RelayRegistrationList::CreateOrMigrateSchema(Database());
    list_ = std::make_unique<RelayRegistrationList>(Database(), 86'400'000'000LL);
    // This is the relay's own computer ID. It comes back as the answer to GetComputerID, as
    // ParentID=34 in forwarded registrations and as r:34(thishost) in the relay chain.
    list_->SetComputerID(34);
  }
  ~ClientRegisterPlugInTest() override {
    // The thread is not joinable when Start was not called or when the test has already joined it.
    // Otherwise it has to be stopped and joined here: destroying a joinable std::thread ends the
    // process, and the server uses members that are about to go away.
    if (thread_.joinable()) {
      stop_.Signal();
      thread_.join();
    }
  }
  FileLocation Database() const { return FileLocation(MakeRef(root_ / "registrationlist.db")); }

  // Records `id` as a client registered from `address`.
  void RegisterAt(std::uint64_t id, const char* address) {
    RegistrationRequest r =
        ParseRegistrationRequest(MakeRef("Body=" + std::to_string(id) + "&ClientVersion=11.0.1"), HTTPHeaderMap());
    // Set by hand, because this registration goes straight into the list and does not pass through
    // the plug-in, which would fill in the relay's ID.
    r.ParentID = 34;
    list_->Register(r, IPAddress(MakeRef(address)));
  }

  // Replaces one variable and writes the whole set again, so what earlier calls configured stays
  // in force. It works before Start and while the server runs.
  void Setting(const std::string& variable, const std::string& value) {
    settings_[relaytest::RelaySettingSection("Keystone Server", "ClientRegister", variable)] = {{"value", value}};
    root_.WriteRelayConfig(settings_);
  }

  void Start(std::int32_t authenticationMode = 0) {
    configuration_.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // chosen number is read back from the listener below.
    configuration_.PortNumber = 0;
    configuration_.ServerRootPath = FileLocation(MakeRef(root_.Path()));
    configuration_.HttpLogDirectoryPath.reset();
    RegisterRegistrationPlugIns(plugIns_, *list_, requester_, deployment_, authenticationMode, commands_,
                                isParent_);
    // The listener is created before the server and its thread, so port_ is known when Start
    // returns and a test can connect right away.
    listeners_.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration_);
    server_ = std::make_unique<servertest::TunnelMarkingServer>(configuration_, plugIns_, stop_, &types_, &listeners_);
    port_ = listeners_.front().LocalPort();
    // Run occupies this thread until stop_ is signalled, by the destructor or by a test that
    // measures the stop itself.
    thread_ = std::thread([this] { server_->Run(); });
  }

  // The headers of an answer that the registration plug-in produced itself, with status 200 and
  // x-veltro-zorezazo-status 1. The 405 and 301 answers lack the server header, so this check does
  // not fit them.
  static void ExpectStandardHeaders(const Answer& a) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("server"), "VeltroHTTPServer/11.0.7.61");
    EXPECT_EQ(a.Header("x-veltro-localrelay-version"), "11.0.7.61");
    EXPECT_EQ(a.Header("x-veltro-authenticating"), "false");
    EXPECT_EQ(a.Header("x-corvin-site-gather-url"), "http://gather.example:52311/cgi-bin/zodudiveve/gather.exe?x=1");
    EXPECT_EQ(a.Header("x-veltro-zorezazo-status"), "1");
  }

  // Members are destroyed in reverse order of declaration, so this order matters: the server goes
  // before the listeners, the event, the plug-in table and the configuration it was given, and the
  // private directory outlives the list whose database lies in it.
  relaytest::PrivateRoot root_;
  relaytest::PrivateRoot::Sections settings_;
  standin::StandInParent parent_;
  regtest::FakeDeployment deployment_;
  std::unique_ptr<RelayRegistrationList> list_;
  regtest::URLRecordingRequester requester_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInTable plugIns_;
  ContentTypeTable types_;
  Event stop_;
  std::vector<ListeningSocket> listeners_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  unsigned short port_ = 0;
  // With no command source, command polls and notification requests are answered as unknown
  // request types.
  ClientCommandSource* commands_ = nullptr;
  std::function<bool(const IPAddress&)> isParent_;
};

TEST_F(ClientRegisterPlugInTest, SmallRequestTypesAndProtocolErrors) {
  Start();
  // The rows show that the type's value is compared without regard to case (VERSION works), but
  // the parameter's name is not: requesttype counts as no type given. These errors are sent with
  // status 200 and can be told apart by the body alone.
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/ClientRegister?RequestType=VERSION", 200, "\r\nClientRegister\r\nVersion 11.0.7.61\r\n"},
      {"GET", "/cgi-bin/zodudiveve/ClientRegister.exe?RequestType=Version", 200,
       "\r\nClientRegister\r\nVersion 11.0.7.61\r\n"},
      {"GET", "/ClientRegister?requesttype=Version", 200,
       "\r\nError: no query parameters specified -- unknown request type\r\n"},
      {"POST", "/ClientRegister", 200, "\r\nError: no query parameters specified -- unknown request type\r\n"},
      {"GET", "/ClientRegister?RequestType=Bogus", 200, "\r\nError: unknown request type\r\n"},
      {"GET", "/ClientRegister?RequestType=GetComputerID", 200, "Success\r\n34\r\n"},
      {"GET", "/ClientRegister?RequestType=IsDescendant", 200, "Success\r\nfalse\r\n"},
  };
  for (const Case& c : cases) {
    const Answer a = regtest::Exchange(port_, c.method + " " + c.target +
                                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                  "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    ExpectStandardHeaders(a);
  }
  EXPECT_EQ(Get(port_, "/ClientRegister?RequestType=GetComputerID").Header("x-veltro-zorezazo-getcomputerid-result"),
            "34");

  // A known request type sent by POST is refused outright with 405 and without the usual headers.
  // The POST in the table above has no query at all and gets the 200 error text instead.
  const Answer post = regtest::Exchange(port_, "POST /ClientRegister?RequestType=Version HTTP/1.1\r\nHost: x\r\n"
                                               "Connection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.Header("x-veltro-zorezazo-status"), "0");
  EXPECT_FALSE(post.Has("server"));
  EXPECT_FALSE(post.Has("x-veltro-localrelay-version"));

  // Status 0 stands for a connection that ended without an answer: 12x is not a number, and the
  // request is dropped and not answered.
  EXPECT_EQ(Get(port_, "/ClientRegister?RequestType=IsDescendant&ComputerID=12x").status, 0);
}

// Keeps the lines of one category from any thread while installed.
class RecordedLines : public LogSink {
 public:
  // The test below looks for critical lines, so a message logged under another category is not
  // kept and would make it fail.
  bool IsEnabled(UStringRef<UTF8> category) override { return AsStringView(category) == "critical"; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8> message, bool) override {
    // Server threads add lines while the test thread may be reading them. Matching takes the same
    // mutex and returns copies, so its caller holds nothing that a later line could move.
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back(AsStringView(message));
  }
  std::vector<std::string> Matching(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Until the relay keeps notifications, command polls and notification
// requests get the unknown-type answer (clients poll again later rather than
// at once), and the log names each such type once, not once per poll.
TEST_F(ClientRegisterPlugInTest, TypesThatNeedNotificationsAreAnsweredAsUnknownAndLoggedOnce) {
  const auto lines = std::make_shared<RecordedLines>();
  // The earlier sink is kept so that it can be put back before the test ends; the log would
  // otherwise go on writing to this test's recorder in later tests.
  const std::shared_ptr<LogSink> previous = InstallLogSink(lines);
  Start();
  // Eight polls in two rounds lead to three lines: FetchCommands and fetchcommands count as one
  // type, and the second round adds none.
  for (int round = 0; round < 2; ++round) {
    for (const char* type : {"FetchCommands", "fetchcommands", "NotifyClient", "NotifyAllClients"}) {
      SCOPED_TRACE(type);
      const Answer a = Get(port_, std::string("/ClientRegister?RequestType=") + type + "&ComputerID=5");
      EXPECT_EQ(a.body, "\r\nError: unknown request type\r\n");
      ExpectStandardHeaders(a);
    }
  }
  InstallLogSink(previous);
  EXPECT_EQ(lines->Matching("ClientRegister request type"),
            (std::vector<std::string>{
                "ClientRegister request type FetchCommands is not available in this relay yet: answered as an "
                "unknown request type",
                "ClientRegister request type NotifyClient is not available in this relay yet: answered as an "
                "unknown request type",
                "ClientRegister request type NotifyAllClients is not available in this relay yet: answered as an "
                "unknown request type"}));
  EXPECT_TRUE(lines->Matching("Uncaught exception").empty());
}

// The notification code as the plug-in sees it: requests it was handed and
// the commands it holds for one computer.
class FakeCommands : public ClientCommandSource {
 public:
  std::vector<std::string> requests;
  ClientCommandState state;
  // 0 means that no one has asked since the last reset, which is how a test sees that a poll did
  // not reach the queue.
  std::uint64_t askedFor = 0;
  void AddNotifyRequest(const CGIParameterMgr& parameters) override {
    // Keeps the type as the client spelled it, so a test can also see that the plug-in passes the
    // parameters on without changing their case.
    requests.emplace_back(AsStringView(parameters.GetValue(MakeRef("RequestType"))));
  }
  ClientCommandState TakeClientCommands(std::uint64_t computerID) override {
    askedFor = computerID;
    // Hands the state over and leaves an empty one behind, so a second poll finds nothing unless
    // the test fills state again.
    return std::exchange(state, ClientCommandState());
  }
  std::vector<KnownSiteVersion> GetKnownSiteVersions() override {
    // The two sites cover both forms of a site line. A hash of 0 gives "0 17", the flag 0 and the
    // version; a hash other than 0 gives "1 3000000000", the flag 1 and the hash, and version 9 is
    // not sent. 3000000000 does not fit a signed 32-bit number, so a wrong type on the way would
    // show.
    return {{CopiedUString<UTF8>(MakeRef("http://a.example/actionsite")), 17, 0},
            {CopiedUString<UTF8>(MakeRef("http://b.example/custom")), 9, 3000000000u}};
  }
  std::uint32_t GetMailboxVersionHash(std::uint64_t) override { return 4242; }
};

// Strips the random sequence numbers from the command lines.
std::string WithoutSequence(std::string body) {
  // Handles the first line of each kind, which is enough because a poll here carries at most one
  // of each.
  for (const char* header : {"x-vlt-command-register: ", "x-vlt-command-forcerefresh: ", "x-vlt-command-resendreport: "}) {
    std::size_t at = body.find(header);
    if (at == std::string::npos) continue;
    at += std::string(header).size();
    // Replaces the first run of digits after the name: "x-vlt-command-resendreport: 123 5 9"
    // becomes "x-vlt-command-resendreport: # 5 9", so the arguments are still compared. If no
    // digit follows, the text stays as it is and the missing number shows up as a difference.
    const std::size_t end = body.find_first_not_of("0123456789", at);
    if (end != at) body.replace(at, end - at, "#");
  }
  return body;
}

TEST_F(ClientRegisterPlugInTest, NotificationRequestsComeFromTheParentOnly) {
  FakeCommands commands;
  commands_ = &commands;
  // Stands in for the relay's knowledge of its parent. It must be set before Start, which passes
  // it to the plug-ins together with the command source.
  isParent_ = [](const IPAddress& peer) { return peer == IPAddress(MakeRef("127.0.0.1")); };
  Start();
  const Answer fromParent = Get(port_, "/ClientRegister?RequestType=NotifyClient&Body=ForceRefresh&ComputerID=5");
  EXPECT_EQ(fromParent.body, "Success\r\n1\r\n");
  ExpectStandardHeaders(fromParent);
  EXPECT_EQ(Get(port_, "/ClientRegister?RequestType=notifyallclients&Body=ForceRefresh").body, "Success\r\n1\r\n");
  const Answer other = Get(port_, "/ClientRegister?RequestType=NotifyAllClients&Body=ForceRefresh", "", "127.0.0.2");
  EXPECT_EQ(other.status, 403);
  // A DMZ tunnel's stream comes from below, whatever address it was given.
  const Answer tunnel =
      Get(port_, "/ClientRegister?RequestType=NotifyAllClients&Body=ForceRefresh", "x-test-dmz-stream: 1\r\n");
  EXPECT_EQ(tunnel.status, 403);
  // The two refused requests never got as far as the command source, and the accepted ones arrive
  // with their type spelled as sent.
  EXPECT_EQ(commands.requests, (std::vector<std::string>{"NotifyClient", "notifyallclients"}));
}

TEST_F(ClientRegisterPlugInTest, ACommandPollCarriesTheQueuedCommandsOnceThenTheSites) {
  FakeCommands commands;
  commands_ = &commands;
  RegisterAt(77, "127.0.0.1");
  Start();
  const std::string sites =
      "x-vlt-command-hasiteversion: http://a.example/actionsite 0 17\r\n"
      "x-vlt-command-hasiteversion: http://b.example/custom 1 3000000000\r\n";
  // the gather site URL's last segment becomes the computer's mailbox site
  const std::string mailbox =
      "x-vlt-command-hasiteversion: http://gather.example:52311/cgi-bin/zodudiveve/mailboxsite77 1 4242\r\n";
  // Builds three queued pushes, p1 to p3, and an index from their hashes h1 to h3 to positions 0
  // to 2. p + 1 skips the letter, so "p2" yields "h2", and the size before the insertion is the
  // position the push is about to get.
  const auto pushes = [] {
    ClientCommandState s;
    for (const char* p : {"p1", "p2", "p3"}) {
      s.PushIndex[std::string("h") + (p + 1)] = s.PushNotifications.size();
      s.PushNotifications.emplace_back(CopiedUString<UTF8>(MakeRef("t")), CopiedUString<UTF8>(MakeRef(p)));
    }
    return s;
  };
  struct Case {
    const char* name;
    ClientCommandState state;
    std::string query;
    std::string commandLines;
  };
  // All three commands at once, to fix their order in the answer. The minimum 5 and maximum 9
  // reappear after the sequence number of the resendreport line.
  ClientCommandState all;
  all.ReRegister = all.ForceRefresh = all.ResendReport = true;
  all.ResendReportMinimum = 5;
  all.ResendReportMaximum = 9;
  // LastPayloadHash names the last push the client has seen. h2 is at position 1, so sending
  // starts at position 2 with p3; h3 is the last one and leaves nothing. A hash that is not in the
  // index makes the relay send the whole queue again.
  const std::vector<Case> cases = {
      {"nothing queued", ClientCommandState(), "", ""},
      {"commands in their order", all, "",
       "x-vlt-command-register: #\r\nx-vlt-command-forcerefresh: # 0\r\nx-vlt-command-resendreport: # 5 9\r\n"},
      {"pushes after the one named", pushes(), "&LastPayloadHash=h2", "x-vlt-command-pushnotification: t p3\r\n"},
      {"the last push named: none", pushes(), "&LastPayloadHash=h3", ""},
      {"an unknown hash: all pushes", pushes(), "&LastPayloadHash=zz",
       "x-vlt-command-pushnotification: t p1\r\nx-vlt-command-pushnotification: t p2\r\n"
       "x-vlt-command-pushnotification: t p3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case, because the poll of the previous one emptied it.
    commands.state = c.state;
    const Answer a = Get(port_, "/ClientRegister?RequestType=FetchCommands&ComputerID=77" + c.query);
    ExpectStandardHeaders(a);
    EXPECT_EQ(commands.askedFor, 77u);
    // The order is part of the answer: queued commands first, then the known sites, then the
    // computer's mailbox site.
    EXPECT_EQ(WithoutSequence(a.body), c.commandLines + sites + mailbox);
    // This poll names no last push, so pushes that had stayed in the queue would all be sent again
    // and be seen.
    EXPECT_EQ(Get(port_, "/ClientRegister?RequestType=FetchCommands&ComputerID=77").body, sites + mailbox)
        << "a second poll finds the commands gone";
  }
}

// A poll speaks for the computer bound to its connection only: another
// caller naming a computer neither takes its commands nor learns anything of
// it (its mailbox's version), and gets the answer for a computer with nothing
// queued and no mailbox.
TEST_F(ClientRegisterPlugInTest, OnlyTheComputerRegisteredAtThePollsAddressTakesItsCommands) {
  FakeCommands commands;
  commands_ = &commands;
  // The computer is bound to 127.0.0.2. The cases then vary the address the poll comes from and
  // the computer it names, and just one combination matches.
  RegisterAt(4711, "127.0.0.2");
  Start();
  const std::string sites =
      "x-vlt-command-hasiteversion: http://a.example/actionsite 0 17\r\n"
      "x-vlt-command-hasiteversion: http://b.example/custom 1 3000000000\r\n";
  // The mailbox line is sent to strangers too, built from the ID they named, but with hash 0 in
  // place of the real 4242. They therefore cannot tell whether that computer has a mailbox.
  const auto mailbox = [](const std::string& computer, const char* version) {
    return "x-vlt-command-hasiteversion: http://gather.example:52311/cgi-bin/zodudiveve/mailboxsite" + computer +
           " 1 " + version + "\r\n";
  };
  struct Case {
    const char* name;
    const char* source;
    const char* computer;
    bool taken;
  };
  const Case cases[] = {
      {"another host naming the computer", "127.0.0.3", "4711", false},
      {"this machine naming a computer registered elsewhere", "127.0.0.1", "4711", false},
      {"a computer nobody registered", "127.0.0.2", "4712", false},
      {"no computer named", "127.0.0.2", "0", false},
      {"the computer from where it registered", "127.0.0.2", "4711", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are reset for each case: askedFor so that an earlier poll cannot pass for this one, and
    // the state so that there is a command to lose.
    commands.askedFor = 0;
    commands.state = ClientCommandState();
    commands.state.ReRegister = true;
    const Answer a =
        Get(port_, std::string("/ClientRegister?RequestType=FetchCommands&ComputerID=") + c.computer, "", c.source);
    EXPECT_EQ(a.status, 200);
    // Finding the text at position 0 means the body begins with the command. The result is
    // compared with taken, so a command that goes to a stranger fails as well as one that its
    // owner does not get.
    EXPECT_EQ(a.body.rfind("x-vlt-command-register: ", 0) == 0, c.taken) << a.body;
    EXPECT_EQ(commands.state.ReRegister, !c.taken) << "the commands stay for their own computer";
    EXPECT_EQ(commands.askedFor, c.taken ? 4711u : 0u);
    // The site lines are there either way; the mailbox's version only for
    // the computer itself, the zero version's hash for anyone else.
    EXPECT_EQ(WithoutSequence(a.body), (c.taken ? "x-vlt-command-register: #\r\n" : "") + sites +
                                           mailbox(c.computer, c.taken ? "4242" : "0"));
  }
}

TEST_F(ClientRegisterPlugInTest, ARegistrationIsForwardedRewrittenAndRecorded) {
  // The relay's own port has to replace the parent's in the answer. 52311 becomes 6000 in the
  // fourth line of the body and in the third field of the x-veltro-zorezazo-computerid header.
  Setting("UDPMessagePort", "6000");
  standin::ScriptedAnswer success;
  success.headers = {{"x-veltro-clientregister-status", "Success"},
                     {"x-veltro-zorezazo-computerid", "4711,1,52311,1,0,0"},
                     {"x-veltro-zorezazo-relay-chain", "s:0(server) - r:12(relay1)"},
                     {"x-veltro-clientregister-version", "11.0.9.1"}};
  success.body = "Success\r\n4711\r\n1\r\n52311\r\n";
  parent_.Answer("/cgi-bin/zodudiveve/clientregister.exe", success);
  Start();
  // Four headers test what is passed up. The two lower-case x-veltro-zorezazo- names go to the
  // parent; the one written with capitals and the foreign x-other do not.
  const Answer a = Get(port_, RegisterTarget,
                       "x-veltro-zorezazo-register-signature: sig\r\nX-Veltro-Zorezazo-Other: o\r\n"
                       "x-other: no\r\nx-veltro-zorezazo-relay-chain: c\r\n",
                       "127.0.0.2");
  EXPECT_EQ(a.status, 200);
  // The body is rebuilt from its lines and not copied: the parent's text ends with CR LF and this
  // one does not.
  EXPECT_EQ(a.body, "Success\r\n4711\r\n1\r\n6000");
  EXPECT_EQ(a.Header("x-veltro-zorezazo-computerid"), "4711,1,6000,1,0,0");
  EXPECT_EQ(a.Header("x-veltro-clientregister-status"), "Success");
  EXPECT_EQ(a.Header("x-veltro-clientregister-version"), "11.0.9.1");
  // The relay appends its own link, ID and host name, to the chain that came down from the parent.
  EXPECT_EQ(a.Header("x-veltro-zorezazo-relay-chain"), "s:0(server) - r:12(relay1) - r:34(thishost)");

  ASSERT_EQ(parent_.Requests().size(), 1u);
  const standin::RecordedRequest forwarded = parent_.Requests()[0];
  EXPECT_EQ(forwarded.path, "/cgi-bin/zodudiveve/clientregister.exe");
  // The query is rebuilt in a fixed order that differs from the client's, with the relay's own ID
  // added as ParentID. An absent ad-id is sent as an empty value.
  EXPECT_EQ(forwarded.query, "RequestType=RegisterMe60&ClientVersion=11.0.7.61&Body=0&SequenceNumber=3&ParentID=34&"
                             "x-veltro-zorezazo-register-ad-id=");
  EXPECT_EQ(forwarded.Header("x-veltro-zorezazo-register-signature"), "sig");
  EXPECT_EQ(forwarded.Header("x-veltro-zorezazo-relay-chain"), "c");
  EXPECT_FALSE(forwarded.HasHeader("x-other"));
  EXPECT_FALSE(forwarded.HasHeader("X-Veltro-Zorezazo-Other"));

  ClientRegistration e;
  // The client sent Body=0; the record is filed under 4711, the ID in the parent's answer. The
  // address is that of the connection.
  ASSERT_TRUE(list_->GetRegistration(4711, e));
  EXPECT_EQ(e.ParentID, 34u);
  EXPECT_EQ(std::string(e.Address.ToText().View()), "127.0.0.2");
}

// The plug-in keeps what it read from the settings between registrations,
// so an edit made while it serves must reach the very next one.
TEST_F(ClientRegisterPlugInTest, SettingsEditedWhileServingReachTheNextRegistration) {
  standin::StandInParent otherParent;
  Start();
  // One edit and the registration that follows it. The steps build on each other, since Setting
  // keeps earlier values.
  struct Step {
    const char* name;
    std::function<void()> edit;
    std::string query;
    std::string body;  // what the client gets
    standin::StandInParent* reached;  // nullptr: refused before anything went upstream
  };
  // The last step still shows port 6001 from the second, and its MinHops=2 passes because it
  // equals the limit set in the third. The refused step has no parent to reach.
  const Step steps[] = {
      {"as configured", [] {}, "&Body=101", "Success\r\n101\r\n1\r\n52311", &parent_},
      {"another UDP port", [&] { Setting("UDPMessagePort", "6001"); }, "&Body=102",
       "Success\r\n102\r\n1\r\n6001", &parent_},
      {"a hop limit", [&] { Setting("MinHopEstimateLimit", "2"); }, "&Body=103&MinHops=3",
       "RelayRejectClient\r\nThis relay only accepts clients with minhop counts <= 2 and maxhop counts <= 0\r\n",
       nullptr},
      {"another parent",
       [&] { Setting("ParentRelayURL", otherParent.URL("/cgi-bin/zodudiveve/clientregister.exe")); },
       "&Body=104&MinHops=2", "Success\r\n104\r\n1\r\n6001", &otherParent},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit();
    // Both parents are counted together, so a registration that reaches the former parent as well
    // as the new one is noticed too.
    const std::size_t before = parent_.Requests().size() + otherParent.Requests().size();
    const std::size_t reachedBefore = step.reached ? step.reached->Requests().size() : 0;
    const Answer a = Get(port_, "/ClientRegister?RequestType=RegisterMe60" + step.query, "", "127.0.0.2");
    EXPECT_EQ(a.body, step.body);
    EXPECT_EQ(parent_.Requests().size() + otherParent.Requests().size(), before + (step.reached ? 1 : 0));
    if (step.reached) {
      EXPECT_EQ(step.reached->Requests().size(), reachedBefore + 1);
    }
  }
}

TEST_F(ClientRegisterPlugInTest, TheStandInParentAcceptsByDefault) {
  Start();
  const Answer a = Get(port_, "/ClientRegister?RequestType=RegisterMe&Body=555", "", "127.0.0.2");
  EXPECT_EQ(a.body, "Success\r\n555\r\n1\r\n52311");
  EXPECT_TRUE(list_->IsRegistered(555));
}

TEST_F(ClientRegisterPlugInTest, RefusalsArePassedOnAndNotRecorded) {
  Start();
  for (int status : {200, 500}) {
    standin::ScriptedAnswer refusal;
    refusal.status = static_cast<std::uint32_t>(status);
    // The status is spelled "success" in lower case, and that does not count as accepted. The
    // relay hands the answer on as it came and records nothing.
    refusal.headers = {{"x-veltro-clientregister-status", "success"},
                       {"x-veltro-clientregister-toomanychildren", "1"}};
    refusal.body = "no\r\n";
    // Good for one request, so that the next round's answer is the one scripted in that round.
    refusal.times = 1;
    parent_.Answer("/cgi-bin/zodudiveve/clientregister.exe", refusal);
    const Answer a = Get(port_, "/ClientRegister?RequestType=RegisterMe60&Body=77", "", "127.0.0.2");
    // The parent's status is not passed on: its 500 reaches the client as 200 too, and the refusal
    // is in the headers and the body.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "no\r\n");
    EXPECT_EQ(a.Header("x-veltro-clientregister-status"), "success");
    EXPECT_EQ(a.Header("x-veltro-clientregister-toomanychildren"), "1");
    EXPECT_FALSE(a.Has("x-veltro-zorezazo-computerid"));
  }
  EXPECT_FALSE(list_->HasRegistration(77));
}

TEST_F(ClientRegisterPlugInTest, ChecksRefuseBeforeAnythingGoesUpstream) {
  Setting("MinHopEstimateLimit", "3");
  Start();
  // One row for each check: hop count, deployment root, deployment serial number and required
  // relay version. Each row breaks one of them and leaves the others alone.
  struct Case {
    std::string query;
    std::string headers;
    std::string body;
  } cases[] = {
      {"&MinHops=4", "",
       "RelayRejectClient\r\nThis relay only accepts clients with minhop counts <= 3 and maxhop counts <= 0\r\n"},
      {"&Root=http%3a%2f%2fother.example%3a52311", "", "RelayRejectClient\r\nError: Different Deployment.\r\n"},
      {"", "x-veltro-zorezazo-deployment-serial-number: 78\r\n",
       "RelayRejectClient\r\nError: Different Deployment.\r\n"},
      {"&MinRelayVersion=11.0.8", "",
       "RelayRejectClient\r\nThis relay has version 11.0.7.61, which does not meet the version required by the "
       "client.\r\n"},
  };
  for (const Case& c : cases) {
    const Answer a = Get(port_, RegisterTarget + c.query, c.headers + "x-veltro-zorezazo-relay-chain: s\r\n",
                         "127.0.0.2");
    EXPECT_EQ(a.body, c.body) << c.query;
    EXPECT_EQ(a.Header("x-veltro-clientregister-status"), "RelayRejectClient");
    // The parent was not asked, so the chain consists of this relay's link alone and has no
    // separator in front.
    EXPECT_EQ(a.Header("x-veltro-zorezazo-relay-chain"), "r:34(thishost)");
    ExpectStandardHeaders(a);
  }
  EXPECT_TRUE(parent_.Requests().empty());

  // Passing values: equal limits, the deployment's own root and serial, an older demand.
  for (const std::string& ok : {std::string("&MinHops=3&MaxHops=100"), std::string("&Root=http%3a%2f%2fgather.example%3a52311"),
                                std::string("&MinRelayVersion=11")}) {
    // Values exactly at a limit pass: MinHops=3 under a limit of 3. MaxHops=100 passes although
    // the refusal text above gives 0 for that limit, so 0 does not restrict it. Version 11 is met
    // by 11.0.7.61.
    EXPECT_EQ(Get(port_, RegisterTarget + ok, "x-veltro-zorezazo-deployment-serial-number: 77\r\n", "127.0.0.2")
                  .Header("x-veltro-clientregister-status"),
              "Success")
        << ok;
  }
  // The relay's own loopback client skips the checks.
  EXPECT_EQ(parent_.Requests().size(), 3u);
}

TEST_F(ClientRegisterPlugInTest, TheRelaysOwnClientRenewsTheParentWhileChildRelaysWait) {
  // The control server comes from the agent's setting; a header naming
  // another one is not followed.
  settings_[relaytest::RelaySettingSection("", "Relay", "Control") + "_Server1"] = {{"value", parent_.URL("/")}};
  root_.WriteRelayConfig(settings_);
  standin::ScriptedAnswer slow;
  slow.headers = {{"x-veltro-clientregister-status", "Success"}, {"x-veltro-zorezazo-computerid", "900,1,52311"}};
  slow.body = "Success\r\n900\r\n";
  // Holds the renewal open long enough for the child relay's request below to arrive while it is
  // still waiting.
  slow.delay = std::chrono::milliseconds(1500);
  slow.times = 1;
  parent_.Answer("/cgi-bin/zodudiveve/clientregister.exe", slow);
  Start();

  Answer own;
  // Runs in a thread of its own because Get returns only when the answer is complete. own may be
  // read once that thread has been joined.
  std::thread ownClient([&] {
    own = Get(port_, "/ClientRegister?RequestType=RegisterMe60&Body=900&MaxChildren=9",
              "__Relay_Control_Server1: http://192.0.2.99:1/\r\n");
  });
  // Makes sure that the renewal is at the parent before the child asks. Without this wait the
  // child's request could come first and be forwarded.
  ASSERT_TRUE(parent_.WaitForRequests(1));
  const Answer child = Get(port_, "/ClientRegister?RequestType=RegisterMe60&Body=901&IsRelay=1", "", "127.0.0.2");
  EXPECT_EQ(child.body,
            "\r\nRelay is temporarily rejecting registration requests as it updates its parent registration "
            "information.\r\n");
  // The missing status header sets this apart from a refusal: the child gets neither Success nor
  // RelayRejectClient, just the text that says the rejection is temporary.
  EXPECT_FALSE(child.Has("x-veltro-clientregister-status"));
  ownClient.join();

  EXPECT_EQ(own.Header("x-veltro-clientregister-status"), "Success");
  const std::vector<standin::RecordedRequest> requests = parent_.Requests();
  // A single request shows that the child's registration was held back and not forwarded late.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "RequestType=RegisterMe60&ClientVersion=0.0.0.0&Body=900&SequenceNumber=0&"
                               "MaxChildren=9&IsRelay=1&RelayVersion=11.0.7.61&x-veltro-zorezazo-register-ad-id=");
  // The parent's answer gave the machine the ID 900, and that is now the relay's own ID in place
  // of 34.
  EXPECT_EQ(list_->GetComputerID(), 900u);
  EXPECT_EQ(std::string(AsStringView(ReadParentRelayURL().Ref())),
            parent_.URL("/cgi-bin/zodudiveve/clientregister.exe"));

  // Afterwards child relays are forwarded again, with only the adapter the
  // connection came from.
  const Answer later = Get(port_,
                           "/ClientRegister?RequestType=RegisterMe60&Body=901&IsRelay=1"
                           "&AdapterInfo=00-11-22-33-44-55_10.0.0.0/8_10.0.0.7_1"
                           "&AdapterInfo=00-11-22-33-44-66_127.0.0.0/8_127.0.0.2_1",
                           "", "127.0.0.2");
  EXPECT_EQ(later.Header("x-veltro-clientregister-status"), "Success");
  const std::string query = parent_.Requests().back().query;
  EXPECT_NE(query.find("AdapterInfo=00-11-22-33-44-66_127.0.0.0/8_127.0.0.2_1"), std::string::npos) << query;
  EXPECT_EQ(query.find("00-11-22-33-44-55"), std::string::npos) << query;
}

TEST_F(ClientRegisterPlugInTest, PlainRegistrationsAreRedirectedUnderAMinimumRelayLevel) {
  // Once the deployment sets a minimum relay level, a plain HTTP registration from another machine
  // is answered with a redirect to HTTPS and is not forwarded.
  deployment_.minimumRelayLevel = VersionNumber(MakeRef("10.0.1"));
  Start();
  const Answer remote = Get(port_, RegisterTarget, "", "127.0.0.2");
  EXPECT_EQ(remote.status, 301);
  EXPECT_EQ(remote.Header("x-veltro-zorezazo-status"), "0");
  // Checks the scheme and the host at the start of the location and leaves the rest of the URL
  // open.
  EXPECT_EQ(remote.Header("location").rfind("https://127.0.0.1", 0), 0u);
  EXPECT_FALSE(remote.Has("server"));
  EXPECT_TRUE(parent_.Requests().empty());
}

TEST_F(ClientRegisterPlugInTest, RelayChainVersionCases) {
  Start();
  struct Case {
    std::string method;
    std::string query;
    int status;
    std::string body;
    bool forwarded;
  } cases[] = {
      {"POST", "?Version=1", 405, "", false},
      {"GET", "", 400, "\r\nError: no version specified\r\n", false},
      {"GET", "?Version=11.a", 400, "\r\nError: invalid version specified\r\n", false},
      {"GET", "?Version=1.2.3.4.5", 400, "\r\nError: invalid version specified\r\n", false},
      {"GET", "?Version=11.0.8", 501, "", false},
      {"GET", "?Version=12", 501, "", false},
      {"GET", "?Version=11.0.7&UseCustomClientCA=FALSE", 501, "", false},
      {"GET", "?Version=11.0.7.61", 200, "", true},
      {"GET", "?Version=11.0.7&UseCustomClientCA=", 200, "", true},
      {"GET", "?Version=", 200, "", true},
  };
  // A running total, so that each row shows whether its own request went up and not just how many
  // did in the end.
  std::size_t forwarded = 0;
  for (const Case& c : cases) {
    const Answer a = regtest::Exchange(port_, c.method + " /relay-chain-version" + c.query +
                                                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
    EXPECT_EQ(a.Header("x-veltro-zorezazo-status"), c.status == 200 ? "1" : "0") << c.query;
    if (c.forwarded) ++forwarded;
    EXPECT_EQ(parent_.Requests().size(), forwarded) << c.query;
  }
  // Index 1 is the second row that was forwarded, the one with an empty UseCustomClientCA. The
  // empty value goes up written out as 0.
  EXPECT_EQ(parent_.Requests()[1].path, "/relay-chain-version");
  EXPECT_EQ(parent_.Requests()[1].query, "Version=11.0.7&UseCustomClientCA=0");

  standin::ScriptedAnswer notImplemented;
  notImplemented.status = 501;
  notImplemented.body = "parent says no";
  // Here it is the parent that says 501. Its status and body are passed down unchanged, in
  // contrast to registrations, where the parent's status is replaced.
  parent_.Answer("/relay-chain-version", notImplemented);
  const Answer passed = Get(port_, "/relay-chain-version?Version=11");
  EXPECT_EQ(passed.status, 501);
  EXPECT_EQ(passed.body, "parent says no");

  Setting("ParentRelayURL", "");
  // The setting is read again for this request, so an address emptied while the server runs is
  // noticed at once.
  EXPECT_EQ(Get(port_, "/relay-chain-version?Version=11").body, "No parent relay is configured");
  // Nothing is expected to listen on port 1, so the connection fails. The check covers the fixed
  // beginning of the text, because the reason after it depends on the system.
  Setting("ParentRelayURL", "http://127.0.0.1:1/cgi-bin/zodudiveve/clientregister.exe");
  const Answer unreachable = Get(port_, "/relay-chain-version?Version=11");
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_EQ(unreachable.body.rfind("Unable to forward relay-chain-version: ", 0), 0u);
}

TEST_F(ClientRegisterPlugInTest, AnAuthenticatingRelayRefusesChainQuestionsWithoutACertificate) {
  // Any caller here comes without a client certificate. In this mode the question about the chain
  // is refused before its version is looked at, while the plain Version request is still answered
  // and reports that the relay authenticates.
  Start(2);
  const Answer a = Get(port_, "/relay-chain-version?Version=11");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "Invalid existing certificate for update-client-certificate");
  EXPECT_EQ(Get(port_, "/ClientRegister?RequestType=Version").Header("x-veltro-authenticating"), "true");
}

// ---- bulk registration -------------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;
const std::string BulkParentPath = "/cgi-bin/zodudiveve/BulkClientRegister.exe";

// The strings are inserted as they are, without escaping, so a caller that needs a quote or a
// backslash must pass it already escaped for JSON. A length above 1 means that something follows
// the opening bracket and a comma is due.
std::string JSONPairs(const Pairs& pairs) {
  std::string text = "[";
  for (const auto& [first, second] : pairs) {
    if (text.size() > 1) text += ",";
    text += "{\"first\":\"" + first + "\",\"second\":\"" + second + "\"}";
  }
  return text + "]";
}

std::string BulkEntry(const Pairs& headers, const Pairs& query) {
  return "{\"headers\":" + JSONPairs(headers) + ",\"query\":" + JSONPairs(query) + "}";
}

std::string BulkDocument(const std::vector<std::string>& entries) {
  std::string text = "{\"clientData\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  return text + "]}";
}

// Uses the real writer, because answer texts contain CR LF, which has to be escaped in a JSON
// string.
std::string BulkAnswer(const std::vector<std::string>& texts) {
  std::vector<CopiedUString<UTF8>> copies;
  for (const std::string& t : texts) copies.emplace_back(MakeRef(t));
  return std::string(AsStringView(WriteBulkRegistrationAnswer(copies).Ref()));
}

std::vector<std::string> AnswerTexts(const std::string& json) {
  std::vector<CopiedUString<UTF8>> texts;
  ReadBulkRegistrationAnswer(ParseJSON(MakeRef(json)), texts);
  std::vector<std::string> out;
  for (const auto& t : texts) out.emplace_back(AsStringView(t.Ref()));
  return out;
}

// The entries of a bulk document as (headers, query) pairs: documents
// compared by content, whatever the writer escapes.
std::vector<std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>> Entries(
    const std::string& json) {
  std::vector<ClientDataEntry> entries;
  ReadBulkRegistrationRequest(ParseJSON(MakeRef(json)), entries);
  std::vector<std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>> out;
  for (const ClientDataEntry& e : entries) out.emplace_back(e.Headers, e.Query);
  return out;
}

Answer PostBulk(unsigned short port, const std::string& body, const char* source = "127.0.0.2",
                const std::string& target = "/BulkClientRegister", long waitSeconds = 30) {
  return regtest::Exchange(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                           source, waitSeconds);
}

using BulkClientRegisterTest = ClientRegisterPlugInTest;

TEST_F(BulkClientRegisterTest, ABatchGoesUpInOnePostAndIsRecordedFromTheParentsTexts) {
  const std::vector<std::string> texts{
      "Success\r\n4711\r\n1\r\n52311\r\n\r\n\r\n\r\n\r\n00-11-22-33-44-66_127.0.0.0/8_127.0.0.2_1\r\n",
      "Success\r\n4712\r\n1\r\n52311\r\n",
      "RelayRejectClient\r\nError: Different Deployment.\r\n"};
  standin::ScriptedAnswer parentAnswer;
  parentAnswer.status = 500;  // the texts count, not the status
  parentAnswer.headers = {{"x-parent", "p"}, {"x-veltro-clientregister-status", "Success"}};
  parentAnswer.body = BulkAnswer(texts);
  parent_.Answer(BulkParentPath, parentAnswer);
  Start();

  // This adapter ends in 55 and the one in the parent's answer in 66, so the record shows which of
  // the two was used.
  const std::string adapter = "00-11-22-33-44-55_10.0.0.0/8_10.0.0.7_1";
  const Answer a = PostBulk(
      port_,
      BulkDocument({BulkEntry({{"x-other", "dropped"}, {"x-veltro-zorezazo-register-signature", "sig1"}},
                              {{"RequestType", "RegisterMe60"}, {"Body", "0"}, {"SequenceNumber", "3"},
                               {"ClientVersion", "11.0.7.61"}, {"AdapterInfo", adapter}}),
                    BulkEntry({}, {{"RequestType", "InvalidateAndReRegisterMe"}, {"Body", "4712"}, {"ParentID", "900"},
                                   {"IsRelay", "1"}, {"RelayVersion", "11.0.7.61"}}),
                    BulkEntry({}, {{"Body", "4713"}})}),
      "127.0.0.2", "/cgi-bin/zodudiveve/BulkClientRegister.exe?RequestType=InvalidateAndReRegisterMe");

  EXPECT_EQ(a.status, 200);
  // The texts reach the child exactly as the parent wrote them, in the same order and with the
  // refusal among them.
  EXPECT_EQ(AnswerTexts(a.body), texts);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  // A bulk answer has none of the headers of a single registration, and none of the parent's
  // either.
  for (const char* absent : {"x-parent", "x-veltro-clientregister-status", "x-veltro-zorezazo-status", "server",
                             "x-veltro-localrelay-version"})
    EXPECT_FALSE(a.Has(absent)) << absent;

  // One POST; the bulk URL's RequestType reaches none of the registrations.
  const std::vector<standin::RecordedRequest> requests = parent_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, BulkParentPath);
  EXPECT_EQ(Entries(requests[0].body),
            Entries(BulkDocument({BulkEntry({{"x-veltro-zorezazo-register-signature", "sig1"}},
                                    {{"AdapterInfo", adapter}, {"Body", "0"}, {"ClientVersion", "11.0.7.61"},
                                     {"ParentID", "34"}, {"RequestType", "RegisterMe60"}, {"SequenceNumber", "3"}}),
                          BulkEntry({}, {{"Body", "4712"}, {"ClientVersion", "0.0.0.0"}, {"IsRelay", "1"},
                                         {"ParentID", "900"}, {"RelayVersion", "11.0.7.61"},
                                         {"RequestType", "InvalidateAndReRegisterMe"}, {"SequenceNumber", "0"}}),
                          BulkEntry({}, {{"Body", "4713"}, {"ClientVersion", "0.0.0.0"}, {"ParentID", "34"},
                                         {"RequestType", "RegisterMe60"}, {"SequenceNumber", "0"}})})));

  // The computer IDs and the adapter are the parent's; the refused one is
  // not recorded, nor is any computer 0.
  ClientRegistration first, second;
  ASSERT_TRUE(list_->GetRegistration(4711, first));
  EXPECT_EQ(first.ParentID, 34u);
  EXPECT_EQ(std::string(first.Address.ToText().View()), "127.0.0.2");
  ASSERT_TRUE(first.MACAddress);
  // 00-11-22-33-44-66 read as one hexadecimal number.
  EXPECT_EQ(*first.MACAddress, 0x001122334466u);
  ASSERT_TRUE(list_->GetRegistration(4712, second));
  EXPECT_EQ(second.ParentID, 900u);
  EXPECT_TRUE(second.IsRelay);
  EXPECT_FALSE(second.MACAddress);
  EXPECT_FALSE(list_->HasRegistration(4713));
  EXPECT_FALSE(list_->HasRegistration(0));
  EXPECT_EQ(list_->GetComputerID(), 34u);
}

// The parent answers a batch only once it has read, checked, passed up and
// recorded every registration of it, and is silent until then: a busy
// parent at a large batch stays silent past the wait that ends a small
// batch's forward to a parent gone quiet. The large batch goes up first, the
// small one once the large one is at the parent, and the parent answers
// neither before the relay has given up on the small one: by then it has
// been silent on the large one longer still, and the large one's answer is
// still taken and recorded.
TEST_F(BulkClientRegisterTest, TheWaitOnASilentParentGrowsWithTheBatch) {
  Start();
  // Much longer than the test lasts. ReleaseAnswers below ends the delay, so the parent's silence
  // is measured against the relay's patience and not against a fixed time.
  parent_.DelayAnswers(std::chrono::minutes(10));
  // The IDs run from 50000 to 59999. The small batch uses 49999, which lies just outside, so the
  // two cannot be confused in the list.
  constexpr std::uint64_t first = 50000;
  constexpr std::size_t large = 10000;
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < large; ++i) entries.push_back(BulkEntry({}, {{"Body", std::to_string(first + i)}}));
  const std::string document = BulkDocument(entries);
  // Long enough for the parent's whole silence on the large batch.
  constexpr long wait = 300;
  Answer largeAnswer;
  std::thread largeBatch([&] { largeAnswer = PostBulk(port_, document, "127.0.0.2", "/BulkClientRegister", wait); });
  // The small batch must not start before the large one is at the parent, or the claim that the
  // parent was silent on the large one for longer would not hold.
  const bool arrived = parent_.WaitForRequests(1, std::chrono::minutes(2));
  Answer smallAnswer;
  if (arrived)
    smallAnswer =
        PostBulk(port_, BulkDocument({BulkEntry({}, {{"Body", "49999"}})}), "127.0.0.3", "/BulkClientRegister", wait);
  // The answers are released and the thread is joined before the ASSERT. A failed ASSERT leaves
  // the function, and a thread that is still joinable at that point would end the process.
  parent_.ReleaseAnswers();
  largeBatch.join();
  ASSERT_TRUE(arrived) << "the large batch did not reach the parent";

  // The relay gave up on the small batch by itself, as the parent had not yet been released when
  // this answer came.
  EXPECT_EQ(smallAnswer.status, 502);
  EXPECT_EQ(smallAnswer.body, "Unable to forward the registration to the parent relay");
  EXPECT_FALSE(list_->HasRegistration(49999));
  ASSERT_EQ(largeAnswer.status, 200) << largeAnswer.body;
  EXPECT_EQ(AnswerTexts(largeAnswer.body).size(), large);
  EXPECT_TRUE(list_->HasRegistration(first));
  // The last entry, 59999, shows that the batch was recorded to its end.
  EXPECT_TRUE(list_->HasRegistration(first + large - 1));
}

TEST_F(BulkClientRegisterTest, EmptyBatchesAndRepeatedNames) {
  Start();
  const Answer empty = PostBulk(port_, "{\"clientData\":[]}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"bodies\":[]}");
  ASSERT_EQ(parent_.Requests().size(), 1u);
  // An empty batch is not answered by the relay itself; it goes up like any other and the parent's
  // empty answer comes back.
  EXPECT_EQ(parent_.Requests()[0].body, "{\"clientData\":[]}");

  // The first pair of a name wins, in the headers and in the query.
  const Answer repeated = PostBulk(
      port_, BulkDocument({BulkEntry({{"x-veltro-zorezazo-register-signature", "a"},
                                      {"x-veltro-zorezazo-register-signature", "b"}},
                                     {{"Body", "501"}, {"Body", "502"}})}));
  // The bulk answer keeps the final CR LF that the relay drops from the body of a single
  // registration.
  EXPECT_EQ(AnswerTexts(repeated.body), std::vector<std::string>{"Success\r\n501\r\n1\r\n52311\r\n"});
  EXPECT_EQ(Entries(parent_.Requests()[1].body),
            Entries(BulkDocument({BulkEntry({{"x-veltro-zorezazo-register-signature", "a"}},
                                            {{"Body", "501"}, {"ClientVersion", "0.0.0.0"}, {"ParentID", "34"},
                                             {"RequestType", "RegisterMe60"}, {"SequenceNumber", "0"}})})));
  EXPECT_TRUE(list_->HasRegistration(501));
  EXPECT_FALSE(list_->HasRegistration(502));
}

TEST_F(BulkClientRegisterTest, OneRefusalAnswersTheWholeBatchUnlessItComesFromLoopback) {
  Setting("MinHopEstimateLimit", "3");
  Start();
  std::vector<std::string> entries;
  for (int i = 1; i <= 5; ++i) {
    Pairs query{{"Body", std::to_string(600 + i)}};
    // The entries are 601 to 605, and just 603 asks for more than the limit of 3. The other four
    // would be accepted on their own.
    if (i == 3) query.emplace_back("MinHops", "4");
    entries.push_back(BulkEntry({{"x-veltro-zorezazo-relay-chain", "s"}}, query));
  }
  const Answer refused = PostBulk(port_, BulkDocument(entries));
  // The refusal is the plain text of a single registration, with its headers, and not a JSON
  // document with one text for each entry.
  EXPECT_EQ(refused.body,
            "RelayRejectClient\r\nThis relay only accepts clients with minhop counts <= 3 and maxhop counts <= 0\r\n");
  EXPECT_EQ(refused.Header("x-veltro-clientregister-status"), "RelayRejectClient");
  EXPECT_EQ(refused.Header("x-veltro-zorezazo-relay-chain"), "r:34(thishost)");
  ExpectStandardHeaders(refused);
  EXPECT_TRUE(parent_.Requests().empty());
  // The entries before the refused one must not be recorded either: the checks on the whole batch
  // come before the forwarding.
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(list_->HasRegistration(600 + i)) << i;

  // From loopback nothing is checked; every entry goes up and is recorded,
  // and none of them becomes the relay's own computer.
  const Answer loopback = PostBulk(port_, BulkDocument(entries), "127.0.0.1");
  EXPECT_EQ(loopback.status, 200);
  EXPECT_EQ(AnswerTexts(loopback.body).size(), 5u);
  ASSERT_EQ(parent_.Requests().size(), 1u);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(list_->HasRegistration(600 + i)) << i;
  // A single registration from loopback is the machine's own agent and sets this ID. A batch from
  // loopback holds other computers and leaves it at 34.
  EXPECT_EQ(list_->GetComputerID(), 34u);
}

TEST_F(BulkClientRegisterTest, AnswersThatCannotBeMatchedRecordNothing) {
  relaytest::CapturedLog log;
  Start();
  const std::string two = BulkDocument({BulkEntry({}, {{"Body", "701"}}), BulkEntry({}, {{"Body", "702"}})});
  const std::string eightLines = "Success\r\n701\r\n\r\n\r\n\r\n\r\n\r\n\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::string parentBody;  // empty: the stand-in's own answer
    int status;              // 0: the connection ends without an answer
    std::size_t forwarded;
  } cases[] = {
      {"GET", "GET", "", "", 405, 0},
      {"not JSON", "POST", "{\"clientData\":", "", 0, 0},
      {"no query", "POST", "{\"clientData\":[{\"headers\":[]}]}", "", 0, 0},
      {"one text for two", "POST", two, BulkAnswer({"Success\r\n701\r\n"}), 502, 1},
      {"three texts for two", "POST", two, BulkAnswer({"Success\r\n701\r\n", "Success\r\n702\r\n", "x"}), 502, 1},
      // An answer that is no bulk answer is the parent's failure: the child
      // is told so rather than left with a closed connection.
      {"parent not JSON", "POST", two, "Success\r\n701\r\n", 502, 1},
      {"no bodies", "POST", two, "{\"texts\":[]}", 502, 1},
      {"bad adapter", "POST", two, BulkAnswer({eightLines + "junk", eightLines}), 502, 1},
  };
  std::size_t forwarded = 0;
  for (const Case& c : cases) {
    // Rows without a parent text script nothing: the relay refuses them itself, and an unused
    // scripted answer would be served to a later row.
    if (!c.parentBody.empty()) {
      standin::ScriptedAnswer scripted;
      scripted.body = c.parentBody;
      scripted.times = 1;
      parent_.Answer(BulkParentPath, scripted);
    }
    const Answer a = regtest::Exchange(port_, c.method + " /BulkClientRegister HTTP/1.1\r\nHost: x\r\n"
                                                         "Connection: close\r\nContent-Length: " +
                                                  std::to_string(c.body.size()) + "\r\n\r\n" + c.body,
                                       "127.0.0.2");
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 405) { EXPECT_EQ(a.body, "") << c.name; }
    if (c.status == 502) {
      // The expected text is chosen by the row's name. Rows about a wrong number of texts must
      // therefore contain "for two", and others must not.
      EXPECT_EQ(a.body, c.name.find("for two") != std::string::npos
                            ? "Unexpected number of responses from parent relay"
                            : "Unable to forward the registration to the parent relay")
          << c.name;
      EXPECT_EQ(a.Header("x-veltro-zorezazo-status"), "0");
    }
    forwarded += c.forwarded;
    EXPECT_EQ(parent_.Requests().size(), forwarded) << c.name;
  }
  // Several answers did contain a proper Success for 701. The number of texts and their content
  // are checked for the whole batch before the first one is recorded.
  EXPECT_FALSE(list_->HasRegistration(701));
  EXPECT_FALSE(list_->HasRegistration(702));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "debug: Unexpected number of responses from parent relay. Expected: 2 Actual: 1"),
            lines.end());
}

TEST_F(BulkClientRegisterTest, AMinimumRelayLevelSendsTheBatchOverHTTPS) {
  requester_.sendHTTPSAsHTTP = true;
  Start();
  const std::string document = BulkDocument({BulkEntry({}, {{"Body", "801"}})});
  const std::string bulkURL = "127.0.0.1:" + std::to_string(parent_.Port()) + BulkParentPath;
  EXPECT_EQ(PostBulk(port_, document).status, 200);
  // Changed between two batches on a running server: the level is looked up for each batch, and
  // the second one already goes to the https URL.
  deployment_.minimumRelayLevel = VersionNumber(MakeRef("9.5"));
  EXPECT_EQ(PostBulk(port_, document).status, 200);
  EXPECT_EQ(requester_.URLs(), (std::vector<std::string>{"http://" + bulkURL, "https://" + bulkURL}));
}

TEST_F(BulkClientRegisterTest, TheMetricsRouteNamesTheRequestType) {
  // Made directly and without Start, since the route is worked out from the URL alone and needs no
  // connection.
  BulkClientRegisterPlugIn plugIn(*list_, requester_, deployment_, 0);
  const struct {
    const char* url;
    const char* route;
  } cases[] = {
      {"http://h/BulkClientRegister?RequestType=RegisterMe60", "BulkClientRegister?RequestType=RegisterMe60"},
      {"http://h/cgi-bin/zodudiveve/BulkClientRegister.exe?RequestType=InvalidateAndReRegisterMe",
       "cgi-bin/zodudiveve/BulkClientRegister.exe?RequestType=InvalidateAndReRegisterMe"},
      // Series are never removed: a type the plug-in does not know, or one
      // with bytes meant to forge lines, is counted under the plain path,
      // and letter case makes no new series.
      {"http://h/cgi-bin/zodudiveve/BulkClientRegister.exe?RequestType=X", "cgi-bin/zodudiveve/BulkClientRegister.exe"},
      {"http://h/BulkClientRegister?RequestType=Version%0Aforged%201", "BulkClientRegister"},
      {"http://h/BulkClientRegister?RequestType=rEgIsTeRmE60", "BulkClientRegister?RequestType=RegisterMe60"},
      {"http://h/BulkClientRegister?RequestType=", "BulkClientRegister"},
      {"http://h/BulkClientRegister", "BulkClientRegister"},
  };
  // The route keeps the path as requested, so the short and the long path are counted apart. The
  // type is added in its standard spelling, so rEgIsTeRmE60 joins RegisterMe60.
  for (const auto& c : cases)
    EXPECT_EQ(std::string(AsStringView(plugIn.GetMetricsRoute(URLInfo(MakeRef(c.url))).Ref())), c.route) << c.url;
}

TEST_F(BulkClientRegisterTest, ABodyPastTheServersLimitIsRefusedUnread) {
  settings_[relaytest::RelaySettingSection("VLTRelay", "HTTPServer", "BodySizeLimit")] = {{"value", "1"}};
  root_.WriteRelayConfig(settings_);
  Start();
  const std::string document = BulkDocument({BulkEntry({}, {{"Body", "901"}})});
  // Spaces in front of a JSON document are allowed, so the text is padded to exactly 1048576
  // bytes, the limit of 1 in this setting. One more space makes it 1048577 bytes and over the
  // limit.
  const std::string fits = std::string((1u << 20) - document.size(), ' ') + document;
  EXPECT_EQ(PostBulk(port_, fits).status, 200);
  // Refused from its declared length, as the other paths that hold a body do.
  const Answer over = PostBulk(port_, " " + fits);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "The request cannot be fulfilled because the maximum size for the HTTP body has been reached.");
  EXPECT_EQ(parent_.Requests().size(), 1u);
}

// The entries of a batch are counted on its text, before it is parsed: one
// past BulkRegistrationEntryLimit is refused and nothing goes up; the count
// sees through strings that look like entries.
TEST_F(BulkClientRegisterTest, ABatchOverTheEntryLimitIsRefusedBeforeItIsParsed) {
  Setting("BulkRegistrationEntryLimit", "3");
  Start();
  // Each entry has a header value full of brackets, braces and an escaped quote. A count that did
  // not recognise strings would see more than three entries in the first batch and refuse it. The
  // value is written already escaped, because JSONPairs does not escape.
  const auto batch = [](int entries) {
    std::vector<std::string> list;
    for (int i = 0; i < entries; ++i)
      list.push_back(BulkEntry({{"x-veltro-zorezazo-note", "{[{\\\"{"}}, {{"Body", std::to_string(950 + i)}}));
    return BulkDocument(list);
  };
  struct Case {
    int entries;
    int status;
    // Three entries are exactly at the limit and pass, four are the first number past it, and
    // forty show that a large excess gets the same answer.
    std::size_t forwarded;
  } cases[] = {{3, 200, 1}, {4, 413, 0}, {40, 413, 0}};
  std::size_t forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    const Answer a = PostBulk(port_, batch(c.entries));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 413) { EXPECT_EQ(a.body, "Too many registrations in one bulk request"); }
    forwarded += c.forwarded;
    EXPECT_EQ(parent_.Requests().size(), forwarded);
  }
  EXPECT_TRUE(list_->HasRegistration(952));
  // 953 is the fourth entry of the refused batches. The first three of them are the same computers
  // that the accepted batch recorded, so this is the one that tells.
  EXPECT_FALSE(list_->HasRegistration(953));
}

// Few entries can still hold many values: the document is bounded at the
// values of the entries counted in it, whatever the entry limit allows, and
// refused past that as too large.
TEST_F(BulkClientRegisterTest, ABatchOfTooManyValuesIsRefusedAsTooLarge) {
  Setting("BulkRegistrationEntryLimit", "3");
  Start();
  const std::string document = BulkDocument({BulkEntry({}, {{"Body", "970"}})});
  // Puts a member x full of empty arrays in front of clientData. With two arrays the text begins
  // {"x":[[],[]],"clientData": and substr(1) drops the document's own opening brace.
  const auto padded = [&](int arrays) {
    std::string padding = "{\"x\":[";
    for (int i = 0; i < arrays; ++i) padding += i ? ",[]" : "[]";
    return padding + "]," + document.substr(1);
  };
  // The document itself holds eight values and the padding one more.
  struct Case {
    int arrays;
    int status;
    // The eight values are the root, clientData, the entry, headers, query, the pair and its two
    // strings; the array x is the ninth. So the maximum less 9 empty arrays lands exactly on the
    // bound, and one more goes past it. The bound is taken for one entry, as the document holds
    // one.
    std::size_t forwarded;
  } cases[] = {{MaxBulkRegistrationValues(1) - 9, 200, 1}, {MaxBulkRegistrationValues(1) - 8, 413, 0}};
  std::size_t forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arrays);
    const Answer a = PostBulk(port_, padded(c.arrays));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(a.body, "The request cannot be fulfilled because the maximum size for the HTTP body has been reached.");
    }
    forwarded += c.forwarded;
    EXPECT_EQ(parent_.Requests().size(), forwarded);
  }
}

// The text and its tree take their room from the JSON readers' shared
// budget: with none left the requester is told to try again later, and
// nothing goes up.
TEST_F(BulkClientRegisterTest, NoRoomLeftForJSONIsRefusedForNow) {
  Start();
  const std::string document = BulkDocument({BulkEntry({}, {{"Body", "980"}})});
  {
    // Taken by the tree, which may take the whole budget.
    JSONBudgetShare others(SharedJSONBudget(), PeerStanding::Judged(IPAddress(), PeerRank::Own));
    // Takes whatever is still free at this moment, so no room is left for the text of the request
    // that follows.
    others.Take(SharedJSONBudget().Capacity() - SharedJSONBudget().InUse());
    const Answer refused = PostBulk(port_, document);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "The relay is reading too many requests at once; try again later");
    EXPECT_TRUE(parent_.Requests().empty());
  }
  // The share gave everything back at the end of its block, and the same document now goes
  // through. The refusal leaves no lasting mark on the relay.
  EXPECT_EQ(PostBulk(port_, document).status, 200);
  EXPECT_TRUE(list_->HasRegistration(980));
}

// A declared length is only a bound: the text takes from the budget as its
// bytes arrive, so a sender that declares the whole budget and sends a
// kilobyte holds some kilobytes of it, not the budget.
TEST_F(BulkClientRegisterTest, ADeclaredLengthTakesNothingOfTheBudgetUntilItsBytesArrive) {
  Start();
  // Uses a bare socket, because the request must stay unfinished: the helper functions send a
  // complete body and wait for the answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Declares 64 MiB, 67108864 bytes, and sends about one kilobyte of it: the beginning of the
  // document and 1024 spaces. The reader then waits for the rest.
  const std::string head = "POST /BulkClientRegister HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(64u << 20) + "\r\n\r\n{\"clientData\":[" +
                           std::string(1024, ' ');
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // One deadline of 20 seconds serves both waiting loops, so the test ends even if the budget is
  // not touched or not given back.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (SharedJSONBudget().InUse() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(SharedJSONBudget().InUse(), 0u) << "the reader started";
  // The bound is far above the bytes that were sent and far below the declared length, so it
  // leaves room for the reader's buffers but not for a reservation of the whole text.
  EXPECT_LT(SharedJSONBudget().InUse(), 1u << 20);
  ::close(fd);
  // After the close the server finds the connection ended in the middle of the body, drops the
  // request and returns its share. That takes a moment, hence the loop.
  while (SharedJSONBudget().InUse() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(SharedJSONBudget().InUse(), 0u) << "a request that ends gives back what it took";
}

TEST(BulkRegistrationEntryCount, CountsTheRootArraysObjectsAndStopsPastTheLimit) {
  // The count is of objects directly inside the clientData array of the root object. Pairs deeper
  // down, braces within strings and objects in other places add nothing. Five entries with
  // stopAbove 2 give 3, since counting ends at the first one past the limit. A text cut off early
  // still gives what was counted up to there.
  struct Case {
    const char* text;
    std::uint64_t stopAbove;
    std::uint64_t count;
  } cases[] = {
      {R"({"clientData":[]})", 10, 0},
      {R"({"clientData":[{"headers":[{"first":"a","second":"b"}],"query":[]},{"headers":[],"query":[]}]})", 10, 2},
      {R"({"clientData":[{"headers":[],"query":[{"first":"{","second":"\"{"}]}]})", 10, 1},
      {R"({"x":"[{", "clientData":[{}, {}, {}]})", 10, 3},
      {R"({"clientData":[{},{},{},{},{}]})", 2, 3},
      {R"([{},{}])", 10, 0},
      {R"({"clientData":{"a":{}}})", 10, 0},
      {"", 10, 0},
      {"{\"clientData\":[{}", 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CountBulkRegistrationEntries(MakeRef(c.text), c.stopAbove), c.count);
  }
}

// A parent that cannot be asked, that hangs up without an answer, or whose
// answer is cut off within its head (the connection ended before the empty
// line that ends it, the status line and a "Success" already in) no longer
// leaves the client with a closed connection, nor tells it that it is
// registered: 502, nothing recorded.
TEST_F(ClientRegisterPlugInTest, AFailedParentExchangeIsAnswered502) {
  // Atomic, because the test sets it while the parent reads it on a thread of its own.
  std::atomic<bool> cutInHead{false};
  testsupport::LoopbackHTTPServer parent([&](const testsupport::RecordedRequest&) {
    testsupport::ScriptedResponse failed;
    if (cutInHead) {
      // The head stops in the middle, without the empty line that would end it. A relay that acted
      // on the lines received so far would record 960 from it.
      failed.head = "HTTP/1.1 200 OK\r\nx-veltro-clientregister-status: Success\r\nx-veltro-zorezazo-computerid: 960";
      failed.cutInHead = true;
    } else {
      failed.dropConnection = true;
    }
    return failed;
  });
  Setting("ParentRelayURL", parent.URL("/cgi-bin/zodudiveve/clientregister.exe"));
  Start();
  const std::string bulk = BulkDocument({BulkEntry({}, {{"Body", "961"}})});
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"single", "GET " + RegisterTarget + "&Body=960 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"bulk", "POST /BulkClientRegister HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(bulk.size()) + "\r\n\r\n" + bulk},
  };
  // Two ways to fail for two kinds of request make the four requests that the parent must have
  // seen at the end, so each failure came from the parent and not from a refusal in the relay.
  for (const bool cut : {false, true}) {
    cutInHead = cut;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (cut ? ", the parent's head cut off" : ", the parent hanging up"));
      const Answer a = regtest::Exchange(port_, c.request, "127.0.0.2");
      EXPECT_EQ(a.status, 502);
      EXPECT_EQ(a.body, "Unable to forward the registration to the parent relay");
    }
  }
  EXPECT_EQ(parent.Requests().size(), 4u);
  EXPECT_FALSE(list_->HasRegistration(960));
  EXPECT_FALSE(list_->HasRegistration(961));
}

// The relay's own agent registers through the relay-control server: with
// that setting empty, the answer and a critical line say so, and nothing is
// sent or recorded.
TEST_F(ClientRegisterPlugInTest, WithoutAControlServerTheOwnAgentIsToldSo) {
  // The same sentence is expected in the answer and, after "critical: ", in the log.
  const std::string missing =
      "Unable to forward the registration of this machine's agent: the relay control server "
      "(__Relay_Control_Server1) is not configured";
  relaytest::CapturedLog log;
  Start();
  const std::uint64_t own = list_->GetComputerID();
  const Answer a = Get(port_, "/ClientRegister?RequestType=RegisterMe60&Body=900");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, missing);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "critical: " + missing), 1);
  // The requester was not even called, which is more than the empty list of the parent shows: an
  // attempt at some other address would be noted here.
  EXPECT_TRUE(requester_.URLs().empty());
  EXPECT_TRUE(parent_.Requests().empty());
  EXPECT_EQ(list_->GetComputerID(), own);
}

// Each request is the interruptor of its parent request: a stopping server
// ends the wait for a parent that never answers at once, instead of after
// the requester's 30-second inactivity time-out.
TEST_F(ClientRegisterPlugInTest, StoppingTheServerEndsTheWaitForASilentParent) {
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::condition_variable arrival;
  std::size_t arrived = 0;
  testsupport::LoopbackHTTPServer parent([&](const testsupport::RecordedRequest&) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++arrived;
    }
    arrival.notify_all();
    testsupport::ScriptedResponse silent = testsupport::LoopbackHTTPServer::Answer(200, "OK", "");
    // The answer is held back until release becomes true, so during the measurement the parent has
    // the request and says nothing.
    silent.holdUntil = &release;
    return silent;
  });
  // Sets the flag when the test is left, also by a failed ASSERT. The object is declared after the
  // parent and so destroyed before it, which means the held answers are let go before the parent
  // shuts down.
  struct Released {
    std::atomic<bool>& flag;
    ~Released() { flag = true; }
  } releaseAtEnd{release};
  Setting("ParentRelayURL", parent.URL("/cgi-bin/zodudiveve/clientregister.exe"));
  Start();
  const std::string bulk = BulkDocument({BulkEntry({}, {{"Body", "971"}})});
  // One request for each path that waits on the parent: a single registration, a bulk registration
  // and a question about the relay chain.
  const std::string requests[] = {
      "GET " + RegisterTarget + "&Body=970 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "POST /BulkClientRegister HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
          std::to_string(bulk.size()) + "\r\n\r\n" + bulk,
      "GET /relay-chain-version?Version=11 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  };
  std::vector<std::thread> clients;
  for (const std::string& request : requests)
    clients.emplace_back([this, request] { regtest::Exchange(port_, request, "127.0.0.2"); });
  {
    std::unique_lock<std::mutex> hold(mutex);
    // Stopping before the three requests are at the parent would prove nothing, as a request that
    // had not gone up yet has no wait to end. The predicate also covers arrivals from before this
    // wait.
    ASSERT_TRUE(arrival.wait_for(hold, std::chrono::seconds(20), [&] { return arrived == std::size(requests); }));
  }
  const auto stopping = std::chrono::steady_clock::now();
  stop_.Signal();
  // Run returns once the requests in progress have ended, so the time up to here includes their
  // waits. The fixture's destructor then finds the thread already joined.
  thread_.join();
  const auto waited = std::chrono::steady_clock::now() - stopping;
  for (std::thread& client : clients) client.join();
  // Ten seconds are well below the requester's 30, so a server that sat out the time-out would
  // fail, and a slow machine still has some room.
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_FALSE(list_->HasRegistration(970));
  EXPECT_FALSE(list_->HasRegistration(971));
}

}  // namespace
