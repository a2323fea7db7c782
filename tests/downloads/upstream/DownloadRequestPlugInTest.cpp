#include "downloads/upstream/DownloadRequestPlugIn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/upstream/UpstreamFixture.h"
#include "http/server/ServerTestSupport.h"
#include "settings/ConfigurationFiles.h"

namespace download_request_plug_in_test {

using downloadtest::Digest;

namespace {

class RecordingManager : public DownloadRequestHandoff {
 public:
  void AddRequestedTargets(DownloadRequestTargetList& targets) override {
    std::lock_guard<std::mutex> hold(mutex);
    requested.insert(requested.end(), targets.begin(), targets.end());
  }
  void QueueDownloadRequests(DownloadRequestTargetList& targets, std::uint32_t flag) override {
    std::lock_guard<std::mutex> hold(mutex);
    queued.insert(queued.end(), targets.begin(), targets.end());
    flags.push_back(flag);
  }
  std::mutex mutex;
  DownloadRequestTargetList requested, queued;
  std::vector<std::uint32_t> flags;
};

std::string Line(const DownloadRequestTarget& t) {
  const CopiedUString<UTF8> text = DownloadRequestTargetToString(t);
  return std::string(reinterpret_cast<const char*>(text.Begin()), text.Ref().Length());
}

class DownloadRequestPlugInTest : public servertest::ServerFixture, public upstreamtest::StateAndCache {
 protected:
  void SetUp() override {
    plugIns_.Register(std::make_unique<DownloadRequestPlugIn>(settings, *cache, manager));
    Start();
  }
  servertest::Response Post(const std::string& body) {
    servertest::Client client(port_);
    client.Send("POST /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }

  RecordingManager manager;
};

TEST_F(DownloadRequestPlugInTest, AnswersEveryTargetAndHandsTheMissingOnesUp) {
  const std::string bytes = "held here";
  Cache(bytes);
  const OpenSSLHashValue sha1 = Digest(bytes, DigestNID::SHA1);
  state->SetQueued(DownloadRequestTarget(9));
  state->SetDownloading(DownloadRequestTarget(9));
  state->SetCompleted(DownloadRequestTarget(9));
  const DownloadRequestTarget held(9, sha1, bytes.size(), MakeRef("http://h/a"));
  const DownloadRequestTarget missing(10);

  // The bad line between the good ones is refused alone.
  const servertest::Response r =
      Post("7\n" + Line(DownloadRequestTarget(9)) + "\n" + Line(held) +
           "\naid=1,index=null,md4=00,size=null,url=null\n" + Line(missing) + "\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(r.body, "0\naid=9,index=null,hash=null,status=Available\naid=9,index=null,sha1=" +
                        sha1.ToNarrowHexString() + ",status=Available\naid=10,index=null,hash=null,status=InProcess\n");
  std::lock_guard<std::mutex> hold(manager.mutex);
  EXPECT_EQ(manager.requested, DownloadRequestTargetList{missing});
  EXPECT_EQ(manager.queued, DownloadRequestTargetList{held});
  EXPECT_EQ(manager.flags, std::vector<std::uint32_t>{0});
}

TEST_F(DownloadRequestPlugInTest, EmptyBodyAndOtherMethods) {
  EXPECT_EQ(Post("").body, "0\n");
  EXPECT_EQ(Post("0").body, "0\n");
  servertest::Client client(port_);
  const servertest::Response r = client.Get("/cgi-bin/DownloadRequest");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Only HTTP POSTs are allowed.");
}

// The relay's settings file under the test's private root, with the given
// DownloadRequest settings; removed again when the test ends.
class DownloadRequestSettings {
 public:
  explicit DownloadRequestSettings(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text;
    for (const auto& [name, value] : values)
      text += "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_DownloadRequest_" + name +
              "]\nvalue = " + value + "\n";
    std::filesystem::create_directories(std::string(std::getenv("VLT_ROOT")) + "/var/opt/VLTRelay");
    testsupport::WriteFileBytes(path_, text);
    ResetConfigFilesForTesting();
  }
  ~DownloadRequestSettings() {
    std::filesystem::remove(path_);
    ResetConfigFilesForTesting();
  }

 private:
  std::string path_ = std::string(std::getenv("VLT_ROOT")) + "/var/opt/VLTRelay/vltrelay.config";
};

std::string Lines(std::uint32_t first, std::uint32_t count) {
  std::string body = "0\n";
  for (std::uint32_t i = 0; i < count; ++i) body += Line(DownloadRequestTarget(first + i)) + "\n";
  return body;
}

// Every target becomes a row and a line to the parent: a request, and a
// peer within an hour, get only so many; beyond that the request is refused
// whole and nothing of it is handed on.
TEST_F(DownloadRequestPlugInTest, TargetsAreCappedPerRequestAndPerPeer) {
  {
    DownloadRequestSettings settings({{"MaxTargetsPerRequest", "3"}, {"MaxTargetsPerPeerPerHour", "5"}});
    const struct {
      std::uint32_t targets;
      std::uint32_t status;
      std::string body;
    } cases[] = {
        {4, 500, "Too many download targets in one request (at most 3)"},
        {3, 200, ""},
        {3, 500, "Too many download targets from this address (at most 5 an hour)"},
        {2, 200, ""},
        {1, 500, "Too many download targets from this address (at most 5 an hour)"},
    };
    std::uint32_t action = 1000;
    std::size_t handedOn = 0;
    for (const auto& c : cases) {
      const servertest::Response r = Post(Lines(action, c.targets));
      action += c.targets;
      EXPECT_EQ(r.status, c.status) << c.targets;
      if (c.status == 200) {
        handedOn += c.targets;
      } else {
        EXPECT_EQ(r.body, c.body);
      }
      std::lock_guard<std::mutex> hold(manager.mutex);
      EXPECT_EQ(manager.requested.size(), handedOn) << c.targets;
    }
  }
  {
    std::lock_guard<std::mutex> hold(manager.mutex);
    manager.requested.clear();
  }
  {
    // The default caps lie far above a real client's requests and far below
    // what one anonymous request could otherwise make the relay store.
    const servertest::Response r = Post(Lines(1, 20'000));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Too many download targets in one request (at most 5000)");
    EXPECT_EQ(Post(Lines(1, 300)).status, 200);
  }
  std::lock_guard<std::mutex> hold(manager.mutex);
  EXPECT_EQ(manager.requested.size(), 300u);
}

TEST(DownloadRequestPeerBudgetTest, EachPeerHasItsOwnHour) {
  DownloadRequestPeerBudget budget;
  constexpr std::int64_t hour = 3'600'000'000;
  EXPECT_TRUE(budget.Take("a", 5, 5, 0));
  EXPECT_FALSE(budget.Take("a", 1, 5, hour - 1));
  EXPECT_TRUE(budget.Take("b", 5, 5, 1));
  EXPECT_TRUE(budget.Take("a", 5, 5, hour));  // a new hour
  EXPECT_FALSE(budget.Take("c", 6, 5, 0));
  EXPECT_FALSE(budget.Take("c", UINT64_MAX, 5, 0));
  EXPECT_TRUE(budget.Take("c", 1'000'000, 0, 0));  // 0: no cap
}

}  // namespace

}  // namespace download_request_plug_in_test
