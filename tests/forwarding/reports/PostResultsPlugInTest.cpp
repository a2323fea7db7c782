#include "forwarding/reports/PostResultsPlugIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "StandInParent.h"
#include "forwarding/reports/ReportStorage.h"
#include "forwarding/reports/ReportTestSupport.h"
#include "http/client/HTTPRequester.h"
#include "http/server/ServerTestSupport.h"
#include "platform/files/BufferDirCounter.h"

namespace post_results_plug_in_test {

using namespace reporttest;

namespace {

constexpr char kParentPath[] = "/cgi-bin/zodudiveve/PostResults.exe";
// Requests from this address are not the relay's own machine.
constexpr char kRemote[] = "X-Forwarded-For: 10.1.2.3\r\n";

// Every report that reached the parent, taken out of its documents: a
// "##SN001" file of sections, each a "##SC001" archive of reports.
std::multiset<std::string> DeliveredReports(standin::StandInParent& parent) {
  std::multiset<std::string> reports;
  for (const standin::RecordedRequest& request : parent.Requests()) {
    if (request.path != kParentPath) continue;
    EXPECT_EQ(request.body.substr(0, 8), Marker("SN"));
    bool ok = false;
    for (const std::string& archive : Sections(request.body.substr(12), &ok)) {
      EXPECT_EQ(archive.substr(0, 8), Marker("SC"));
      for (const std::string& report : Sections(Expand(archive))) reports.insert(report);
    }
    EXPECT_TRUE(ok);
  }
  return reports;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Outlives the server's plug-in table, whose plug-in uses all of it.
struct ReportDependencies {
  standin::StandInParent parent;
  ReportRoot root;
  Event forwarderStop;
  HTTPRequester requester;
  BufferDirCounter bufferEstimate;
  BufferDirCounter fastEstimate;
};

class PostResultsPlugInTest : public ReportDependencies, public servertest::ServerFixture {
 protected:
  // Settings beyond the storage path; the parent URL points at the stand-in.
  void StartWith(relaytest::PrivateRoot::Sections sections = {}, bool withParent = true) {
    sections.insert(ReportRoot::Relay("PostResults", "ResultTimeLimit", "1"));
    if (withParent) sections.insert(ReportRoot::Relay("PostResults", "ParentRelayURL", parent.URL(kParentPath)));
    root.Configure(sections);
    auto plugIn = std::make_unique<PostResultsPlugIn>(bufferEstimate, fastEstimate, forwarderStop, requester);
    plugIn_ = plugIn.get();
    plugIns_.Register(std::move(plugIn));
    Start();
  }
  servertest::Response Post(const std::string& body, const std::string& headers = kRemote,
                            const std::string& path = "/PostResults") {
    servertest::Client client(port_);
    client.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }
  bool ParentPostFailed() { return *plugIn_->ParentPostFailed().Lock(); }

  PostResultsPlugIn* plugIn_ = nullptr;
};

TEST_F(PostResultsPlugInTest, AnswersAsTheSenderExpects) {
  StartWith();
  servertest::Client client(port_);
  const servertest::Response get = client.Get("/PostResults");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Only HTTP POSTs are allowed.");
  EXPECT_EQ(get.Header("x-veltro-zorezazo-status"), "0");

  const servertest::Response ok = Post("a report", std::string(kRemote) + "Content-Type: text/plain\r\n",
                                       "/cgi-bin/zodudiveve/PostResults.exe");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.Header("x-veltro-zorezazo-status"), "1");
  EXPECT_FALSE(ok.HasHeader("content-type"));

  servertest::ScopedLogCapture log;
  const servertest::Response tooShort = Post("short");
  EXPECT_EQ(tooShort.status, 500);
  EXPECT_EQ(tooShort.Header("x-veltro-zorezazo-status"), "0");
  EXPECT_TRUE(log.Log().Has("critical", "PostResults error: "));
}

TEST_F(PostResultsPlugInTest, ReportsReachTheParentAndLeaveTheBuffer) {
  StartWith();
  const std::set<std::string> sent = {"first report", "second", "third", std::string(3000, 'x')};
  EXPECT_EQ(Post("first report").status, 200);
  EXPECT_EQ(Post(Marker("SN") + "0000" + Section("second") + Section("third")).status, 200);
  EXPECT_EQ(Post(std::string(3000, 'x')).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return DeliveredReports(parent).size() >= sent.size(); }));
  const std::multiset<std::string> delivered = DeliveredReports(parent);
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), sent);
  EXPECT_EQ(delivered.size(), sent.size());
  ASSERT_TRUE(WaitUntil([&] { return Files(root.BufferDirectory()).empty() && Files(root.DataDirectory()).empty(); }));
  EXPECT_FALSE(ParentPostFailed());
}

TEST_F(PostResultsPlugInTest, ARefusedDocumentKeepsItsReports) {
  // 200 without the acceptance flag, then a normal answer.
  parent.Answer(kParentPath, {.status = 200, .headers = {{"x-veltro-zorezazo-status", "0"}}, .times = 1});
  StartWith();
  EXPECT_EQ(Post("kept through a refusal").status, 200);
  ASSERT_TRUE(parent.WaitForRequests(1));
  ASSERT_TRUE(WaitUntil([&] { return DeliveredReports(parent).count("kept through a refusal") >= 2; }));
  EXPECT_TRUE(WaitUntil([&] { return Files(root.BufferDirectory()).empty(); }));
}

