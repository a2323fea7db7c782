// The parsers of outside input: the registration request record, the
// forwarded query, version numbers and lines of the old registration list.
#include <gtest/gtest.h>

#include <string>

#include "foundation/net/MACAddress.h"
#include "http/server/HTTPHeaderMap.h"
#include "registration/LegacyRegistrationList.h"
#include "registration/RegistrationRequest.h"

namespace registration_record_test {

namespace {

std::string Text(const CopiedUString<UTF8>& text) { return std::string(AsStringView(text.Ref())); }

RegistrationRequest Parse(const std::string& query, const HTTPHeaderMap& headers = HTTPHeaderMap()) {
  return ParseRegistrationRequest(MakeRef(query), headers);
}

TEST(VersionNumberTest, ParsesAndComparesOverTheCommonParts) {
  struct Case {
    const char* text;
    bool valid;
    const char* asText;
  } cases[] = {{"", true, "0.0.0.0"},        {"11.0.7.61", true, "11.0.7.61"}, {"1,2.3", true, "1.2.3"},
               {"1..2", true, "1.0.2"},      {"1.2.", true, "1.2.0"},          {"007", true, "7"},
               {"65535", true, "65535"},     {"65536", false, "0.0.0.0"},      {"1.2.3.4.", false, "0.0.0.0"},
               {"1.2.3.4.5", false, "0.0.0.0"}, {"11.a", false, "0.0.0.0"},    {" 1", false, "0.0.0.0"},
               {"-1", false, "0.0.0.0"}};
  for (const Case& c : cases) {
    VersionNumber v;
    EXPECT_EQ(VersionNumber::Parse(MakeRef(c.text), v), c.valid) << c.text;
    EXPECT_EQ(Text(v.ToText()), c.asText) << c.text;
  }
  EXPECT_FALSE(VersionNumber(MakeRef("11.0.7")) > RelayVersionNumber);
  EXPECT_TRUE(VersionNumber(MakeRef("11.0.8")) > RelayVersionNumber);
  EXPECT_TRUE(VersionNumber(MakeRef("12")) > RelayVersionNumber);
  EXPECT_TRUE(RelayVersionNumber < VersionNumber(MakeRef("11.0.8")));
  EXPECT_FALSE(RelayVersionNumber < VersionNumber(MakeRef("10.0.0.0")));
  EXPECT_TRUE(VersionNumber(MakeRef("1.2")) == VersionNumber(MakeRef("1.2.3")));
}

TEST(RegistrationRequestTest, ParsesTheQueryAndForwardsItsPart) {
  const RegistrationRequest r = Parse("RequestType=registerme60&Body=42&SequenceNumber=7&ClientVersion=11.0.7.61");
  EXPECT_EQ(r.ComputerID, 42u);
  EXPECT_EQ(r.SequenceNumber, 7u);
  EXPECT_FALSE(r.InvalidateAndReRegister);
  EXPECT_EQ(Text(BuildRegistrationQuery(r)),
            "RequestType=RegisterMe60&ClientVersion=11.0.7.61&Body=42&SequenceNumber=7&"
            "x-veltro-zorezazo-register-ad-id=");

  const RegistrationRequest again = Parse("requesttype=INVALIDATEANDREREGISTERME&Body=12a&ParentID=-5&"
                                          "RelayVersion=0.0.0.0&MaxChildren=0&IsRelay=3&RequiresProxy=1");
  EXPECT_TRUE(again.InvalidateAndReRegister);
  EXPECT_EQ(again.ComputerID, 0u);
  EXPECT_EQ(again.ParentID, 0u);
  EXPECT_TRUE(again.IsRelay);
  EXPECT_EQ(Text(BuildRegistrationQuery(again)),
            "RequestType=InvalidateAndReRegisterMe&ClientVersion=0.0.0.0&Body=0&SequenceNumber=0&RequiresProxy=1&"
            "IsRelay=1&x-veltro-zorezazo-register-ad-id=");
}

TEST(RegistrationRequestTest, KeepsValidAdaptersInOrderAndSkipsBadOnes) {
  const RegistrationRequest r =
      Parse("Body=1&AdapterInfo=00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_1&AdapterInfo=garbage&"
            "AdapterIpv6=00-11-22-33-44-66%5Efe80::1/64_0&AdapterInfo=00-11-22-33-44-77_10.0.0.0/8_10.1.2.3_0");
  ASSERT_EQ(r.Adapters.size(), 3u);
  EXPECT_EQ(r.Adapters[0].MAC(), 0x001122334455u);
  EXPECT_EQ(r.Adapters[1].MAC(), 0x001122334466u);
  EXPECT_EQ(r.Adapters[2].MAC(), 0x001122334477u);
  EXPECT_EQ(r.PersistentAdapters.size(), 3u);
  const std::string query = Text(BuildRegistrationQuery(r));
  EXPECT_NE(query.find("&SequenceNumber=0&AdapterInfo=00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_1&AdapterInfo=00-11-22-33-44-66%5efe80::1/64_0&"),
            std::string::npos)
      << query;
}

TEST(RegistrationRequestTest, ReadsTheHeaders) {
  HTTPHeaderMap headers;
  headers.Add(MakeRef("X-Veltro-Zorezazo-Register-Hardware-Type"), MakeRef("01"));
  headers.Add(MakeRef("x-veltro-zorezazo-register-hardware-info"), MakeRef("a%20b"));
  headers.Add(MakeRef("x-vlt-persistent-connection"), MakeRef(""));
  headers.Add(MakeRef("x-veltro-zorezazo-deployment-serial-number"), MakeRef("99"));
  headers.Add(MakeRef("x-veltro-zorezazo-relay-chain"), MakeRef("s:0(server)"));
  const RegistrationRequest r = Parse("Body=1", headers);
  EXPECT_FALSE(r.HardwareTypeFlag);
  EXPECT_EQ(Text(r.HardwareInfoText), "a b");
  EXPECT_FALSE(r.WantsPersistentConnection);
  EXPECT_EQ(r.DeploymentSerialNumber, 99u);
  EXPECT_TRUE(r.HasRelayChain);

  BulkRegistrationEntry entry;
  HTTPHeaderMap bulk;
  bulk.Add(MakeRef("x-veltro-zorezazo-register-signature"), MakeRef("sig"));
  bulk.Add(MakeRef("x-other"), MakeRef("no"));
  BuildBulkRegistrationEntry(r, entry, bulk);
  EXPECT_EQ(entry.Headers.size(), 1u);
  EXPECT_EQ(entry.Headers["x-veltro-zorezazo-register-signature"], "sig");
  EXPECT_EQ(entry.Query["Body"], "1");
}

TEST(LegacyRegistrationLineTest, ReadsFieldsAndRefusesBadOnes) {
  const LegacyRegistration four = ParseRegistrationListLine(MakeRef("17\t192.0.2.1\t3\t1600000000"));
  EXPECT_EQ(four.ComputerID, 17u);
  EXPECT_FALSE(four.RelayPrefix);
  EXPECT_EQ(four.RegistrationTime, 1600000000u);
  EXPECT_FALSE(four.Subnet);
  EXPECT_EQ(ParseRegistrationListLine(MakeRef("17\t192.0.2.1\t3\t1600000000\r")).RegistrationTime, 1600000000u);

  const LegacyRegistration full = ParseRegistrationListLine(
      MakeRef("18\tRelay:10.0.0.5\t0\t5\t\t\t\t1\t99\t\t\t\t\t10.0.0.0/8\t00-11-22-33-44-55\t1\t1\textra"));
  EXPECT_TRUE(full.RelayPrefix);
  EXPECT_EQ(std::string(full.Address.ToText().View()), "10.0.0.5");
  EXPECT_TRUE(full.IsRelay);
  EXPECT_EQ(full.ParentID, 99u);
  ASSERT_TRUE(full.Subnet);
  EXPECT_EQ(std::string(full.Subnet->ToText().View()), "10.0.0.0/8");
  ASSERT_TRUE(full.MACAddress);
  EXPECT_EQ(*full.MACAddress, 0x001122334455u);
  EXPECT_TRUE(full.IsWakeOnLANForwarder);
  EXPECT_TRUE(full.IsProxyDevice);

  for (const char* bad : {"17\t192.0.2.1\t3", "x\t192.0.2.1\t3\t4", "17\tnot-an-ip\t3\t4", "17\t192.0.2.1\t3\t4\t-1",
                          "17\t192.0.2.1\t3\t4\t\t\t\t\t\t\t\t\t\t10.0.0.1/8", "\t192.0.2.1\t3\t4"}) {
    EXPECT_ANY_THROW(ParseRegistrationListLine(MakeRef(bad))) << bad;
  }
}

}  // namespace

}  // namespace registration_record_test
