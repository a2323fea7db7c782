// The download manager with the relay downloader against a stand-in parent:
// an action's download list and its files are fetched, verified and cached
// once however many ask; a file whose digest does not match is never cached
// and is retried; the job limit, stops, the parent's answers to download
// requests, and the pings that tell clients files are there.
#include "downloads/manager/ServiceDownloadManager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "downloads/cache/DownloadRequestFile.h"
#include "downloads/manager/ManagerFixture.h"
#include "downloads/manager/RelayDownloader.h"
#include "downloads/manager/RelayUpstreamDownloadRequester.h"
#include "downloads/upstream/DownloadRequestList.h"
#include "http/client/HTTPRequester.h"
#include "crypto/setup/CurrentTime.h"
#include "platform/threads/Event.h"
#include "platform/files/FileStats.h"

namespace service_download_manager_test {

using namespace managertest;

namespace {

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

class RecordingPings : public DownloadPingSender {
 public:
  void QueueActionDownloadPing(std::uint32_t actionID) override { actions.push_back(actionID); }
  void QueueDynamicDownloadPing(const OpenSSLHashValue& hash) override { digests.push_back(hash); }
  std::vector<std::uint32_t> actions;
  std::vector<OpenSSLHashValue> digests;
};

class ManagerTest : public ParentFixture {
 protected:
  void SetUp() override {
    ParentFixture::SetUp();
    manager = std::make_unique<ServiceDownloadManager>(options, *cache, stop);
    downloader = std::make_unique<RelayDownloader>(options, *manager, requester);
    upstream = std::make_unique<RelayUpstreamDownloadRequester>(*manager, requester);
    manager->SetDownloader(*downloader);
    manager->SetUpstreamRequester(*upstream);
    manager->SetPingSender(&pings);
    manager->RequeueSuspendedDownloads();
  }
  void TearDown() override {
    manager->StopAllDownloads();
    upstream.reset();
    downloader.reset();
    manager.reset();
    ParentFixture::TearDown();
  }
  // Work passes, each waiting for what it started.
  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      manager->DoWork();
      manager->Threads().JoinAll();
    }
  }
  void Request(DownloadRequestTargetList targets, std::uint32_t flag = 0) {
    manager->QueueDownloadRequests(targets, flag);
  }
  std::size_t Fetches(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : parent.Requests()) n += r.path == path;
    return n;
  }
  DownloadStatus Status(const DownloadRequestTarget& t) {
    const auto record = state->GetState(t);
    return record ? record->status : 99;
  }

  Event stop;
  HTTPRequester requester;
  RecordingPings pings;
  std::unique_ptr<ServiceDownloadManager> manager;
  std::unique_ptr<RelayDownloader> downloader;
  std::unique_ptr<RelayUpstreamDownloadRequester> upstream;
  const std::string body = Bytes(50'000);
  const OpenSSLHashValue sha256 = Digest(body, DigestNID::SHA256);
};

TEST_F(ManagerTest, AnActionsListAndFilesAreFetchedVerifiedAndCachedOnce) {
  const DownloadRequestTarget file(12, 1, MakeRef("http://nowhere.invalid/f"), sha256, body.size());
  parent.Answer("/vxmirror/downloads/12/dl_12", {.body = Text(MakeDownloadRequestFile(12, {file}))});
  parent.Answer("/vxmirror/downloads/12/1", {.body = body});

  // Several clients ask at once.
  Request({DownloadRequestTarget(12), DownloadRequestTarget(12)});
  Request({DownloadRequestTarget(12)}, 1);
  Passes(4);
  EXPECT_EQ(Status(DownloadRequestTarget(12)), DownloadStatusValue::COMPLETED);
  EXPECT_EQ(Status(file), DownloadStatusValue::COMPLETED);
  EXPECT_TRUE(cache->HasFile(sha256));
  EXPECT_FALSE(::Exists(options.GetProgressFileLocation(file)));
  EXPECT_EQ(pings.actions, std::vector<std::uint32_t>{12});

  // Later requests are answered from the cache.
  Request({DownloadRequestTarget(12), file});
  Passes(3);
  EXPECT_EQ(Fetches("/vxmirror/downloads/12/dl_12"), 1u);
  EXPECT_EQ(Fetches("/vxmirror/downloads/12/1"), 1u);
  EXPECT_EQ(manager->DownloadsInProgress(), 0u);
}

