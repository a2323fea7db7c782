// Hardware addresses, client command names, subnets and Wake-on-LAN adapter records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/net/ClientCommands.h"
#include "foundation/net/IPSubnet.h"
#include "foundation/net/MACAddress.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/net/WakeOnLANAdapterInfo.h"

namespace {

TEST(MACAddress, TextRoundTrip) {
  const std::uint64_t value = 0x0011223344ABull;
  EXPECT_EQ(MACAddress::ToText(value).View(), "00-11-22-33-44-ab");
  EXPECT_EQ(MACAddress::Parse(MakeRef("00-11-22-33-44-ab"), false), value);
  EXPECT_EQ(MACAddress::Parse(MakeRef("00-11-22-33-44-AB"), false), value);
  EXPECT_EQ(MACAddress::Parse(MakeRef("1-2-3-4-5-6"), false), 0x010203040506ull);
  // Bits above the six bytes are not written.
  EXPECT_EQ(MACAddress::ToText(0xFFFF0011223344ABull).View(), "00-11-22-33-44-ab");
}

TEST(MACAddress, LongFormsKeepTheLastEightBytes) {
  const char* twenty = "01-02-03-04-05-06-07-08-09-0a-0b-0c-0d-0e-0f-10-11-12-13-14";
  EXPECT_EQ(MACAddress::Parse(MakeRef(twenty), true), 0x0d0e0f1011121314ull);
  EXPECT_THROW(MACAddress::Parse(MakeRef(twenty), false), NotAMACAddress);
  EXPECT_EQ(MACAddress::Parse(MakeRef("00-11-22-33-44-ab"), true), 0x0011223344ABull);
}

TEST(MACAddress, MalformedTexts) {
  struct Case {
    const char* text;
    bool longForms;
    int error;  // 0 NotAMACAddress, 1 NotANumeral
  } cases[] = {
      {"00-11-22-33-44", false, 0},           // four separators
      {"00-11-22-33-44-100", false, 0},       // a part of value 100 hex
      {"000-11-22-33-44-55", false, 0},       // 18 characters
      {"000-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff-00-11-22-33", true, 0},  // 60 characters
      {"00-11-22-33-44-", false, 1},          // empty last part
      {"00-11--33-44-55", false, 1},          // empty inner part
      {"00-11-22-33-44-5g", false, 1},
      {"0-1-2-3-4-5-6", false, 1},            // a seventh part lands in the last one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error == 0) {
      EXPECT_THROW(MACAddress::Parse(MakeRef(c.text), c.longForms), NotAMACAddress);
    } else {
      EXPECT_THROW(MACAddress::Parse(MakeRef(c.text), c.longForms), NotANumeral);
    }
  }
}

TEST(ClientCommands, NamesAndCodes) {
  EXPECT_EQ(ClientCommandCode(MakeRef("forcerefresh")), 4u);
  EXPECT_EQ(ClientCommandCode(MakeRef("PUSHNOTIFICATION")), 24u);
  EXPECT_THROW(ClientCommandCode(MakeRef("Reboot")), UnknownClientCommand);
  EXPECT_THROW(ClientCommandCode(MakeRef("ForceRefreshM")), UnknownClientCommand);
  EXPECT_EQ(AsStringView(ClientCommandName(22)), "WakeFromDeepSleep");
  EXPECT_THROW(ClientCommandName(1), UnknownClientCommand);
  EXPECT_TRUE(IsGatherCommand(2));
  EXPECT_TRUE(IsGatherCommand(9));
  EXPECT_FALSE(IsGatherCommand(13));
  EXPECT_TRUE(IsForceRefreshCommand(14));
  EXPECT_FALSE(IsForceRefreshCommand(8));
}

