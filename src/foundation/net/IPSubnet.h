#pragma once
// IPSubnet: an IP network as an address, a prefix length and its mask.
//
//   IPSubnet s = IPSubnet::Parse(MakeRef("10.1.0.0/16"));
//   s.ToText().Text()                                     // "10.1.0.0/16"
//   IPSubnet::Parse(MakeRef("10.1.2.0/16"))               // NonCanonicalSubnetAddress
//
// An IPv4 network must have no host bits set; an IPv6 network may (an
// adapter's own address with its prefix is stored that way).
#include <cstdint>

#include "foundation/streams/ConstData.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/net/IPAddress.h"
#include "foundation/text/UStringRef.h"

// Subnet text that is malformed or longer than 60 bytes.
VLT_DECLARE_EXCEPTION(NotAnIPSubnet, DebuggableException);
// A prefix length above 32 (IPv4) or 128 (IPv6).
VLT_DECLARE_EXCEPTION(SubnetPrefixLengthTooLarge, DebuggableException);
// An IPv4 network address with host bits set.
VLT_DECLARE_EXCEPTION(NonCanonicalSubnetAddress, DebuggableException);

class IPSubnet {
 public:
  static constexpr std::uint64_t MaximumTextLength = 60;
  static constexpr std::uint64_t TextCapacity = 68;

  // 0.0.0.0/0.
  IPSubnet() = default;
  // Raises SubnetPrefixLengthTooLarge for a prefix wider than the family, and
  // NonCanonicalSubnetAddress for an IPv4 address with host bits.
  IPSubnet(const IPAddress& network, std::uint32_t prefixLength);

  // "address/prefix". NotAnIPSubnet for text longer than 60 bytes or without
  // a prefix; the numeral and address exceptions of the parts pass on.
  static IPSubnet Parse(UStringRef<UTF8> text);

  const IPAddress& Network() const { return network_; }
  std::uint8_t PrefixLength() const { return prefixLength_; }
  const IPAddress& Mask() const { return mask_; }

  // "{address}/{prefix}", the address written with IPAddress::ToText's options.
  ConstData<TextCapacity> ToText(bool forceIPv6 = false, int mode = IPAddress::Compressed, char separator = 0,
                                 bool withZone = false, char zoneSeparator = 0) const;

 private:
  IPAddress network_;
  std::uint8_t prefixLength_ = 0;
  IPAddress mask_;
};
