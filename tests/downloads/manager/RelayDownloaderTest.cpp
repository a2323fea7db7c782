// The relay downloader against a stand-in parent: the URLs it tries and in
// which order, resuming a cut transfer with a range request, the checks of
// the answer's length headers, ActiveDownloads limits, stops and suspensions.
#include "downloads/manager/RelayDownloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "crypto/bundle/ExtendedCaBundle.h"
#include "downloads/manager/DownloadURLSequence.h"
#include "http/server/ServerTestSupport.h"
#include "support/LoopbackHTTPServer.h"
#include "platform/threads/ThreadList.h"
#include "support/TestPKI.h"
#include "downloads/upstream/VerifyAndMoveToCache.h"
#include "http/client/ClientTestSupport.h"
#include "http/client/HTTPRequester.h"
#include "downloads/manager/ManagerFixture.h"

namespace relay_downloader_test {

using namespace managertest;
using standin::ScriptedAnswer;

namespace {

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

class URLSequenceTest : public ::testing::Test {
 protected:
  testsupport::ScratchDirectory scratch;
  TestOptions options{scratch.Path()};
  const std::optional<CopiedUString<UTF8>> parent{CopiedUString<UTF8>(MakeRef("http://p:52311/"))};
};

std::vector<std::string> Walk(DownloadURLSequence urls) {
  std::vector<std::string> seen;
  for (; !urls.exhausted; urls.Next()) seen.push_back(Text(urls.currentURL));
  return seen;
}

TEST_F(URLSequenceTest, MirrorThenOwnURLAsTheSettingsAllow) {
  const DownloadRequestTarget indexed(12, 3, MakeRef("http://site/f"), std::nullopt, std::nullopt);
  EXPECT_EQ(Walk(DownloadURLSequence(indexed, options, parent)),
            (std::vector<std::string>{"http://p:52311/vxmirror/downloads/12/3", "http://site/f"}));
  // A parent URL without a path still gets one '/' before the mirror path.
  EXPECT_EQ(Walk(DownloadURLSequence(indexed, options, CopiedUString<UTF8>(MakeRef("http://p:1"))))[0],
            "http://p:1/vxmirror/downloads/12/3");
  EXPECT_EQ(Walk(DownloadURLSequence(indexed, options, std::nullopt)), (std::vector<std::string>{"http://site/f"}));
  options.checkParent = false;
  EXPECT_EQ(Walk(DownloadURLSequence(indexed, options, parent)), (std::vector<std::string>{"http://site/f"}));
  options.checkInternet = false;
  EXPECT_TRUE(DownloadURLSequence(indexed, options, parent).exhausted);

  // A URL request comes only from the parent, whatever the settings.
  EXPECT_EQ(Walk(DownloadURLSequence(DownloadRequestTarget(7), options, parent)),
            (std::vector<std::string>{"http://p:52311/vxmirror/downloads/7/dl_7"}));
  EXPECT_TRUE(DownloadURLSequence(DownloadRequestTarget(7), options, std::nullopt).exhausted);

  options.checkParent = options.checkInternet = true;
  const OpenSSLHashValue sha256 = Digest("x", DigestNID::SHA256);
  const DownloadRequestTarget dynamic(5, sha256, 1, MakeRef("http://site/x"));
  EXPECT_EQ(Walk(DownloadURLSequence(dynamic, options, parent))[0],
            "http://p:52311/vxmirror/downloads/sha256/" + Text(sha256.ToHexString()));
}

TEST_F(URLSequenceTest, SettingsAreReadAtEachStep) {
  const DownloadRequestTarget indexed(12, 3, MakeRef("http://site/f"), std::nullopt, std::nullopt);
  DownloadURLSequence urls(indexed, options, parent);
  options.checkInternet = false;
  urls.Next();
  EXPECT_TRUE(urls.exhausted);
}

// The transfer handler, fed by hand.
class HandlerTest : public ParentFixture {
 protected:
  DownloadSuspensionSet suspensions;
  const std::string body = Bytes(5000);
  const DownloadRequestTarget indexed{12, 3, MakeRef("http://site/f"), std::nullopt, std::nullopt};

