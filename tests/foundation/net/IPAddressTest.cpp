/*
 * Pins down how IPAddress parses, prints, orders, masks and serialises IPv4 and IPv6 addresses.
 * Most tests build their values with Strict, which throws on bad text, and turn results back into
 * text with Text, so a parsing or printing mistake can show up as a failure in an unrelated test.
 * Where text would hide a difference, such as the zone or whether an address is plain or mapped
 * IPv4, the tests turn to IsIdentical, Zone or the withZone argument instead. The tests share no
 * state and can run in any order.
 */
#include "foundation/net/IPAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "foundation/numbers/Numerals.h"

namespace ip_address_test {

namespace {

// The view is copied into a std::string at once, so the result does not depend on how long the
// object returned by ToText lives. A separator of 0 selects the family's usual '.' or ':', and a
// zoneSeparator of 0 selects '%'. The zone is left out by default, so two addresses that differ in
// zone alone give equal text here.
std::string Text(const IPAddress& a, bool forceIPv6 = false, int mode = IPAddress::Compressed, char separator = 0,
                 bool withZone = false, char zoneSeparator = 0) {
  return std::string(a.ToText(forceIPv6, mode, separator, withZone, zoneSeparator).View());
}
IPAddress Strict(const char* text) { return IPAddress::ParseText(MakeRef(text)); }

TEST(IPAddressParse, AcceptedTextsWriteBackInTheSystemForm) {
  struct Case {
    const char* in;
    bool ipv6;
    const char* out;
  } cases[] = {
      {"192.168.1.1", false, "192.168.1.1"},
      {"0.0.0.0", false, "0.0.0.0"},
      {"255.255.255.255", false, "255.255.255.255"},
      {"::", true, "::"},
      {"::1", true, "::1"},
      {"1::", true, "1::"},
      {"fe80::1", true, "fe80::1"},
      {"FE80::A", true, "fe80::a"},
      {"2001:db8:0:0:0:0:2:1", true, "2001:db8::2:1"},
      {"1:0:2:3:4:5:6:7", true, "1::2:3:4:5:6:7"},       // one zero group is compressed
      {"1:0:0:2:0:0:0:3", true, "1:0:0:2::3"},           // the longest run wins
      {"1:0:0:2:3:0:0:4", true, "1::2:3:0:0:4"},         // on a tie, the first run
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"0001:0002:0003:0004:0005:0006:0007:0008", true, "1:2:3:4:5:6:7:8"},
      {"::ffff:10.1.2.3", true, "::ffff:a01:203"},
      {"1:2:3:4:5:6:10.1.2.3", true, "1:2:3:4:5:6:a01:203"},
      {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7::"},  // a trailing single zero group too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const IPAddress a = Strict(c.in);
    EXPECT_TRUE(a.IsValid());
    EXPECT_EQ(a.IsIPv6(), c.ipv6);
    EXPECT_EQ(Text(a), c.out);
    // The lenient constructor must accept whatever the strict parser accepts.
    EXPECT_TRUE(IPAddress(MakeRef(c.in)).IsValid());
  }
}

TEST(IPAddressParse, RefusedTextsAreNotAddresses) {
  const char* cases[] = {
      "192.168.1.256", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4.", ".1.2.3.4", "a.b.c.d", "1.2.3.4%eth0",
      "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3", ":::", ":1::2", "1::2:", "1:2:3:4:5:6:7:8::",
      "10000::1", "1:2:3:4:5:6:7:1.2.3.4", "1.2.3.4::", "::1.2.3", "fe80::1%", "bogus", "1234", " ::1",
      "::1 ",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Strict(text), NotAnIPAddress);
    const IPAddress lenient{MakeRef(text)};
    EXPECT_FALSE(lenient.IsValid());
    EXPECT_FALSE(IPAddress::IsValidText(MakeRef(text)));
  }
}

TEST(IPAddressParse, OversizedPartRaisesFromEitherParser) {
  EXPECT_THROW(Strict("1.2.3.4444444444"), NumeralTooLarge);
  EXPECT_THROW(IPAddress(MakeRef("1.2.3.4444444444")), NumeralTooLarge);
  EXPECT_THROW(IPAddress(MakeRef("1::123456789")), NumeralTooLarge);
  // Leading zeros are not significant.
  EXPECT_EQ(Text(Strict("::000000001")), "::1");
}

TEST(IPAddressParse, EmptyTextIsTheAnyAddressOnlyLeniently) {
  const IPAddress lenient{MakeRef("")};
  EXPECT_TRUE(lenient.IsValid());
  EXPECT_FALSE(lenient.IsIPv6());
  EXPECT_EQ(Text(lenient), "0.0.0.0");
  EXPECT_THROW(Strict(""), NotAnIPAddress);
}

TEST(IPAddressParse, ZonesAreKeptUpToTenBytes) {
  const IPAddress a = Strict("fe80::1%eth0");
  EXPECT_EQ(AsStringView(a.Zone()), "eth0");
  EXPECT_EQ(Text(a), "fe80::1");
  EXPECT_EQ(Text(a, false, IPAddress::Compressed, 0, true), "fe80::1%eth0");
  EXPECT_EQ(Text(a, false, IPAddress::Compressed, 0, true, '#'), "fe80::1#eth0");

  // Fourteen letters go in and the first ten are kept; an overlong zone is cut without an error.
  const IPAddress b = Strict("fe80::1%abcdefghijklmn");
  EXPECT_EQ(AsStringView(b.Zone()), "abcdefghij");
  // A zone of exactly ten bytes fills the record field without a terminator.
  std::uint8_t record[IPAddress::RecordSize];
  ByteCursor out(record, record + sizeof record);
  b.WriteRecord(out);
  ByteCursor in = ByteCursor::Input(record, record + sizeof record);
  const IPAddress back = IPAddress::ReadRecordFrom(in);
  // IsIdentical compares the zone as well, so a reader that ran past the ten bytes or dropped the
  // last one would fail here.
  EXPECT_TRUE(back.IsIdentical(b));
}

TEST(IPAddressText, EveryModeAndSeparator) {
  const IPAddress mapped = Strict("::ffff:10.1.2.3");
  EXPECT_EQ(Text(mapped, false, IPAddress::CompressedIPv4Tail), "::ffff:10.1.2.3");
  EXPECT_EQ(Text(mapped, false, IPAddress::Compressed), "::ffff:a01:203");
  EXPECT_EQ(Text(mapped, false, IPAddress::FullGroups), "0000:0000:0000:0000:0000:ffff:0a01:0203");
  EXPECT_EQ(Text(mapped, false, IPAddress::GroupsWithIPv4Tail), "0:0:0:0:0:ffff:10.1.2.3");
  // A trailing zero run in the tail form is not followed by a third ':'.
  EXPECT_EQ(Text(Strict("::10.1.2.3"), false, IPAddress::CompressedIPv4Tail), "::10.1.2.3");
  EXPECT_EQ(Text(Strict("1::10.1.2.3"), false, IPAddress::CompressedIPv4Tail), "1::10.1.2.3");
  // Another separator: eight plain groups, no compression, no tail.
  EXPECT_EQ(Text(mapped, false, IPAddress::CompressedIPv4Tail, '-'), "0-0-0-0-0-ffff-a01-203");
  // FullGroups keeps its zero padding with a foreign separator, whereas the tail mode above falls
  // back to unpadded groups.
  EXPECT_EQ(Text(Strict("fe80::1"), false, IPAddress::FullGroups, '-'),
            "fe80-0000-0000-0000-0000-0000-0000-0001");

  const IPAddress v4 = Strict("192.168.0.10");
  EXPECT_EQ(Text(v4, false, IPAddress::Compressed, '-'), "192-168-0-10");
  // Forcing IPv6 places the four bytes in the low 32 bits with no ffff group: 192.168 is c0a8 and
  // 0.10 is 000a. The result is therefore not the mapped form that MapToIPv6 produces.
  EXPECT_EQ(Text(v4, true), "::c0a8:a");
  EXPECT_EQ(Text(v4, true, IPAddress::CompressedIPv4Tail), "::192.168.0.10");
}

TEST(IPAddressCompare, MappedFormsAndOrder) {
  const IPAddress v4 = Strict("10.1.2.3");
  const IPAddress mapped = Strict("::ffff:10.1.2.3");
  // Equality looks through the mapping, so it is checked in both directions; IsIdentical does not,
  // and tells the two forms apart. The ffff group matters: ::a01:203 has the same low bytes but is
  // a different address.
  EXPECT_EQ(v4, mapped);
  EXPECT_EQ(mapped, v4);
  EXPECT_FALSE(v4.IsIdentical(mapped));
  EXPECT_NE(v4, Strict("::a01:203"));
  EXPECT_NE(Strict("fe80::1%1"), Strict("fe80::1%2"));

  IPAddress unmapped = mapped;
  // Both conversions change the object in place and return whether anything changed, so a repeated
  // call returns false.
  EXPECT_TRUE(unmapped.UnmapIPv4());
  EXPECT_TRUE(unmapped.IsIdentical(v4));
  EXPECT_FALSE(unmapped.UnmapIPv4());
  IPAddress remapped = v4;
  EXPECT_TRUE(remapped.MapToIPv6());
  EXPECT_TRUE(remapped.IsIdentical(mapped));
  EXPECT_FALSE(remapped.MapToIPv6());

  // IPv4 and mapped by IPv4 value; IPv4 before other IPv6; IPv6 by bytes; zones last.
  EXPECT_TRUE(Strict("10.1.2.3") < Strict("::ffff:10.1.2.4"));
  EXPECT_TRUE(Strict("::ffff:10.1.2.3") < Strict("10.1.2.4"));
  // Neither is less than the other, which matches operator==. An ordered container using this
  // operator would treat the two forms as one key.
  EXPECT_FALSE(v4 < mapped);
  EXPECT_FALSE(mapped < v4);
  EXPECT_TRUE(Strict("255.255.255.255") < Strict("::1"));
  EXPECT_FALSE(Strict("::1") < Strict("1.2.3.4"));
  EXPECT_TRUE(Strict("::1") < Strict("::2"));
  EXPECT_TRUE(Strict("fe80::1%a") < Strict("fe80::1%b"));
  EXPECT_TRUE(Strict("fe80::1") < Strict("fe80::1%a"));
}

TEST(IPAddressCompare, LoopbackIsExactly127001AndIPv6One) {
  EXPECT_TRUE(Strict("127.0.0.1").IsLoopback());
  EXPECT_TRUE(Strict("::ffff:127.0.0.1").IsLoopback());
  EXPECT_TRUE(Strict("::1").IsLoopback());
  EXPECT_FALSE(Strict("127.0.0.2").IsLoopback());
  // A zone is enough to stop ::1 from counting as loopback.
  EXPECT_FALSE(Strict("::1%lo").IsLoopback());
  EXPECT_FALSE(Strict("0.0.0.0").IsLoopback());
  EXPECT_EQ(Text(IPAddress::Loopback(1)), "::1");
  EXPECT_EQ(Text(IPAddress::Loopback(0)), "127.0.0.1");
  // Brackets are added to the IPv6 text alone, although the second argument is true in both calls.
  EXPECT_EQ(AsStringView(IPAddress::LoopbackText(2, true)), "[::1]");
  EXPECT_EQ(AsStringView(IPAddress::LoopbackText(3, true)), "127.0.0.1");
}

TEST(IPAddressMasks, PrefixMasksAndDerivedAddresses) {
  const IPAddress v4 = Strict("192.168.21.77");
  // The address argument supplies the family, and so the width of the mask. Twenty bits are two
  // full bytes plus the top four bits of the third, giving 240. The last argument decides what
  // happens to a length beyond the width: true throws, false clamps to a full mask.
  EXPECT_EQ(Text(IPAddress::MaskFromPrefixLength(v4, 20, true)), "255.255.240.0");
  EXPECT_EQ(Text(IPAddress::MaskFromPrefixLength(v4, 33, false)), "255.255.255.255");
  EXPECT_THROW(IPAddress::MaskFromPrefixLength(v4, 33, true), NotAValidPrefixLength);
  EXPECT_EQ(Text(IPAddress::MaskFromPrefixLength(v4, 0, true)), "0.0.0.0");
  EXPECT_EQ(Text(IPAddress::MaskFromPrefixLength(Strict("::"), 10, true)), "ffc0::");
  EXPECT_EQ(Text(IPAddress::MaskFromPrefixLength(Strict("::"), 200, false)),
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_THROW(IPAddress::MaskFromPrefixLength(Strict("::"), 129, true), NotAValidPrefixLength);

  EXPECT_EQ(Strict("255.255.240.0").PrefixLengthOfMask(), 20u);
  EXPECT_EQ(Strict("255.255.255.255").PrefixLengthOfMask(), 32u);
  // Counting stops at the first zero bit, so the later 255 is ignored and a mask with gaps is not
  // reported as an error.
  EXPECT_EQ(Strict("255.0.255.0").PrefixLengthOfMask(), 8u);
  EXPECT_EQ(Strict("ffff:ffff:ffff:ffff::").PrefixLengthOfMask(), 64u);

  const IPAddress mask = IPAddress::MaskFromPrefixLength(v4, 20, true);
  // In the third byte, 21 is 16 + 5. The mask's 240 keeps the 16, and passing true inverts the
  // mask and keeps the 5. CombineMask with true sets the host bits instead: 21 | 15 = 31.
  EXPECT_EQ(Text(IPAddress::ApplyMask(v4, mask, false)), "192.168.16.0");
  EXPECT_EQ(Text(IPAddress::ApplyMask(v4, mask, true)), "0.0.5.77");
  EXPECT_EQ(Text(IPAddress::NetworkAddress(v4, 20, false)), "192.168.16.0");
  EXPECT_EQ(Text(IPAddress::CombineMask(v4, mask, true)), "192.168.31.255");
  EXPECT_EQ(Text(IPAddress::BroadcastAddress(v4, mask, 0, 0)), "192.168.31.255");
  EXPECT_EQ(mask.InverseMaskBits(), 0x00000FFFu);
  // Families that differ mask nothing.
  EXPECT_EQ(Text(IPAddress::ApplyMask(v4, Strict("ffff::"), false)), "192.168.21.77");

  const IPAddress v6 = Strict("2001:db8::5");
  // For IPv6 the result is a multicast address built from the last two arguments, not the network
  // with its host bits set.
  EXPECT_EQ(Text(IPAddress::BroadcastAddress(v6, IPAddress::MaskFromPrefixLength(v6, 64, true), 0x02, 1)),
            "ff02::1");
  // NetworkAddress carries the zone over, which shows only because withZone is passed as true.
  EXPECT_EQ(Text(IPAddress::NetworkAddress(Strict("fe80::1%eth0"), 64, false), false, IPAddress::Compressed, 0, true),
            "fe80::%eth0");
}

TEST(IPAddressMasks, AddingCarriesWithinTheFamily) {
  IPAddress a = Strict("10.0.0.255");
  EXPECT_FALSE(a.AddToAddress(1));
  EXPECT_EQ(Text(a), "10.0.1.0");
  IPAddress top = Strict("255.255.255.250");
  EXPECT_TRUE(top.AddToAddress(10));
  EXPECT_EQ(Text(top), "0.0.0.4");
  IPAddress v6 = Strict("::ffff");
  EXPECT_FALSE(v6.AddToAddress(1));
  EXPECT_EQ(Text(v6), "::1:0");
}

TEST(IPAddressBytes, RawFormsRoundTrip) {
  const IPAddress v4 = Strict("10.1.2.3");
  std::uint8_t small[4];
  EXPECT_EQ(v4.WriteAddressBytes(small, small + 4), 4u);
  EXPECT_EQ(std::memcmp(small, "\x0a\x01\x02\x03", 4), 0);
  const IPAddress v6 = Strict("2001:db8::1");
  EXPECT_THROW(v6.WriteAddressBytes(small, small + 4), DataOverflow);

  // The raw form holds just the address bytes, 4 + 16 = 20 here, with nothing to mark the family.
  // The reader must know it beforehand: a default IPAddress reads four bytes, and SetFamily(true)
  // has to come before a sixteen-byte read.
  std::uint8_t buffer[40] = {};
  ByteCursor out(buffer, buffer + sizeof buffer);
  v4.AppendAddressBytes(out);
  v6.AppendAddressBytes(out);
  EXPECT_EQ(out.Used(), 20u);
  ByteCursor in = ByteCursor::Input(buffer, buffer + 20);
  IPAddress a, b;
  a.ReadAddressBytes(in);
  b.SetFamily(true);
  b.ReadAddressBytes(in);
  EXPECT_TRUE(a.IsIdentical(v4));
  EXPECT_TRUE(b.IsIdentical(v6));
  EXPECT_THROW(b.ReadAddressBytes(in), NoMoreData);

  // A record of an IPv4 address reads back as IPv4; a full cursor refuses to write.
  std::uint8_t record[IPAddress::RecordSize];
  ByteCursor rec(record, record + sizeof record);
  v4.WriteRecord(rec);
  // The first record fills the buffer exactly, so the second has no room.
  EXPECT_THROW(v4.WriteRecord(rec), DataOverflow);
  std::uint8_t raw[16];
  // The first sixteen bytes of a record are enough for ReadRecord to recover both the address and
  // its IPv4 family.
  std::memcpy(raw, record, 16);
  EXPECT_TRUE(IPAddress::ReadRecord(raw).IsIdentical(v4));
  EXPECT_TRUE(IPAddress::ReadRecord(raw).IsIPv4());
}

TEST(IPAddressSocket, FromSocketAddresses) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  EXPECT_EQ(Text(IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&in))), "127.0.0.1");

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
  // The largest 32-bit scope id has ten decimal digits, which just fits the ten-byte zone limit.
  in6.sin6_scope_id = 4294967295u;
  const IPAddress scoped = IPAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&in6));
  EXPECT_TRUE(scoped.IsValid());
  EXPECT_EQ(AsStringView(scoped.Zone()), "4294967295");

  // An unsupported family yields an invalid address rather than an exception.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(IPAddress::FromSocketAddress(&other).IsValid());
}

}  // namespace

}  // namespace ip_address_test
