#include "foundation/net/IPSubnet.h"

#include <algorithm>

#include "foundation/numbers/Numerals.h"

IPSubnet::IPSubnet(const IPAddress& network, std::uint32_t prefixLength)
    : network_(network),
      prefixLength_(static_cast<std::uint8_t>(prefixLength)),
      mask_(IPAddress::MaskFromPrefixLength(network, prefixLength, false)) {
  // The stored length is 8 bits: anything wider is refused before it wraps.
  if (prefixLength > (network.IsIPv6() ? 128u : 32u)) throw SubnetPrefixLengthTooLarge();
  if (network.IsIPv4() && IPAddress::ApplyMask(network, mask_, true).IPv4Value() != 0) {
    throw NonCanonicalSubnetAddress();
  }
}

IPSubnet IPSubnet::Parse(UStringRef<UTF8> text) {
  if (text.Length() > MaximumTextLength) throw NotAnIPSubnet();
  const std::uint8_t* slash = std::find(text.Begin(), text.End(), '/');
  if (slash == text.End() || slash + 1 == text.End()) throw NotAnIPSubnet();
  const std::uint32_t prefixLength = NumeralToUInt32(UStringRef<UTF8>(slash + 1, text.End()));
  const IPAddress network = IPAddress::ParseText(text.Begin(), slash);
  return IPSubnet(network, prefixLength);
}

ConstData<IPSubnet::TextCapacity> IPSubnet::ToText(bool forceIPv6, int mode, char separator, bool withZone,
                                                   char zoneSeparator) const {
  const auto address = network_.ToText(forceIPv6, mode, separator, withZone, zoneSeparator);
  const auto prefix = UnsignedNumeral32(prefixLength_);
  ConstData<TextCapacity> text;
  text.AssignJoined({address.Text(), MakeRef("/"), prefix.Text()});
  return text;
}