TEST_F(ManagerTest, OneTransferPerFileWithinTheJobLimit) {
  options.maxJobs = 1;
  const std::string path = "/vxmirror/downloads/sha256/" + Text(sha256.ToHexString());
  parent.Answer(path, {.body = body});
  // Two actions want the same file, a third file waits for the job limit.
  const DownloadRequestTarget a(1, sha256, body.size(), MakeRef("http://nowhere.invalid/a"));
  const DownloadRequestTarget b(2, sha256, body.size(), MakeRef("http://nowhere.invalid/b"));
  const std::string other = Bytes(10, 'k');
  const DownloadRequestTarget c(3, Digest(other, DigestNID::SHA256), other.size(), MakeRef("http://nowhere.invalid/c"));
  parent.Answer("/vxmirror/downloads/sha256/" + Text(c.FirstHash().ToHexString()), {.body = other});
  // The parent holds the first transfer until the pass has been looked at.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  parent.OnRequest = [&](const standin::RecordedRequest&) {
    std::unique_lock<std::mutex> hold(mutex);
    released.wait_for(hold, std::chrono::seconds(30), [&] { return release; });
  };
  Request({a, b, c});
  manager->DoWork();
  EXPECT_EQ(manager->DownloadsInProgress(), 1u);
  EXPECT_EQ(manager->QueueLength(), 2u);
  {
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
  }
  released.notify_all();
  manager->Threads().JoinAll();
  Passes(4);
  for (const auto& t : {a, b, c}) EXPECT_EQ(Status(t), DownloadStatusValue::COMPLETED);
  EXPECT_EQ(Fetches(path), 1u);
  EXPECT_EQ(pings.digests.size(), 2u);  // one per digest, not one per action
}

TEST_F(ManagerTest, AMismatchingFileIsNeverCachedAndIsRetried) {
  options.checkInternet = false;
  const DownloadRequestTarget target(5, sha256, body.size(), MakeRef("http://nowhere.invalid/x"));
  const std::string path = "/vxmirror/downloads/sha256/" + Text(sha256.ToHexString());
  std::string wrong = body;
  wrong[100] ^= 1;
  parent.Answer(path, {.body = wrong, .times = 1});
  parent.Answer(path, {.body = body});
  Request({target});
  Passes(2);
  auto record = state->GetState(target);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, DownloadStatusValue::FAILED);
  ASSERT_TRUE(record->error);
  EXPECT_NE(std::string(AsStringView(record->error->Message())).find("does not match actual"), std::string::npos);
  EXPECT_FALSE(cache->HasFile(sha256));
  EXPECT_FALSE(::Exists(options.GetProgressFileLocation(target)));

  // The retry step takes it up again once it is due, and the good file goes in.
  options.retryInterval = 0;
  Passes(3);
  EXPECT_EQ(Status(target), DownloadStatusValue::COMPLETED);
  EXPECT_TRUE(cache->HasFile(sha256));
  EXPECT_EQ(Fetches(path), 2u);
}

TEST_F(ManagerTest, StoppingSuspendsAndTheNextStartQueuesAgain) {
  options.maxJobs = 0;  // nothing starts: everything stays queued
  const DownloadRequestTarget target(5, sha256, body.size(), MakeRef("http://nowhere.invalid/x"));
  Request({target});
  Passes(1);
  EXPECT_EQ(Status(target), DownloadStatusValue::QUEUED);
  manager->StopAllDownloads();
  EXPECT_EQ(Status(target), DownloadStatusValue::SUSPENDED);

  options.maxJobs = 4;
  parent.Answer("/vxmirror/downloads/sha256/" + Text(sha256.ToHexString()), {.body = body});
  ServiceDownloadManager next(options, *cache, stop);
  RelayDownloader nextDownloader(options, next, requester);
  next.SetDownloader(nextDownloader);
  next.RequeueSuspendedDownloads();
  for (int i = 0; i < 3; ++i) {
    next.DoWork();
    next.Threads().JoinAll();
  }
  EXPECT_EQ(Status(target), DownloadStatusValue::COMPLETED);
}

