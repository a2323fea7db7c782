#include "forwarding/uploads/UploadManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/parent/StandInParent.h"
#include "foundation/system/Clock.h"
#include "forwarding/uploads/UploadTestSupport.h"
#include "http/client/HTTPRequester.h"
#include "http/client/ParentRelayConfiguration.h"

namespace {

using uploadtest::Exists;
using uploadtest::Payload;
using uploadtest::SHA1;

constexpr auto Deadline = std::chrono::seconds(60);

// Keeps the manager's lines and lets a test wait for one.
class RecordingLog : public UploadManagerLog {
 public:
  void LogError(UStringRef<UTF8> message) override { Add("critical: " + std::string(AsStringView(message))); }
  void LogDebug(UStringRef<UTF8> message) override { Add("debug: " + std::string(AsStringView(message))); }
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, Deadline, [&] {
      for (const std::string& line : lines_)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class UploadManagerTest : public ::testing::Test {
 protected:
  UploadManagerTest() { std::filesystem::create_directories(Sha1Dir()); }
  ~UploadManagerTest() override { manager_.reset(); }

  void StartManager(UploadManager::Clock clock = &MonotonicMicroseconds) {
    manager_ = std::make_unique<UploadManager>(log_, true, std::move(clock));
    manager_->SetParentHost(MakeRef(parent_.URL()));
    manager_->SetRequester(&requester_);
    manager_->Start();
    manager_->Resume(30);
  }
  std::string Sha1Dir() const { return root_.Buffer() + "/sha1"; }
  // A file waiting in the buffer, named by its digest.
  std::string Buffered(const std::string& bytes, const std::string& folder = "") {
    const std::string dir = folder.empty() ? Sha1Dir() : folder;
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + SHA1(bytes);
    testsupport::WriteFileBytes(path, bytes);
    return path;
  }
  bool WaitUntilGone(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (Exists(path) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !Exists(path);
  }

  uploadtest::UploadRoot root_;
  standin::StandInParent parent_;
  HTTPRequester requester_;
  RecordingLog log_;
  std::unique_ptr<UploadManager> manager_;
};

TEST_F(UploadManagerTest, FileTravelsInChunksAndIsDeletedOnceTheParentHoldsIt) {
  const std::string file = Payload(300000);
  const std::string path = Buffered(file);
  StartManager();
  ASSERT_TRUE(WaitUntilGone(path));
  EXPECT_EQ(parent_.CompletedUploads()[SHA1(file)], SHA1(file));
  const auto requests = parent_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/cgi-bin/zodudiveve/postfile.exe");
  EXPECT_EQ(requests[0].query, "sha1=" + SHA1(file) + "&range=0,131071,300000");
  EXPECT_EQ(requests[1].query, "sha1=" + SHA1(file) + "&range=131072,262143,300000");
  EXPECT_EQ(requests[2].query, "sha1=" + SHA1(file) + "&range=262144,299999,300000");
  EXPECT_TRUE(log_.WaitFor("debug: Starting upload of file '" + SHA1(file) + "' of size 300000"));
  EXPECT_TRUE(log_.WaitFor("debug: Successfully uploaded file '" + path + "'"));
}

// The relay-control server setting is written with or without a trailing
// "/"; either way the upload reaches the parent's upload path.
TEST_F(UploadManagerTest, UploadReachesTheParentWhateverTheHostsTrailingSlash) {
  StartManager();
  for (const std::string suffix : {"", "/"}) {
    SCOPED_TRACE("host ending \"" + suffix + "\"");
    // As a registration of this relay's own agent repoints the parent.
    SetParentServerURLs(MakeRef(parent_.URL() + suffix));
    const std::size_t before = parent_.Requests().size();
    const std::string file = Payload(2000) + suffix;
    const std::string path = Buffered(file);
    ASSERT_TRUE(WaitUntilGone(path));
    EXPECT_EQ(parent_.CompletedUploads()[SHA1(file)], SHA1(file));
    const auto requests = parent_.Requests();
    ASSERT_GT(requests.size(), before);
    for (std::size_t n = before; n < requests.size(); ++n) EXPECT_EQ(requests[n].path, "/cgi-bin/zodudiveve/postfile.exe");
  }
}

// A parent without the upload path (404, or 405 where a parent answers a
// POST to an unknown path so) is most likely a configuration fault: one
// critical line, no file skipped, nothing sent while the rest lasts (here the
// clock stands still) unless the parent host changes; then everything goes up.
TEST_F(UploadManagerTest, AParentWithoutTheUploadPathIsReportedOnceAndWaitsForANewParentHost) {
  for (const std::uint32_t status : {404u, 405u}) {
    SCOPED_TRACE(status);
    const std::string first = Buffered(Payload(1500) + std::to_string(status));
    const std::string second = Buffered(Payload(1700) + std::to_string(status));
    parent_.AnswerEverything({.status = status});
    const std::size_t before = parent_.Requests().size();
    if (!manager_) {
      StartManager([] { return std::int64_t{1000000000}; });
    } else {
      UploadManager::RepointCurrent(MakeRef(parent_.URL()));
    }
    const std::string line = "critical: Uploads to the parent relay stopped for 5 second(s): it answered HTTP " +
                             std::to_string(status) + " to the upload URL " + parent_.URL() +
                             "/cgi-bin/zodudiveve/postfile.exe, check the relay-control server setting and the "
                             "UploadManager ParentURL setting";
    ASSERT_TRUE(log_.WaitFor(line)) << testing::PrintToString(log_.Lines());
    EXPECT_EQ(parent_.Requests().size() - before, 1u) << "one refused chunk, then nothing";

    parent_.ClearAnswers();
    UploadManager::RepointCurrent(MakeRef(parent_.URL() + "/"));
    ASSERT_TRUE(WaitUntilGone(first));
    ASSERT_TRUE(WaitUntilGone(second));
    std::size_t reported = 0;
    for (const std::string& l : log_.Lines()) {
      if (l == line) ++reported;
      EXPECT_EQ(l.find("critical: Error uploading file"), std::string::npos) << l;
    }
    EXPECT_EQ(reported, 1u);
  }
}

// An upload manager whose passes the test runs one at a time on its own
// thread, at the time it sets: the worker thread never starts.
class SteppedUploadManager : public UploadManager {
 public:
  SteppedUploadManager(UploadManagerLog& log, const std::int64_t& now)
      : UploadManager(log, true, [&now] { return now; }) {}
  using UploadManager::DoWork;
};

class UploadPathRefusalTest : public UploadManagerTest {
 protected:
  UploadPathRefusalTest() : stepped_(log_, now_) {
    stepped_.SetParentHost(MakeRef(parent_.URL()));
    stepped_.SetRequester(&requester_);
  }
  // The next try of the upload path comes `seconds` after the last refusal,
  // and not a millisecond sooner.
  void ExpectNextTryAfter(std::int64_t seconds) {
    const std::size_t before = parent_.Requests().size();
    now_ += seconds * 1000000 - 1000;
    stepped_.DoWork();
    EXPECT_EQ(parent_.Requests().size(), before) << "a millisecond before " << seconds << " s";
    now_ += 1000;
    stepped_.DoWork();
    EXPECT_EQ(parent_.Requests().size(), before + 1) << "after " << seconds << " s";
  }
  // Runs the scan and the first chunk, which the parent refuses.
  void ScanAndBeRefused() {
    stepped_.DoWork();
    const std::size_t before = parent_.Requests().size();
    stepped_.DoWork();
    ASSERT_EQ(parent_.Requests().size(), before + 1);
  }

  static constexpr const char* Upload = "/cgi-bin/zodudiveve/postfile.exe";
  std::int64_t now_ = 1000000000;
  SteppedUploadManager stepped_;
};

// A parent that refuses the upload path once (a parent starting up, a path
// being moved) holds uploads back for a few seconds, not for ten minutes,
// and the critical line says for how long.
TEST_F(UploadPathRefusalTest, OneRefusalHoldsUploadsBackOnlyBriefly) {
  const std::string file = Payload(1500);
  const std::string path = Buffered(file);
  parent_.Answer(Upload, {.status = 404, .times = 1});
  ScanAndBeRefused();
  std::vector<std::string> stopped;
  for (const std::string& line : log_.Lines())
    if (line.find("Uploads to the parent relay stopped") != std::string::npos) stopped.push_back(line);
  EXPECT_EQ(stopped, (std::vector<std::string>{"critical: Uploads to the parent relay stopped for 5 second(s): it "
                                               "answered HTTP 404 to the upload URL " +
                                               parent_.URL(Upload) +
                                               ", check the relay-control server setting and the UploadManager "
                                               "ParentURL setting"}));
  ExpectNextTryAfter(5);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(parent_.CompletedUploads()[SHA1(file)], SHA1(file));
}

// Refusals that go on are a parent without the upload path: each rest is
// twice the last, up to ten minutes; once the parent takes an upload again,
// the next refusal rests briefly again. Each new length of the rest is told
// at the default level, once: the log says how long uploads rest.
TEST_F(UploadPathRefusalTest, RepeatedRefusalsLengthenTheRestUpToTenMinutes) {
  const std::string first = Buffered(Payload(1500));
  parent_.AnswerEverything({.status = 405});
  ScanAndBeRefused();
  for (const std::int64_t seconds : {5, 10, 20, 40, 80, 160, 320, 600, 600}) ExpectNextTryAfter(seconds);
  parent_.ClearAnswers();
  ExpectNextTryAfter(600);
  EXPECT_FALSE(Exists(first));

  const std::string second = Buffered(Payload(1700));
  parent_.Answer(Upload, {.status = 404, .times = 1});
  ScanAndBeRefused();
  ExpectNextTryAfter(5);
  EXPECT_FALSE(Exists(second));

  const std::string url = parent_.URL(Upload);
  const std::string check = ", check the relay-control server setting and the UploadManager ParentURL setting";
  std::vector<std::string> expected = {"critical: Uploads to the parent relay stopped for 5 second(s): it answered "
                                       "HTTP 405 to the upload URL " + url + check};
  for (const int seconds : {10, 20, 40, 80, 160, 320, 600}) {
    expected.push_back("critical: Uploads to the parent relay stopped for " + std::to_string(seconds) +
                       " second(s): it still answers HTTP 405 to the upload URL " + url);
  }
  expected.push_back("critical: Uploads to the parent relay stopped for 5 second(s): it answered HTTP 404 to the "
                     "upload URL " + url + check);
  std::vector<std::string> stopped;
  for (const std::string& line : log_.Lines())
    if (line.rfind("critical: Uploads to the parent relay stopped", 0) == 0) stopped.push_back(line);
  EXPECT_EQ(stopped, expected);
}

TEST_F(UploadManagerTest, AFailedTransferKeepsTheFileAndTriesAgain) {
  const std::string file = Payload(5000);
  const std::string path = Buffered(file);
  parent_.Answer("/cgi-bin/zodudiveve/postfile.exe", {.status = 503, .times = 1});
  StartManager();
  ASSERT_TRUE(log_.WaitFor("critical: Error uploading file '" + SHA1(file) + "' at position 0"));
  EXPECT_TRUE(log_.WaitFor("debug: Caught exception from UploadChunk: Unexpected HTTP response: 503"));
  ASSERT_TRUE(WaitUntilGone(path));
  EXPECT_EQ(parent_.CompletedUploads()[SHA1(file)], SHA1(file));
}

// Answers of the parent that refuse the chunk: the file starts again after
// the back-off and stays until the parent takes it.
TEST_F(UploadManagerTest, RefusedChunksRestartTheFileAndAreExplained) {
  const std::string file = Payload(3000);
  const std::string path = Buffered(file);
  const std::string upload = "/cgi-bin/zodudiveve/postfile.exe";
  parent_.Answer(upload, {.body = "  no room here \r\n", .times = 1});
  parent_.Answer(upload, {.headers = {{"x-vlt-upload-result", "Success=12"}}, .times = 1});
  parent_.Answer(upload, {.headers = {{"x-vlt-upload-result", "success=1000,5"}}, .times = 1});
  parent_.Answer(upload, {.body = std::string(600, 'x'), .times = 1});
  StartManager();
  EXPECT_TRUE(log_.WaitFor("debug: no room here"));
  EXPECT_TRUE(log_.WaitFor("critical: Error uploading file '" + SHA1(file) + "', restarting in 1 second(s)"));
  EXPECT_TRUE(log_.WaitFor("debug: Error: invalid result header in server response (first comma not found)"));
  EXPECT_TRUE(log_.WaitFor("restarting in 2 second(s)"));
  EXPECT_TRUE(log_.WaitFor("debug: Error: invalid result header in server response (second comma not found)"));
  EXPECT_TRUE(log_.WaitFor("debug: Error: invalid or missing result header in server response"));
  ASSERT_TRUE(WaitUntilGone(path));
  for (const auto& request : parent_.Requests()) EXPECT_EQ(request.query.find("&range=0,"), 45u) << request.query;
}

TEST_F(UploadManagerTest, ParentsCountAndChunkSizeSteerTheNextChunk) {
  const std::string file = Payload(300000);
  const std::string path = Buffered(file);
  const std::string upload = "/cgi-bin/zodudiveve/postfile.exe";
  // Keeps only part of the first chunk and asks for small chunks (500 counts as 1024).
  parent_.Answer(upload, {.headers = {{"x-vlt-upload-result", "Success=0,0,500"}}, .times = 1});
  parent_.Answer(upload, {.headers = {{"x-vlt-upload-result", "Success=1000,0,65536"}}, .times = 1});
  StartManager();
  parent_.WaitForRequests(3, Deadline);
  const auto requests = parent_.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[1].query.find("&range=0,1023,300000"), std::string::npos) << requests[1].query;
  EXPECT_NE(requests[2].query.find("&range=1000,66535,300000"), std::string::npos) << requests[2].query;
  manager_.reset();
  EXPECT_TRUE(Exists(path));
}

TEST_F(UploadManagerTest, ScanPicksFilesSkipsPartialsAndRemovesOldOnes) {
  const std::string a = Buffered(Payload(10, 1));
  const std::string scanned = Buffered(Payload(10, 2), Sha1Dir() + "/Scanner/sha1");
  const std::string ignored = Buffered(Payload(10, 3), Sha1Dir() + "/scanner/sha1");
  const std::string fileNamedScanner = Sha1Dir() + "/Scanner2";
  testsupport::WriteFileBytes(fileNamedScanner, "S");
  const std::string old = Sha1Dir() + "/_old";
  const std::string young = Sha1Dir() + "/_young";
  testsupport::WriteFileBytes(old, "o");
  testsupport::WriteFileBytes(young, "y");
  uploadtest::AgeFile(old, 73);
  uploadtest::AgeFile(young, 71);
  const std::string empty = Sha1Dir() + "/empty";
  const std::string oldEmpty = Sha1Dir() + "/oldempty";
  testsupport::WriteFileBytes(empty, "");
  testsupport::WriteFileBytes(oldEmpty, "");
  uploadtest::AgeFile(oldEmpty, 1);
  // A link in the scanner folder is not followed out of the buffer.
  const std::string outside = root_.Path("secret");
  testsupport::WriteFileBytes(outside, "secret");
  std::filesystem::create_symlink(outside, Sha1Dir() + "/Scanner/sha1/link");
  StartManager();
  ASSERT_TRUE(WaitUntilGone(a));
  ASSERT_TRUE(WaitUntilGone(scanned));
  ASSERT_TRUE(WaitUntilGone(fileNamedScanner));
  ASSERT_TRUE(WaitUntilGone(old));
  ASSERT_TRUE(WaitUntilGone(oldEmpty));
  manager_.reset();
  EXPECT_TRUE(Exists(ignored));
  EXPECT_TRUE(Exists(young));
  EXPECT_TRUE(Exists(empty));
  EXPECT_TRUE(Exists(outside));
  for (const auto& request : parent_.Requests()) {
    EXPECT_EQ(request.query.find("sha1=_"), std::string::npos);
    EXPECT_EQ(request.query.find("link"), std::string::npos);
  }
}

TEST_F(UploadManagerTest, RepointingTheParentReachesTheRunningManager) {
  StartManager();
  EXPECT_TRUE(UploadManager::HasInstance());
  SetParentServerURLs(MakeRef("https://newparent:52311"));
  CopiedUString<UTF8> host;
  ASSERT_TRUE(UploadManager::CurrentParentHost(host));
  EXPECT_EQ(AsStringView(host.Ref()), "https://newparent:52311");
  manager_.reset();
  EXPECT_FALSE(UploadManager::HasInstance());
  EXPECT_FALSE(UploadManager::CurrentParentHost(host));
  SetParentServerURLs(MakeRef("https://other:1"));  // no manager: nothing to repoint
}

TEST(UploadManagerURL, ChunkURLs) {
  EXPECT_EQ(UploadManager::BuildChunkURL("/cgi-bin/zodudiveve/postfile.exe", "http://p:1", "sha1", "ab", 0, 131071,
                                         300000),
            "http://p:1/cgi-bin/zodudiveve/postfile.exe?sha1=ab&range=0,131071,300000");
  EXPECT_EQ(UploadManager::BuildChunkURL("HTTPS://q/up", "http://p:1", "sha1", "ab", 5, 5, 6),
            "HTTPS://q/up?sha1=ab&range=5,5,6");
  // The parent host as the relay-control server setting gives it: the upload
  // path replaces its path, as in the parent's other URLs.
  for (const char* host : {"http://p:1", "http://p:1/", "http://p:1/relay/"})
    EXPECT_EQ(UploadManager::BuildChunkURL("/cgi-bin/zodudiveve/postfile.exe", host, "sha1", "ab", 0, 1, 2),
              "http://p:1/cgi-bin/zodudiveve/postfile.exe?sha1=ab&range=0,1,2")
        << host;
}

}  // namespace