TEST(IPSubnet, ParseAndWrite) {
  const IPSubnet s = IPSubnet::Parse(MakeRef("10.1.0.0/16"));
  EXPECT_EQ(s.ToText().View(), "10.1.0.0/16");
  EXPECT_EQ(s.Mask().ToText().View(), "255.255.0.0");
  EXPECT_EQ(IPSubnet(IPAddress::ParseText(MakeRef("192.168.0.0")), 24).ToText().View(), "192.168.0.0/24");
  // IPv6 host bits are allowed and kept.
  const IPSubnet v6 = IPSubnet::Parse(MakeRef("2001:db8::1/64"));
  EXPECT_EQ(v6.ToText().View(), "2001:db8::1/64");
  EXPECT_EQ(IPSubnet::Parse(MakeRef("0.0.0.0/0")).ToText().View(), "0.0.0.0/0");
}

TEST(IPSubnet, Refusals) {
  EXPECT_THROW(IPSubnet::Parse(MakeRef("10.1.2.0/16")), NonCanonicalSubnetAddress);
  EXPECT_THROW(IPSubnet::Parse(MakeRef("10.0.0.0/33")), SubnetPrefixLengthTooLarge);
  EXPECT_THROW(IPSubnet::Parse(MakeRef("10.0.0.0/264")), SubnetPrefixLengthTooLarge);
  EXPECT_THROW(IPSubnet::Parse(MakeRef("::/129")), SubnetPrefixLengthTooLarge);
  EXPECT_THROW(IPSubnet::Parse(MakeRef("10.0.0.0")), NotAnIPSubnet);
  EXPECT_THROW(IPSubnet::Parse(MakeRef("10.0.0.0/")), NotAnIPSubnet);
  EXPECT_THROW(IPSubnet::Parse(MakeRef("10.0.0.0/x")), NotANumeral);
  EXPECT_THROW(IPSubnet::Parse(MakeRef("10.0.0/8")), NotAnIPAddress);
  // 61 characters: refused before the parts are looked at.
  const std::string tooLong = "1111:2222:3333:4444:5555:6666:7777:8888%abcdefghij/64xxxxxxxx";
  ASSERT_EQ(tooLong.size(), 61u);
  EXPECT_THROW(IPSubnet::Parse(MakeRef(tooLong)), NotAnIPSubnet);
}

TEST(WakeOnLANAdapterInfo, IPv4FormRoundTrip) {
  const char* text = "00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_1";
  const WakeOnLANAdapterInfo info{MakeRef(text)};
  EXPECT_EQ(info.MAC(), 0x001122334455ull);
  EXPECT_EQ(info.Subnet().ToText().View(), "192.168.1.0/24");
  EXPECT_EQ(info.Address().ToText().View(), "192.168.1.7");
  EXPECT_TRUE(info.StatusFlag());
  EXPECT_TRUE(info.SubnetValid());
  EXPECT_EQ(info.ToText().View(), text);
}

TEST(WakeOnLANAdapterInfo, IPv6FormCarriesTheOwnAddressWithItsZone) {
  const char* text = "00-11-22-33-44-55^fe80::1%eth0/64_0";
  const WakeOnLANAdapterInfo info{MakeRef(text)};
  EXPECT_EQ(info.Address().ToText().View(), "fe80::1");
  EXPECT_EQ(AsStringView(info.Address().Zone()), "eth0");
  EXPECT_EQ(info.Subnet().ToText().View(), "fe80::/64");
  EXPECT_FALSE(info.StatusFlag());
  EXPECT_EQ(info.ToText().View(), text);

  // The longest record fits its buffer.
  const std::string longest = "00-11-22-33-44-55^1111:2222:3333:4444:5555:6666:7777:8888%abcdefghij/128_1";
  ASSERT_EQ(longest.size(), 74u);
  EXPECT_EQ(WakeOnLANAdapterInfo(MakeRef(longest)).ToText().View(), longest);
}

TEST(WakeOnLANAdapterInfo, HostBitsInAnIPv4SubnetAreTolerated) {
  const WakeOnLANAdapterInfo info{MakeRef("00-11-22-33-44-55_192.168.1.5/24_192.168.1.7_1")};
  EXPECT_EQ(info.Subnet().ToText().View(), "0.0.0.0/0");
  EXPECT_FALSE(info.SubnetValid());
  EXPECT_EQ(info.Address().ToText().View(), "192.168.1.7");
}