TEST_F(PostResultsPlugInTest, AParentThatIsDownLosesNothingAndTurnsLocalSendersAway) {
  StartWith({}, false);  // no parent URL: every post fails
  EXPECT_EQ(Post("waits for the parent").status, 200);
  ASSERT_TRUE(WaitUntil([&] { return ParentPostFailed(); }));
  // Packed into the buffer, never deleted.
  EXPECT_TRUE(WaitUntil([&] { return Files(root.BufferDirectory()).size() == 1; }));

  const servertest::Response local = Post("from this machine", "");
  EXPECT_EQ(local.status, 500);
  EXPECT_EQ(local.body, "Local client rejected because of failure to post to parent.");
  EXPECT_EQ(Post("from elsewhere").status, 200);

  root.Configure({ReportRoot::Relay("PostResults", "ResultTimeLimit", "1"),
                  ReportRoot::Relay("PostResults", "ParentRelayURL", parent.URL(kParentPath))});
  ASSERT_TRUE(WaitUntil([&] { return DeliveredReports(parent).size() >= 2; }));
  EXPECT_EQ(DeliveredReports(parent), (std::multiset<std::string>{"from elsewhere", "waits for the parent"}));
  EXPECT_TRUE(WaitUntil([&] { return !ParentPostFailed(); }));
}

TEST_F(PostResultsPlugInTest, AFullBufferRefusesReports) {
  parent.AnswerEverything({.status = 503});
  StartWith({{"Software\\Veltro\\Keystone Server\\PostResults", {{"BufferDirectoryMaxCount", "1"}}}});
  EXPECT_EQ(Post("fills the buffer").status, 200);
  ASSERT_TRUE(WaitUntil([&] { return Files(root.BufferDirectory()).size() == 1; }));
  // The estimate is at most five seconds old.
  ASSERT_TRUE(WaitUntil([&] { return Post("one too many").status == 503; }));
  const servertest::Response refused = Post("one too many");
  EXPECT_EQ(refused.body, "Overloaded buffer directory. Try again later.");
  // A query result is not held to the buffer's limits.
  EXPECT_NE(Post("query", std::string(kRemote) + "Content-Type: application/x-veltro-zorezazo-query\r\n").status, 503);
}

// Fails every flush of a report file or of a directory, as a failing disk would.
int FailingFlush(const FileLocation& /*flushed*/, bool directory) { return directory ? EROFS : EIO; }
int FailingDirectoryFlush(const FileLocation& /*flushed*/, bool directory) { return directory ? EIO : 0; }

TEST_F(PostResultsPlugInTest, AReportTheDiskDidNotKeepIsAnsweredWithAnError) {
  StartWith({}, false);
  for (ReportFlushFault fault : {&FailingFlush, &FailingDirectoryFlush}) {
    SetReportFlushFaultForTesting(fault);
    const servertest::Response answer = Post("not on the disk");
    SetReportFlushFaultForTesting(nullptr);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.Header("x-veltro-zorezazo-status"), "0");
    // Neither under its final name nor half-way: the sender sends it again.
    EXPECT_TRUE(Files(root.DataDirectory()).empty());
    EXPECT_TRUE(Files(root.BufferDirectory()).empty());
  }
  EXPECT_EQ(Post("on the disk").status, 200);
}

TEST_F(PostResultsPlugInTest, ABodyThatStallsTimesOut) {
  StartWith({{"Software\\Veltro\\Keystone Server\\PostResults", {{"TimeoutSeconds", "1"}}}});
  servertest::ScopedLogCapture log;
  servertest::Client client(port_);
  client.Send(std::string("POST /PostResults HTTP/1.1\r\nHost: 127.0.0.1\r\n") + kRemote +
              "Content-Length: 100\r\n\r\nonly the start");
  const servertest::Response answer = client.Read();
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(log.Log().Has("critical", "PostResults error: "));
  EXPECT_TRUE(Files(root.DataDirectory()).empty());
}

TEST_F(PostResultsPlugInTest, RawCarbonCopiesKeepEveryBodyAsReceived) {
  const std::string copies = root.Root() / "raw";
  StartWith({ReportRoot::Relay("PostResults", "RawCarbonCopyPath", copies)});
  EXPECT_EQ(Post("copied report").status, 200);
  EXPECT_EQ(Post("bad").status, 500);  // fails in the dispatch, copied all the same
  EXPECT_EQ(Files(copies), (std::vector<std::string>{"0000000000000001", "0000000000000002"}));
  EXPECT_EQ(testsupport::ReadFileBytes(copies + "/0000000000000001"), "copied report");
  EXPECT_EQ(testsupport::ReadFileBytes(copies + "/0000000000000002"), "bad");
}

}  // namespace

}  // namespace post_results_plug_in_test
