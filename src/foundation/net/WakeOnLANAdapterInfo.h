#pragma once
// WakeOnLANAdapterInfo: one network adapter of a managed computer as its
// client reports it for Wake-on-LAN: hardware address, subnet, own address
// and a status flag. The record travels in a compact text form (for example
// in the "x-vlt-wakeonlan-adapterinfo" header):
//
//   00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_1    own address IPv4
//   00-11-22-33-44-55^fe80::1%eth0/64_0               own address IPv6
//
// The IPv6 form carries the own address with its prefix; the subnet is its
// network part. An IPv4 subnet with host bits is taken as 0.0.0.0/0 and
// marked not valid instead of refusing the whole record.
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/streams/ConstData.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/net/IPAddress.h"
#include "foundation/net/IPSubnet.h"
#include "foundation/text/UStringRef.h"

// Adapter text of the wrong length or shape.
VLT_DECLARE_EXCEPTION(NotAWakeOnLANAdapterInfo, DebuggableException);

class WakeOnLANAdapterInfo {
 public:
  static constexpr std::uint64_t TextCapacity = 74;

  WakeOnLANAdapterInfo() = default;
  WakeOnLANAdapterInfo(std::uint64_t mac, const IPSubnet& subnet, const IPAddress& address, bool statusFlag)
      : mac_(mac), subnet_(subnet), address_(address), statusFlag_(statusFlag ? 1 : 0) {}
  // Parses the text form. Raises NotAWakeOnLANAdapterInfo for a wrong shape;
  // the hardware-address, subnet, address and numeral exceptions of the parts
  // pass on. Either the whole record is built or the constructor raises.
  explicit WakeOnLANAdapterInfo(UStringRef<UTF8> text);

  std::uint64_t MAC() const { return mac_; }
  const IPSubnet& Subnet() const { return subnet_; }
  const IPAddress& Address() const { return address_; }
  bool StatusFlag() const { return statusFlag_ != 0; }
  // False when an IPv4 subnet with host bits was replaced by 0.0.0.0/0.
  bool SubnetValid() const { return subnetValid_ != 0; }

  ConstData<TextCapacity> ToText() const;

  // For a client that registers from the loopback address: the first IPv4
  // adapter, or the first IPv6 adapter that is not link-local (else the last
  // link-local one); the IPv6 one when the client's address is IPv6.
  static std::optional<WakeOnLANAdapterInfo> SelectForLoopbackClient(const std::vector<WakeOnLANAdapterInfo>& list,
                                                                     const IPAddress& clientAddress);
  // The first record whose own address has the address's family, bytes and zone.
  static std::optional<WakeOnLANAdapterInfo> FindByAddress(const std::vector<WakeOnLANAdapterInfo>& list,
                                                           const IPAddress& address);
  // The first record whose own address has the text's family and bytes
  // (zones not compared; a mapped address counts as IPv4). None for text that
  // is not an address.
  static std::optional<WakeOnLANAdapterInfo> FindByAddressText(const std::vector<WakeOnLANAdapterInfo>& list,
                                                               UStringRef<UTF8> text);

 private:
  std::uint64_t mac_ = 0;
  IPSubnet subnet_;
  IPAddress address_;
  std::uint8_t statusFlag_ = 0;
  std::uint8_t subnetValid_ = 1;
};
