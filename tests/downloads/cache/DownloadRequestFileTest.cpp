#include "downloads/cache/DownloadRequestFile.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/cache/DownloadTestSupport.h"
#include "foundation/streams/Codecs.h"
#include "foundation/numbers/Numerals.h"

using downloadtest::Digest;

namespace {

std::string Str(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

TEST(DownloadRequestFileTest, WriterTextReadsBack) {
  EXPECT_EQ(Str(MakeDownloadRequestFile(7, {})), "+\r\n7\r\n");
  const OpenSSLHashValue sha256 = Digest("abc", DigestNID::SHA256);
  const OpenSSLHashValue md5 = Digest("abc", DigestNID::MD5);
  const DownloadRequestTargetList list{
      DownloadRequestTarget(12, 1, MakeRef("http://h/a"), sha256, 1024),
      DownloadRequestTarget(12, 2, MakeRef("http://h/b"), std::nullopt, std::nullopt),
      DownloadRequestTarget(12, 3, MakeRef("http://h/c"), md5, 0),
  };
  const CopiedUString<UTF8> text = MakeDownloadRequestFile(12, list);
  EXPECT_EQ(Str(text), "+\r\n12\r\nhttp://h/a\r\nsize:1024\r\nsha256:" + sha256.ToNarrowHexString() +
                           "\r\nhttp://h/b\r\nsize:null\r\nsha1:null\r\nhttp://h/c\r\nsize:0\r\nmd5:" +
                           md5.ToNarrowHexString() + "\r\n");
  const DownloadRequestFileContents back = ReadDownloadRequestText(text.Ref());
  EXPECT_TRUE(back.flag);
  EXPECT_EQ(back.actionID, 12U);
  EXPECT_EQ(back.downloads, list);

  // Only the first hash is written; indices must run 1, 2, ...
  const DownloadRequestTarget twoHashes(5, 1, DownloadRequestTarget::HashList{sha256, md5}, 1,
                                        CopiedUString<UTF8>(MakeRef("u")));
  EXPECT_EQ(Str(MakeDownloadRequestFile(5, {twoHashes})),
            "+\r\n5\r\nu\r\nsize:1\r\nsha256:" + sha256.ToNarrowHexString() + "\r\n");
  EXPECT_THROW(MakeDownloadRequestFile(5, {DownloadRequestTarget(5, 1, MakeRef("u"), std::nullopt, 1),
                                           DownloadRequestTarget(5, 3, MakeRef("v"), std::nullopt, 1)}),
               InvalidDownloadRequestFile);
  EXPECT_THROW(MakeDownloadRequestFile(5, {DownloadRequestTarget(5, sha256, 1, MakeRef("u"))}),
               InvalidDownloadRequestFile);
}

TEST(DownloadRequestFileTest, ReaderToleratesOtherWriters) {
  const std::string md5 = Digest("abc", DigestNID::MD5).ToNarrowHexString();
  const DownloadRequestFileContents c =
      ReadDownloadRequestText(MakeRef("-\n8\nhttp://a\nsha1:null\nhttp://b\rsize:3\rpgp-md5:" + md5 + "\r\n\r\n\r\n"));
  EXPECT_FALSE(c.flag);
  EXPECT_EQ(c.actionID, 8U);
  ASSERT_EQ(c.downloads.size(), 2U);
  EXPECT_EQ(c.downloads[0], DownloadRequestTarget(8, 1, MakeRef("http://a"), std::nullopt, std::nullopt));
  EXPECT_EQ(c.downloads[1].DownloadIndex(), 2U);
  EXPECT_EQ(c.downloads[1].Size(), 3U);
  EXPECT_EQ(c.downloads[1].FirstHash().ToNarrowHexString(), md5);
  EXPECT_TRUE(ReadDownloadRequestText(MakeRef("+\r\n7\r\n\r\n\r\n")).downloads.empty());
}

TEST(DownloadRequestFileTest, ReaderRefusals) {
  struct Case {
    std::string text;
    const char* what;
  };
  const Case cases[] = {
      {"+", "InvalidDownloadRequestFile"},
      {"*\r\n1\r\n", "InvalidDownloadRequestFile"},
      {"+\r\n1\r\nhttp://a\r\n", "InvalidDownloadRequestFile"},              // URL last
      {"+\r\n1\r\nhttp://a\r\nsize:3\r\n", "InvalidDownloadRequestFile"},    // size line last
      {"+\r\n1\r\nhttp://a\r\nnocolon\r\n", "InvalidDownloadRequestFile"},
      {"+\r\n1\r\nhttp://a\r\ncrc:00\r\n", "InvalidDownloadRequestFile"},
      {"+\r\n1\r\nhttp://a\r\nsha256:null\r\n", "InvalidHexDigit"},
      {"+\r\nx\r\n", "NotANumeral"},
      {"+\r\n1\r\nhttp://a\r\nsize:\r\nsha1:null\r\n", "NotANumeral"},
  };
  for (const auto& c : cases) {
    try {
      ReadDownloadRequestText(MakeRef(c.text));
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const DebuggableException& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << c.text << ": " << e.what();
    }
  }
}

}  // namespace