  std::optional<OpenSSLHashValue> Feed(RelayDownloadHttpHandler& handler, std::uint32_t status,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       const std::string& bytes) {
    handler.Status(status, MakeRef("x"));
    for (const auto& [n, v] : headers) handler.Header(MakeRef(n), MakeRef(v));
    handler.EndOfHeaders().ReceiveAll(bytes);
    return handler.TakeDigest();
  }
  void WriteProgress(const std::string& bytes) {
    testsupport::WriteFileBytes(Text(options.GetProgressFileLocation(indexed).Text()), bytes);
  }
};

TEST_F(HandlerTest, ContentRangeMustContinueThePartialFileToTheEnd) {
  struct Case {
    std::uint64_t offset;
    std::string range;
    bool accepted;
  } cases[] = {
      {1000, "bytes 1000-4999/5000", true},  {0, "bytes 1000-4999/5000", false},
      {1000, "bytes 1000-4998/5000", false}, {1000, "Bytes 1000-4999/5000", false},
      {1000, "bytes -4999/5000", false},     {1000, "bytes 1000-4999/x", false},
  };
  for (const Case& c : cases) {
    RelayDownloadHttpHandler handler(indexed, options.GetProgressFileLocation(indexed), *state, c.offset, suspensions);
    handler.Status(206, MakeRef("Partial Content"));
    if (c.accepted) {
      EXPECT_NO_THROW(handler.Header(MakeRef("content-range"), MakeRef(c.range))) << c.range;
    } else {
      EXPECT_THROW(handler.Header(MakeRef("Content-Range"), MakeRef(c.range)), BadContentRangeHeader) << c.range;
    }
  }
}

TEST_F(HandlerTest, PartialAnswerAppendsAndFullAnswerRewrites) {
  state->SetNew(indexed);
  WriteProgress(body.substr(0, 1000));
  {
    RelayDownloadHttpHandler handler(indexed, options.GetProgressFileLocation(indexed), *state, 1000, suspensions);
    EXPECT_FALSE(Feed(handler, 206, {{"Content-Range", "bytes 1000-4999/5000"}}, body.substr(1000)));
    EXPECT_EQ(ReadProgress(indexed), body);
    EXPECT_EQ(state->GetIndexedContentLength(12, 3), 5000u);
  }
  // A whole file answered to a range request replaces what was there, and
  // is digested with SHA-1 when the target names no hash.
  WriteProgress("garbage that must not stay in front");
  RelayDownloadHttpHandler handler(indexed, options.GetProgressFileLocation(indexed), *state, 35, suspensions);
  const auto digest = Feed(handler, 200, {{"Content-Length", "5000"}}, body);
  EXPECT_EQ(ReadProgress(indexed), body);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Digest(body, DigestNID::SHA1));

  // A partial answer that does not say where it starts is refused.
  RelayDownloadHttpHandler noRange(indexed, options.GetProgressFileLocation(indexed), *state, 35, suspensions);
  noRange.Status(206, MakeRef("Partial Content"));
  noRange.Header(MakeRef("Content-Length"), MakeRef("10"));
  EXPECT_THROW(noRange.EndOfHeaders(), BadContentRangeHeader);
}

TEST_F(HandlerTest, AnnouncedLengthIsCheckedBeforeAnyByte) {
  state->SetNew(indexed);
  state->SetIndexedSize(12, 3, 5000);
  RelayDownloadHttpHandler handler(indexed, options.GetProgressFileLocation(indexed), *state, 0, suspensions);
  handler.Status(200, MakeRef("OK"));
  handler.Header(MakeRef("Content-Length"), MakeRef("4000"));
  EXPECT_THROW(handler.EndOfHeaders(), DownloadSizeFailure);
  // The relay's own length header wins over Content-Length.
  RelayDownloadHttpHandler both(indexed, options.GetProgressFileLocation(indexed), *state, 0, suspensions);
  both.Status(200, MakeRef("OK"));
  both.Header(MakeRef("Content-Length"), MakeRef("4000"));
  both.Header(MakeRef("X-VLT-DownloadService-ContentLength"), MakeRef("5000"));
  EXPECT_NO_THROW(both.EndOfHeaders());
  EXPECT_THROW(both.Header(MakeRef("content-length"), MakeRef("12a")), BadContentLengthHeader);
  EXPECT_THROW(both.Status(404, MakeRef("Not Found")), UnexpectedHTTPResponse);
}

// The downloader against the stand-in parent.
class DownloaderTest : public ParentFixture {
 protected:
  void SetUp() override {
    ParentFixture::SetUp();
    downloader = std::make_unique<RelayDownloader>(options, link, requester);
  }
  void TearDown() override {
    downloader.reset();
    ParentFixture::TearDown();
  }
  RecordingLink::Outcome Run(const DownloadRequestTarget& target) {
    const std::size_t before = link.Outcomes().size();
    downloader->DownloadThread(target, options.GetProgressFileLocation(target), interruptor);
    auto outcomes = link.Outcomes();
    EXPECT_EQ(outcomes.size(), before + 1);
    return outcomes.back();
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const auto& r : parent.Requests()) paths.push_back(r.method + " " + r.path);
    return paths;
  }

