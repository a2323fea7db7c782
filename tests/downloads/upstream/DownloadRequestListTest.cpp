#include "downloads/upstream/DownloadRequestList.h"

#include <gtest/gtest.h>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/upstream/UpstreamFixture.h"
#include "foundation/streams/ByteStreams.h"
#include "support/MemoryStreams.h"

using downloadtest::Digest;

namespace {

std::string Line(const DownloadRequestTarget& t) {
  const CopiedUString<UTF8> text = DownloadRequestTargetToString(t);
  return std::string(reinterpret_cast<const char*>(text.Begin()), text.Ref().Length());
}

TEST(DownloadRequestList, ReadingSkipsTheVersionAndEmptyLines) {
  const DownloadRequestTarget a(9);
  const DownloadRequestTarget b(9, Digest("x", DigestNID::SHA256), 1, MakeRef("http://h/x"));
  struct Case {
    std::string body;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"abc\n" + Line(a), 1},  // version not checked, last line unterminated
      {"7\r\n" + Line(a) + "\r\n\r\n" + Line(b) + "\r", 2},
  };
  for (const Case& c : cases) {
    testsupport::MemoryReader reader(c.body, 3);
    const DownloadRequestTargetList targets = ReadDownloadRequestList(reader);
    ASSERT_EQ(targets.size(), c.count) << c.body;
    if (c.count == 2) { EXPECT_EQ(targets[1], b); }
  }
  testsupport::MemoryReader bad("0\n" + Line(a) + "\naid=1,index=null,md4=00,size=null,url=null\n");
  EXPECT_THROW(ReadDownloadRequestList(bad), NotADownloadRequestTarget);

  std::vector<std::uint64_t> refused;
  testsupport::MemoryReader mixed("0\n" + Line(a) + "\ngarbage\n" + Line(b) + "\n");
  const DownloadRequestTargetList kept =
      ReadDownloadRequestListSkipping(mixed, [&](const std::string&, std::uint64_t n) { refused.push_back(n); });
  EXPECT_EQ(kept, (DownloadRequestTargetList{a, b}));
  EXPECT_EQ(refused, std::vector<std::uint64_t>{3});
}

TEST(DownloadRequestList, AnswerLines) {
  const OpenSSLHashValue sha1 = Digest("x", DigestNID::SHA1);
  std::string body;
  StringReceiver sink(&body);
  WriteDownloadResponseList({MakeDownloadResponse(DownloadRequestTarget(9), DownloadResponse::Available),
                             MakeDownloadResponse(DownloadRequestTarget(9, sha1, 1, MakeRef("u")), 2),
                             MakeDownloadResponse(DownloadRequestTarget(9, 3, MakeRef("u"), std::nullopt, 1), 7)},
                            sink);
  EXPECT_EQ(body, "0\naid=9,index=null,hash=null,status=Available\naid=9,index=null,sha1=" +
                      sha1.ToNarrowHexString() + ",status=ActiveDownloadsNoSpace\naid=9,index=3,hash=null,status=Unknown\n");
  WriteDownloadResponseList({}, sink);
  EXPECT_EQ(body, "0\n");
}

TEST(DownloadRequestList, OneAnswerLineReadAndWritten) {
  const std::string sha1 = Digest("x", DigestNID::SHA1).ToNarrowHexString();
  const struct {
    std::string line;
    bool valid;
    std::string written;  // when it differs from the line
  } cases[] = {
      {"aid=9,index=3,hash=null,status=Available", true, ""},
      {"aid=null,index=null,sha1=" + sha1 + ",status=InProcess", true, ""},
      {"aid=9,index=3,hash=null,status=NotAvailable", true, "aid=9,index=3,hash=null,status=InProcess"},
      {"aid=9,index=3,hash=null,status=ActiveDownloadsNoSpace", true, ""},
      {"aid=9,index=3,hash=null,status=available", false, ""},
      {"aid=9,index=3,status=Available", false, ""},
      {"aid=x,index=3,hash=null,status=Available", false, ""},
      {"aid=9,index=3,sha1=abc,status=Available", false, ""},
      {"aid=9,index=3,sha999=00,status=Available", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (!c.valid) {
      EXPECT_THROW(ParseDownloadResponse(MakeRef(c.line)), InvalidDownloadResponseList);
      continue;
    }
    const DownloadResponse response = ParseDownloadResponse(MakeRef(c.line));
    EXPECT_EQ(AsStringView(DownloadResponseToString(response).Ref()), c.written.empty() ? c.line : c.written);
  }
}

TEST(DownloadRequestList, ARequestBodyReadsBackAsItsTargets) {
  const DownloadRequestTargetList targets = {
      DownloadRequestTarget(9), DownloadRequestTarget(9, 2, MakeRef("http://h/a b"), std::nullopt, 5),
      DownloadRequestTarget(9, Digest("x", DigestNID::SHA256), 1, MakeRef("http://h/x"))};
  std::string body;
  StringReceiver sink(&body);
  WriteDownloadRequestTargetList(targets, sink);
  EXPECT_EQ(body, "0\n" + Line(targets[0]) + "\n" + Line(targets[1]) + "\n" + Line(targets[2]) + "\n");
  testsupport::MemoryReader reader(body);
  EXPECT_EQ(ReadDownloadRequestList(reader), targets);
}

class DownloadRequestProcessorTest : public ::testing::Test, public upstreamtest::StateAndCache {};

TEST_F(DownloadRequestProcessorTest, SortsTargetsByWhatTheRelayHolds) {
  const std::string bytes = "held file";
  Cache(bytes);
  const DownloadRequestTarget heldUnrecorded(1, Digest(bytes, DigestNID::SHA1), bytes.size(), MakeRef("http://h/a"));
  const DownloadRequestTarget heldRecorded(2, Digest(bytes, DigestNID::SHA1), bytes.size(), MakeRef("http://h/a"));
  const DownloadRequestTarget full(3, Digest("y", DigestNID::SHA1), 1, MakeRef("http://h/b"));
  const DownloadRequestTarget missing(4);
  state->SetQueued(heldRecorded);
  state->SetQueued(full);
  state->SetFailed(full, DownloadError(DownloadError::ActiveDownloadsNoSpace, MakeRef("full")));

  DownloadRequestProcessor processor(*state, *cache);
  for (const auto& t : {heldUnrecorded, heldRecorded, full, missing}) processor.ProcessDownloadRequest(t);
  std::vector<std::int32_t> statuses;
  for (const DownloadResponse& r : processor.Responses()) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{0, 0, 2, 1}));
  EXPECT_EQ(processor.TargetsToQueue(), DownloadRequestTargetList{heldUnrecorded});
  EXPECT_EQ(processor.UpstreamTargets(), (DownloadRequestTargetList{full, missing}));
}

}  // namespace