TEST_F(ManagerTest, TheParentsAnswersQueueOrFailTheTargetsAskedFor) {
  // Hashes in an order the text form does not keep: the parent answers with
  // the first hash of the target as it reads it.
  const OpenSSLHashValue sha1 = Digest(body, DigestNID::SHA1);
  const DownloadRequestTarget held(7, DownloadRequestTarget::HashList{sha256, sha1}, body.size(),
                                   MakeRef("http://nowhere.invalid/h"));
  const DownloadRequestTarget full(8, 1, MakeRef("http://nowhere.invalid/f"), std::nullopt, std::nullopt);
  const DownloadRequestTarget busy(9);
  std::vector<DownloadResponse> answers = {
      MakeDownloadResponse(ParseDownloadRequestTarget(DownloadRequestTargetToString(held).Ref()),
                           DownloadResponse::Available),
      MakeDownloadResponse(full, DownloadResponse::ActiveDownloadsNoSpace),
      MakeDownloadResponse(busy, DownloadResponse::InProcess),
      MakeDownloadResponse(DownloadRequestTarget(99), DownloadResponse::Available),  // asked by nobody
  };
  std::string answer;
  StringReceiver sink(&answer);
  WriteDownloadResponseList(answers, sink);
  parent.Answer("/DownloadRequest", {.body = answer});

  manager->AddUpstreamRequests({held, full, busy});
  Passes(1);
  const auto requests = parent.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "0\n" + Text(DownloadRequestTargetToString(held)) + "\n" +
                                  Text(DownloadRequestTargetToString(full)) + "\n" +
                                  Text(DownloadRequestTargetToString(busy)) + "\n");
  EXPECT_EQ(Status(full), DownloadStatusValue::FAILED);
  EXPECT_EQ(state->GetState(full)->error->GetKind(), DownloadError::ActiveDownloadsNoSpace);
  EXPECT_EQ(Status(busy), DownloadStatusValue::REQUEST_SUBMITTED);
  // The held one is queued by the next pass (and fetched from the parent).
  parent.Answer("/vxmirror/downloads/sha256/" + Text(sha256.ToHexString()), {.body = body});
  Passes(3);
  EXPECT_EQ(Status(held), DownloadStatusValue::COMPLETED);

  // An error page changes nothing.
  parent.Answer("/DownloadRequest", {.status = 500, .body = "<html>"});
  manager->AddUpstreamRequests({DownloadRequestTarget(10)});
  Passes(1);
  EXPECT_EQ(Status(DownloadRequestTarget(10)), DownloadStatusValue::REQUEST_SUBMITTED);
}

TEST(DownloadResponseList, ReadsWhatTheWriterWritesAndRefusesTheRest) {
  DownloadResponse a;
  a.actionID = 3;
  a.hash = Digest("x", DigestNID::SHA256);
  a.status = DownloadResponse::ActiveDownloadsNoSpace;
  DownloadResponse b;
  b.actionID = 4;
  b.downloadIndex = 2;
  std::string text;
  StringReceiver sink(&text);
  WriteDownloadResponseList({a, b}, sink);
  EXPECT_EQ(ReadDownloadResponseList(text), (std::vector<DownloadResponse>{a, b}));
  EXPECT_EQ(ReadDownloadResponseList("0\r\naid=1,index=null,hash=null,status=NotAvailable\r\n\r\n")[0].status,
            DownloadResponse::InProcess);
  for (const char* bad : {"0\naid=1,index=null,hash=null,status=Maybe\n", "0\naid=x,index=null,hash=null,status=Available\n",
                          "0\naid=1,index=null,sha1=zz,status=Available\n", "0\naid=1\n", "0\n<html>\n"}) {
    EXPECT_THROW(ReadDownloadResponseList(bad), InvalidDownloadResponseList) << bad;
  }
}

}  // namespace

namespace {

TEST_F(ManagerTest, ObsoleteDownloadsGoAtTheNextPassOnce) {
  const DownloadRequestTarget old(77, 1, MakeRef("http://nowhere.invalid/o"), std::nullopt, std::nullopt);
  state->SetNew(old);
  manager->DeleteObsoleteDownloads();  // no cut-off: nothing happens
  EXPECT_TRUE(state->GetState(old));
  manager->SetObsoleteCutoff(CurrentLocalTimePoint() + 10'000'000);
  manager->DeleteObsoleteDownloads();
  EXPECT_FALSE(state->GetState(old));
  state->SetNew(old);
  manager->DeleteObsoleteDownloads();  // the cut-off was used up
  EXPECT_TRUE(state->GetState(old));
}

}  // namespace