  ThreadInterruptor interruptor;
  RecordingLink link;
  HTTPRequester requester;
  std::unique_ptr<RelayDownloader> downloader;
  const std::string body = Bytes(20'000);
};

TEST_F(DownloaderTest, MirrorFirstThenTheFilesOwnURL) {
  const OpenSSLHashValue sha256 = Digest(body, DigestNID::SHA256);
  const DownloadRequestTarget target(12, 3, MakeRef(parent.URL("/data/file.bin")), sha256, body.size());
  parent.Answer("/vxmirror/downloads/12/3", {.status = 404});
  parent.Answer("/data/file.bin", {.body = body});
  const auto outcome = Run(target);
  EXPECT_EQ(outcome.kind, "succeeded");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /vxmirror/downloads/12/3", "GET /data/file.bin"}));
  EXPECT_EQ(parent.Requests()[0].Header("Range"), "bytes=0-");
  ASSERT_TRUE(outcome.digest);
  EXPECT_EQ(*outcome.digest, sha256);
  EXPECT_EQ(ReadProgress(target), body);
}

TEST_F(DownloaderTest, ACutTransferResumesWithARangeRequest) {
  options.checkInternet = false;  // the mirror only
  const OpenSSLHashValue sha1 = Digest(body, DigestNID::SHA1);
  const DownloadRequestTarget target(4, 1, MakeRef("http://site/f"), sha1, body.size());
  parent.Answer("/vxmirror/downloads/4/1", {.body = body, .honourRange = true, .cutAfterBytes = 7000, .times = 1});
  parent.Answer("/vxmirror/downloads/4/1", {.body = body, .honourRange = true});
  const auto cut = Run(target);
  EXPECT_EQ(cut.kind, "failed");
  EXPECT_EQ(ReadProgress(target).size(), 7000u);

  const auto outcome = Run(target);
  EXPECT_EQ(outcome.kind, "succeeded");
  EXPECT_EQ(parent.Requests().back().Header("Range"), "bytes=7000-");
  EXPECT_FALSE(outcome.digest);  // appended: the check reads the whole file
  EXPECT_TRUE(ReadProgress(target) == body);
  EXPECT_NO_THROW(VerifyAndMoveToCache(target, options.GetProgressFileLocation(target), *state, *cache, std::nullopt));
  EXPECT_TRUE(cache->HasFile(sha1));
}

TEST_F(DownloaderTest, FailuresAreReportedOnceWithTheFirstReason) {
  const DownloadRequestTarget target(4, 2, MakeRef(parent.URL("/data/missing")), std::nullopt, std::nullopt);
  parent.Answer("/vxmirror/downloads/4/2", {.status = 507});
  parent.Answer("/data/missing", {.status = 404});
  auto outcome = Run(target);
  EXPECT_EQ(outcome.kind, "failed");
  EXPECT_EQ(outcome.error->GetKind(), DownloadError::ActiveDownloadsNoSpace);
  EXPECT_EQ(std::string(AsStringView(outcome.error->Message())),
            "Download {" + Text(DownloadRequestTargetToString(target)) +
                "} not allowed, not enough space in the ActiveDownloads folder of the parent.");
  EXPECT_EQ(Paths().size(), 2u);

  // No usable source at all.
  options.checkParent = options.checkInternet = false;
  outcome = Run(target);
  EXPECT_EQ(std::string(AsStringView(outcome.error->Message())), "Unknown failure");
}

TEST_F(DownloaderTest, AClientsURLIsFetchedOnlyWhenTheWhitelistAllowsIt) {
  options.checkParent = false;
  const std::string url = "http://localhost:" + std::to_string(parent.Port()) + "/data/w";
  const DownloadRequestTarget target(4, Digest(body, DigestNID::SHA256), body.size(), MakeRef(url));
  parent.Answer("/data/w", {.body = body});
  const auto refused = Run(target);
  EXPECT_EQ(refused.kind, "failed");
  EXPECT_EQ(refused.error->GetKind(), DownloadError::DownloadWhitelistFailure);
  EXPECT_TRUE(Paths().empty());

  link.whitelist.push_back(url);
  EXPECT_EQ(Run(target).kind, "succeeded");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /data/w"}));

  // A loopback address other than the parent's is no way around the list.
  Configure({});
  const std::string other = "http://127.0.0.1:1/data/w";
  const DownloadRequestTarget local(5, Digest(body, DigestNID::SHA256), body.size(), MakeRef(other));
  EXPECT_EQ(Run(local).error->GetKind(), DownloadError::DownloadWhitelistFailure);
}

// The whitelist judges the URL in the form that is fetched, and is asked for
// every source but the parent, whatever kind of target named the URL.
TEST_F(DownloaderTest, TheWhitelistJudgesTheURLThatIsFetched) {
  options.checkParent = false;
  const std::string local = "http://localhost:" + std::to_string(parent.Port());
  const std::string loopback = "127.0.0.1:" + std::to_string(parent.Port());
  parent.Answer("/data/evil", {.body = body});
  parent.Answer("/data/x", {.body = body});
  parent.Answer("/data/f", {.body = body});
  const struct {
    bool indexed;
    std::string url;
    std::vector<std::string> whitelist;
    std::vector<std::string> fetched;  // empty: refused by the whitelist
  } cases[] = {
      // Listed as written, fetched as "/data/evil": refused.
      {false, local + "/data/good/../evil", {local + "/data/good/../evil"}, {}},
      {false, local + "/data/good/%2e%2e/evil", {local + "/data/good/%2e%2e/evil"}, {}},
      // Reads as localhost, goes to 127.0.0.1: refused whatever the list says.
      {false, "http://localhost:" + std::to_string(parent.Port()) + "@" + loopback + "/data/x",
       {"http://localhost:" + std::to_string(parent.Port()) + "@" + loopback + "/data/x"}, {}},
      // Listed in its normal form: fetched in that form.
      {false, "HTTP://LOCALHOST:" + std::to_string(parent.Port()) + "/data/good/../evil", {local + "/data/evil"}, {"GET /data/evil"}},
      // A list entry's own URL is an internet source like any other.
      {true, local + "/data/f", {}, {}},
      {true, local + "/data/f", {local + "/data/f"}, {"GET /data/f"}},
  };
  std::uint32_t action = 100;
  for (const auto& c : cases) {
    ++action;
    const std::size_t before = Paths().size();
    link.whitelist = c.whitelist;
    const DownloadRequestTarget target =
        c.indexed ? DownloadRequestTarget(action, 0, MakeRef(c.url), std::nullopt, std::nullopt)
                  : DownloadRequestTarget(action, Digest(body, DigestNID::SHA256), body.size(), MakeRef(c.url));
    const auto outcome = Run(target);
    const std::vector<std::string> all = Paths();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.fetched)
        << c.url;
    if (c.fetched.empty()) {
      ASSERT_TRUE(outcome.error) << c.url;
      EXPECT_EQ(outcome.error->GetKind(), DownloadError::DownloadWhitelistFailure) << c.url;
    } else {
      EXPECT_EQ(outcome.kind, "succeeded") << c.url;
    }
  }
}

