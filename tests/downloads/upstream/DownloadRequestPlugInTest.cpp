#include "downloads/upstream/DownloadRequestPlugIn.h"

#include <gtest/gtest.h>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/upstream/UpstreamFixture.h"
#include "http/server/ServerTestSupport.h"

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

}  // namespace