TEST(WakeOnLANAdapterInfo, MalformedRecords) {
  const char* shape[] = {
      "00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_2",
      "00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_1x",
      "00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_",
      "00-11-22-33-44-55_192.168.1.0/24_192.168.1.7",
      "00-11-22-33-44-55_192.168.1.0/24",
      "00-11-22-33-44-55",
      "00-11-22-33-44-55+192.168.1.0/24_192.168.1.7_1",
      "00-11-22-33-44-55^fe80::1/64_01",
  };
  for (const char* text : shape) {
    SCOPED_TRACE(text);
    EXPECT_THROW(WakeOnLANAdapterInfo(MakeRef(text)), NotAWakeOnLANAdapterInfo);
  }
  // 55 characters of the IPv4 form.
  const std::string longV4 = "00-11-22-33-44-55_192.168.100.0/24_192.168.100.107_1xxx";
  ASSERT_EQ(longV4.size(), 55u);
  EXPECT_THROW(WakeOnLANAdapterInfo(MakeRef(longV4)), NotAWakeOnLANAdapterInfo);
  EXPECT_THROW(WakeOnLANAdapterInfo(MakeRef("00-11-22-33-44-55_192.168.1.0/24_192.168.1_1")), NotAnIPAddress);
  EXPECT_THROW(WakeOnLANAdapterInfo(MakeRef("00-11-22-33-44-55_192.168.1.0_192.168.1.7_1")), NotAnIPSubnet);
}

TEST(WakeOnLANAdapterInfo, Selection) {
  std::vector<WakeOnLANAdapterInfo> list;
  list.emplace_back(MakeRef("00-00-00-00-00-01^fe80::2/64_1"));
  list.emplace_back(MakeRef("00-00-00-00-00-02^2001:db8::5/64_1"));
  list.emplace_back(MakeRef("00-00-00-00-00-03_10.0.0.0/24_10.0.0.7_1"));
  list.emplace_back(MakeRef("00-00-00-00-00-04^2001:db8::6%3/64_1"));

  const auto v6 = WakeOnLANAdapterInfo::SelectForLoopbackClient(list, IPAddress::Loopback(1));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Address().ToText().View(), "2001:db8::5");
  const auto v4 = WakeOnLANAdapterInfo::SelectForLoopbackClient(list, IPAddress::Loopback(0));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->Address().ToText().View(), "10.0.0.7");
  EXPECT_FALSE(WakeOnLANAdapterInfo::SelectForLoopbackClient({}, IPAddress::Loopback(0)));
  const std::vector<WakeOnLANAdapterInfo> onlyLinkLocal(list.begin(), list.begin() + 1);
  EXPECT_EQ(WakeOnLANAdapterInfo::SelectForLoopbackClient(onlyLinkLocal, IPAddress::Loopback(0))->MAC(), 1u);

  // By address: zones count; by text: they do not, and mapped text finds IPv4.
  EXPECT_FALSE(WakeOnLANAdapterInfo::FindByAddress(list, IPAddress::ParseText(MakeRef("2001:db8::6"))));
  EXPECT_EQ(WakeOnLANAdapterInfo::FindByAddress(list, IPAddress::ParseText(MakeRef("2001:db8::6%3")))->MAC(), 4u);
  EXPECT_EQ(WakeOnLANAdapterInfo::FindByAddressText(list, MakeRef("2001:db8::6"))->MAC(), 4u);
  EXPECT_EQ(WakeOnLANAdapterInfo::FindByAddressText(list, MakeRef("::ffff:10.0.0.7"))->MAC(), 3u);
  EXPECT_FALSE(WakeOnLANAdapterInfo::FindByAddressText(list, MakeRef("not an address")));
  EXPECT_FALSE(WakeOnLANAdapterInfo::FindByAddressText(list, MakeRef("10.0.0.8")));
}

}  // namespace