TEST_F(DownloaderTest, ActiveDownloadsLimitRefusesBeforeAnyRequest) {
  link.limit = 10'000;
  link.inUse = 4'000;
  const DownloadRequestTarget target(4, Digest(body, DigestNID::SHA256), body.size(), MakeRef(parent.URL("/data/x")));
  const auto outcome = Run(target);
  EXPECT_EQ(outcome.kind, "failed");
  EXPECT_EQ(outcome.error->GetKind(), DownloadError::ActiveDownloadsNoSpace);
  EXPECT_NE(std::string(AsStringView(outcome.error->Message())).find("downloading file size: 20000, ActiveDownloads size: 4000, free space: 6000 )"),
            std::string::npos);
  EXPECT_TRUE(Paths().empty());
  EXPECT_EQ(link.inUse, 4'000u);

  // Room enough: reserved before, and a failed attempt gives back what it did not write.
  link.limit = 100'000;
  parent.Answer("/vxmirror/downloads/sha256/" + Text(target.FirstHash().ToHexString()),
                {.body = body, .cutAfterBytes = 3000});
  parent.Answer("/data/x", {.status = 404});
  EXPECT_EQ(Run(target).kind, "failed");
  EXPECT_EQ(link.inUse, 4'000u + 3'000u);
}

// Answers a fixed file for one target, or throws for it.
class FixedLocalFiles : public LocalFileSource {
 public:
  std::optional<FileLocation> FindLocalFile(const DownloadRequestTarget& target) override {
    asked.push_back(target);
    if (fail) throw std::runtime_error("unreadable");
    return file;
  }
  std::optional<FileLocation> file;
  bool fail = false;
  std::vector<DownloadRequestTarget> asked;
};

TEST_F(DownloaderTest, ALocalFileIsTakenBeforeAnyTransfer) {
  FixedLocalFiles local;
  downloader->SetLocalFileSource(&local);
  link.limit = 100'000;
  const std::string localPath = scratch / "local.bin";
  testsupport::WriteFileBytes(localPath, body);
  const DownloadRequestTarget target(4, Digest(body, DigestNID::SHA256), body.size(), MakeRef(parent.URL("/data/l")));
  parent.Answer("/vxmirror/downloads/sha256/" + Text(target.FirstHash().ToHexString()), {.body = body});

  const struct {
    const char* name;
    bool found;
    bool fail;
    std::size_t requests;
  } cases[] = {
      {"listed", true, false, 0},
      {"not listed", false, false, 1},
      {"lookup fails", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Paths().size();
    local.file = c.found ? std::optional<FileLocation>(FileLocation(MakeRef(localPath))) : std::nullopt;
    local.fail = c.fail;
    link.inUse = 0;
    EXPECT_EQ(Run(target).kind, "succeeded");
    EXPECT_EQ(ReadProgress(target), body);
    EXPECT_EQ(Paths().size() - before, c.requests);
    // The copy holds its room until the manager takes the file over.
    EXPECT_EQ(link.inUse, body.size());
    std::filesystem::remove(std::string(AsStringView(options.GetProgressFileLocation(target).Text().Ref())));
  }
  // A URL request is never looked for locally.
  local.asked.clear();
  Run(DownloadRequestTarget(4));
  EXPECT_TRUE(local.asked.empty());
}

// A look-up that waits until the test lets it go, as one waiting for the
// indexer does.
class HeldLocalFiles : public LocalFileSource {
 public:
  std::optional<FileLocation> FindLocalFile(const DownloadRequestTarget&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    timedOut_ = !changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    return std::nullopt;
  }
  void WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool TimedOut() {
    std::lock_guard<std::mutex> hold(mutex_);
    return timedOut_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  bool timedOut_ = false;
};

TEST_F(DownloaderTest, TheLocalLookUpNeverHoldsUpTheCaller) {
  HeldLocalFiles local;
  downloader->SetLocalFileSource(&local);
  options.checkParent = options.checkInternet = false;
  const DownloadRequestTarget target(4, Digest(body, DigestNID::SHA256), body.size(), MakeRef("http://h/x"));
  ThreadList threads;
  // Returns while the look-up still waits: otherwise the look-up would end
  // only at its 20-second guard, and report it.
  downloader->StartDownload(target, options.GetProgressFileLocation(target), threads, interruptor);
  local.WaitUntilEntered();
  local.Release();
  threads.JoinAll();
  EXPECT_FALSE(local.TimedOut());
  ASSERT_EQ(link.Outcomes().size(), 1u);
  EXPECT_EQ(link.Outcomes().back().kind, "failed");
}

// The extended CA bundle over a scratch folder: an administrator's folder
// of certificates and a default bundle.
class ScratchCaBundleSources : public ExtendedCaBundleSources {
 public:
  explicit ScratchCaBundleSources(const std::string& root) : root_(root) {}
  FileLocation ExtendedBundleLocation() const override { return At("/extended.crt"); }
  FileLocation DefaultBundleLocation() const override { return At("/default.crt"); }
  FileLocation AppCertificatesDirectory() const override { return At("/admin"); }
  FileLocation CustomCertificatesDirectory() const override { return FileLocation(); }
  FileLocation CustomCertificateFile() const override { return FileLocation(); }
  bool IgnoreDefaultCertificates() const override { return false; }
  std::string ProductCertificatesPEM() const override { return std::string(); }
  bool CheckInternet() const override { return true; }

 private:
  FileLocation At(const std::string& relative) const { return FileLocation(MakeRef(root_ + relative)); }
  std::string root_;
};

TEST_F(DownloaderTest, AnotherServerIsTrustedThroughTheExtendedCaBundle) {
  std::filesystem::create_directories(scratch / "pki");
  testsupport::TestPKI pki(scratch / "pki");
  const testsupport::TestCertificate server = pki.Issue("server");
  testsupport::LoopbackHTTPServer https(
      [&](const testsupport::RecordedRequest&) { return testsupport::LoopbackHTTPServer::Answer(200, "OK", body); },
      server.certificate, server.key);
  std::filesystem::create_directories(scratch / "bundle/admin");
  // The deployment's default bundle knows another authority only.
  std::filesystem::copy_file(pki.SelfSigned("stranger").certificate, scratch / "bundle/default.crt");
  ScratchCaBundleSources sources(scratch / "bundle");
  Event stop;
  ExtendedCaBundleManager bundle(sources, stop);
  bundle.RunPass();
  downloader->SetCaFileSource([&bundle] { return bundle.CaFileForDownloads(); });

  options.checkParent = false;
  const std::string url = "https://localhost:" + std::to_string(https.Port()) + "/f";
  link.whitelist.push_back(url);
  const DownloadRequestTarget target(4, Digest(body, DigestNID::SHA256), body.size(), MakeRef(url));
  {
    servertest::ScopedLogCapture log;
    const auto refused = Run(target);
    EXPECT_EQ(refused.kind, "failed");
    EXPECT_EQ(refused.error->GetKind(), DownloadError::Generic);
    EXPECT_TRUE(log.Log().Has("debug", "caCert path: " + scratch / "bundle/default.crt"));
  }
  EXPECT_TRUE(https.Requests().empty());

  // The administrator adds the server's authority; the next pass takes it in.
  std::filesystem::copy_file(pki.Root().certificate, scratch / "bundle/admin/authority.pem");
  EXPECT_TRUE(bundle.RunPass());
  servertest::ScopedLogCapture log;
  EXPECT_EQ(Run(target).kind, "succeeded");
  EXPECT_TRUE(log.Log().Has("debug", "caCert path: " + scratch / "bundle/extended.crt"));
  EXPECT_EQ(ReadProgress(target), body);
}

TEST_F(DownloaderTest, AStopIsAnInterruptionAndASuspensionStopsTheTransfer) {
  const DownloadRequestTarget target(4, 5, MakeRef(parent.URL("/data/y")), std::nullopt, std::nullopt);
  interruptor.RequestStop();
  EXPECT_EQ(Run(target).kind, "suspended");
  EXPECT_TRUE(Paths().empty());
  interruptor.ClearStop();

  // The manager suspends the download while its file arrives: no further
  // source is tried and the outcome is the suspension.
  parent.OnRequest = [&](const standin::RecordedRequest&) { downloader->SuspendDownload(target); };
  parent.Answer("/vxmirror/downloads/4/5", {.body = body});
  EXPECT_EQ(Run(target).kind, "expired");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /vxmirror/downloads/4/5"}));
}

TEST_F(DownloaderTest, ExpiryNoticeGoesToTheParent) {
  clienttest::LogCapture log;
  parent.Answer("/vxmirror/downloads/7/expired", {.status = 404});
  downloader->NotifyExpiredActionToParent(DownloadRequestTarget(7));
  ASSERT_EQ(Paths(), (std::vector<std::string>{"POST /vxmirror/downloads/7/expired"}));
  EXPECT_EQ(log->Matching("debug", "Notification sent for expired action <7>. Status code: 404(Not Found).").size(),
            1u);
}

}  // namespace

}  // namespace relay_downloader_test