namespace {

// Stands for the plug-in manager: the scheme "vault" has a plug-in, and the
// downloads handed to it are recorded.
class RecordingPlugins : public DownloadPluginHandoff {
 public:
  bool HasPluginForURL(UStringRef<UTF8> url) override { return AsStringView(url).substr(0, 6) == "vault:"; }
  void AddDownloadToBatch(const DownloadRequestTarget& target, const FileLocation&) override {
    batch.push_back(target);
  }
  void StartPluginsForBatch() override {}
  void StopAllPlugins() override {}
  DownloadRequestTargetList batch;
};

// A download plug-in fetches from outside as the downloader does: a URL the
// whitelist does not allow never joins a plug-in batch, whether a client's
// request or a pending one brought it.
TEST_F(ManagerTest, APluginsDownloadJoinsTheBatchOnlyWhenTheWhitelistAllowsIt) {
  RecordingPlugins plugins;
  manager->SetPluginHandoff(&plugins);
  testsupport::WriteFileBytes(Text(options.GetWhitelistLocation().Text()), "vault://store/allowed/.*\n");
  manager->ReloadWhitelist();
  const struct {
    bool fromClient;  // through the upstream requests, else a pending request
    std::string url;
    bool batched;
  } cases[] = {
      {true, "vault://store/other", false},
      {false, "vault://store/other", false},
      {true, "vault://store/allowed/a", true},
      {false, "vault://store/allowed/b", true},
      {true, "vault://store/allowed/a b", false},
  };
  std::uint32_t action = 60;
  for (const auto& c : cases) {
    const DownloadRequestTarget target(++action, Digest(c.url, DigestNID::SHA256), 10, MakeRef(c.url));
    plugins.batch.clear();
    if (c.fromClient) {
      manager->AddUpstreamRequests({target});
    } else {
      Request({target});
    }
    Passes(1);
    EXPECT_EQ(plugins.batch, c.batched ? DownloadRequestTargetList{target} : DownloadRequestTargetList{}) << c.url;
    if (!c.batched) {
      ASSERT_EQ(Status(target), DownloadStatusValue::FAILED) << c.url;
      EXPECT_EQ(state->GetState(target)->error->GetKind(), DownloadError::DownloadWhitelistFailure) << c.url;
    }
  }
  EXPECT_TRUE(parent.Requests().empty());
  manager->SetPluginHandoff(nullptr);
}

// The state database fails for some targets while their requests go to the
// parent (a full disk): those targets wait for the next pass, the others
// are sent at once, and none is lost.
TEST_F(ManagerTest, ADatabaseErrorCostsOnlyItsTargetUntilTheNextPass) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Text(options.GetDownloadStateDatabaseLocation().Text()).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "create trigger full before insert on DYNAMIC_DOWNLOADS when NEW.ActionID % 2 = 0 "
                         "begin select raise(fail, 'database or disk is full'); end",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  DownloadRequestTargetList targets;
  for (std::uint32_t action = 1; action <= 20; ++action) {
    const std::string name = "file" + std::to_string(action);
    targets.emplace_back(action, Digest(name, DigestNID::SHA256), 10, MakeRef("http://nowhere.invalid/" + name));
  }
  manager->AddUpstreamRequests(targets);
  // The gather loop logs what a pass throws and goes on with the next pass.
  const auto pass = [&] {
    try {
      manager->DoWork();
    } catch (...) {
    }
    manager->Threads().JoinAll();
  };
  pass();
  std::size_t submitted = 0;
  for (const auto& target : targets) submitted += Status(target) == DownloadStatusValue::REQUEST_SUBMITTED;
  EXPECT_EQ(submitted, 10u);

  // Room again: the next pass submits the rest.
  ASSERT_EQ(sqlite3_exec(db, "drop trigger full", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  pass();
  std::string sent;
  for (const auto& r : parent.Requests())
    if (r.path == "/DownloadRequest") sent += r.body;
  for (const auto& target : targets) {
    EXPECT_EQ(Status(target), DownloadStatusValue::REQUEST_SUBMITTED) << *target.ActionID();
    EXPECT_NE(sent.find(Text(DownloadRequestTargetToString(target))), std::string::npos) << *target.ActionID();
  }
}

}  // namespace

}  // namespace service_download_manager_test
