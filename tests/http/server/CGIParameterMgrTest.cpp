#include "http/server/CGIParameterMgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "formats/url/URLInfo.h"
#include "foundation/numbers/Numerals.h"
#include "settings/ConfigurationFiles.h"
#include "support/MemoryStreams.h"
#include "support/TestSupport.h"

namespace {

CGIParameterMgr FromQuery(const char* url) { return CGIParameterMgr(URLInfo(MakeRef(url))); }

CGIParameterMgr FromBody(const std::string& body, const std::string& type, std::uint64_t limit = 1 << 20) {
  testsupport::MemoryReader reader(body, 7);
  return CGIParameterMgr(reader, MakeRef(type), limit);
}

std::string Value(const CGIParameterMgr& p, const char* name) { return std::string(AsStringView(p.GetValue(MakeRef(name)))); }

TEST(CGIParameterMgr, QueryRulesAndTypedGetters) {
  CGIParameterMgr p = FromQuery("/cgi-bin/r?a=&b=1&x=1&x=2&RequestType=7&neg=-12&f0=0&ff=false&F=False&no=no&two=2");
  EXPECT_FALSE(p.HasParameter(MakeRef("a"))) << "an empty value never makes a name present";
  EXPECT_TRUE(p.HasParameter(MakeRef("b")));
  EXPECT_TRUE(p.HasParameter(MakeRef("x")));
  EXPECT_THROW((void)p.GetValue(MakeRef("x")), MoreThanOneURLValue);
  EXPECT_THROW((void)p.GetFlagOr(MakeRef("x"), false), MoreThanOneURLValue);
  EXPECT_FALSE(p.HasParameter(MakeRef("requesttype"))) << "names are case-sensitive";
  EXPECT_EQ(p.GetUInt32(MakeRef("RequestType")), 7u);
  EXPECT_EQ(p.GetInt64(MakeRef("neg")), -12);
  EXPECT_EQ(p.GetInt64Or(MakeRef("missing"), 5), 5);
  EXPECT_THROW((void)p.GetUInt32(MakeRef("neg")), NotANumeral);
  EXPECT_THROW((void)p.GetUInt32(MakeRef("missing")), URLParameterNotFound);
  EXPECT_FALSE(p.GetFlag(MakeRef("f0")));
  EXPECT_FALSE(p.GetFlag(MakeRef("ff")));
  EXPECT_TRUE(p.GetFlag(MakeRef("F")));
  EXPECT_TRUE(p.GetFlag(MakeRef("no")));
  EXPECT_TRUE(p.GetFlag(MakeRef("two")));
  EXPECT_FALSE(p.GetFlagOr(MakeRef("missing"), false));
  EXPECT_TRUE(p.GetValueIfPresent(MakeRef("missing")).IsEmpty());
  EXPECT_EQ(AsStringView(p.BaseURL()), "/cgi-bin/r");
  EXPECT_EQ(AsStringView(p.TakeValueIfPresent(MakeRef("b")).Ref()), "1");
  EXPECT_FALSE(p.HasParameter(MakeRef("b")));
  try {
    (void)p.GetValue(MakeRef("nothere"));
    FAIL();
  } catch (const URLParameterNotFound& e) {
    EXPECT_EQ(AsStringView(e.Message()), "Parameter \"nothere\" not found.");
  }
  try {
    (void)p.GetValue(MakeRef("x"));
    FAIL();
  } catch (const MoreThanOneURLValue& e) {
    EXPECT_EQ(AsStringView(e.Message()), "More than one value exists for parameter \"x\" when only one was expected.");
  }
}

TEST(CGIParameterMgr, QueryTextIsOrderedAndEncoded) {
  CGIParameterMgr p = FromQuery("/?b=2&a=x+y&b=3&c=%26");
  EXPECT_EQ(AsStringView(p.QueryText().Ref()), "a=x+y&b=2&b=3&c=%26");
}

TEST(CGIParameterMgr, FormBodyLineRules) {
  CGIParameterMgr p = FromBody("a=1&b=two%20words\r\n", "application/x-www-form-urlencoded");
  EXPECT_EQ(Value(p, "a"), "1");
  EXPECT_EQ(Value(p, "b"), "two words");
  EXPECT_THROW(FromBody("a=1\r\nb=2", ""), InvalidParameterString);
  EXPECT_THROW(FromBody("a=1\n", ""), InvalidParameterString);
}

TEST(CGIParameterMgr, MultipartParts) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"text\"\r\n"
      "\r\n"
      "one\r\n"
      "\r\n"
      "two\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "content\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"b.txt\"\r\n"
      "\r\n"
      "more\r\n"
      "--XyZ--\r\n";
  CGIParameterMgr p = FromBody(body, type);
  EXPECT_EQ(Value(p, "text"), "one\ntwo");
  const CGIParameterMgr::Parameter* file = p.Find(MakeRef("file"));
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->values.size(), 2u);
  EXPECT_EQ(AsStringView(file->values[0].Ref()), "content");
  EXPECT_EQ(AsStringView(file->contentType.Ref()), "text/plain");
  const CGIParameterMgr::Parameter* names = p.Find(MakeRef("wr__filename"));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->values.size(), 2u);
  EXPECT_EQ(AsStringView(names->values[1].Ref()), "b.txt");

  // A quoted boundary keeps its quotes, so lines without them do not match.
  CGIParameterMgr quoted = FromBody(body, "multipart/form-data; boundary=\"XyZ\"");
  EXPECT_FALSE(quoted.HasParameter(MakeRef("text")));
}

TEST(CGIParameterMgr, BodyLimitHoldsAtItsBoundaryWithoutReadingFurther) {
  const std::string exact(1000, 'a');
  EXPECT_NO_THROW(FromBody("v=" + exact.substr(2), "", 1000));
  testsupport::MemoryReader reader(std::string(1001, 'a') + std::string(100000, 'b'), 100);
  try {
    CGIParameterMgr p(reader, MakeRef(""), 1000);
    FAIL() << "an over-limit body is refused";
  } catch (const HTTPBodyTooLarge& e) {
    EXPECT_EQ(AsStringView(e.Message()),
              "The request cannot be fulfilled because the maximum size for the HTTP body has been reached.");
  }
  EXPECT_LE(reader.Position(), 1100u) << "reading stops at the limit, the rest is never taken";
}

TEST(CGIParameterMgr, BodySizeLimitSettingIsInMebibytes) {
  testsupport::ScratchDirectory root;
  ::setenv("VLT_ROOT", root.Path().c_str(), 1);
  ResetConfigFilesForTesting();
  EXPECT_EQ(ReadBodySizeLimitSetting(), 100ull << 20);
  const std::string path = root / "var/opt/VLTRelay/vltrelay.config";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testsupport::WriteFileBytes(path,
                              "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_HTTPServer_BodySizeLimit]\n"
                              "value = 3\n");
  ResetConfigFilesForTesting();
  EXPECT_EQ(ReadBodySizeLimitSetting(), 3ull << 20);
  ::unsetenv("VLT_ROOT");
  ResetConfigFilesForTesting();
}

}  // namespace
