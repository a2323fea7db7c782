#include "foundation/net/WakeOnLANAdapterInfo.h"

#include <algorithm>
#include <cstring>

#include "foundation/net/MACAddress.h"

namespace {

constexpr std::uint64_t kSeparatorIndex = MACAddress::TextLength;  // the 18th character

bool SameFamilyAndBytes(const IPAddress& a, const IPAddress& b) {
  return a.IsIPv6() == b.IsIPv6() && std::memcmp(a.Bytes(), b.Bytes(), 16) == 0;
}

}  // namespace

WakeOnLANAdapterInfo::WakeOnLANAdapterInfo(UStringRef<UTF8> text) {
  const std::uint64_t length = text.Length();
  if (length < kSeparatorIndex + 1) throw NotAWakeOnLANAdapterInfo();
  const std::uint8_t form = text[kSeparatorIndex];
  if (form == '_') {
    if (length >= 55) throw NotAWakeOnLANAdapterInfo();
  } else if (form == '^') {
    if (length >= 75) throw NotAWakeOnLANAdapterInfo();
  } else {
    throw NotAWakeOnLANAdapterInfo();
  }
  mac_ = MACAddress::Parse(text.Slice(0, MACAddress::TextLength), false);

  const std::uint8_t* const end = text.End();
  const std::uint8_t* subnetBegin = text.Begin() + kSeparatorIndex + 1;
  const std::uint8_t* subnetEnd = std::find(subnetBegin, end, '_');
  if (subnetEnd == end) throw NotAWakeOnLANAdapterInfo();
  try {
    subnet_ = IPSubnet::Parse(UStringRef<UTF8>(subnetBegin, subnetEnd));
    subnetValid_ = 1;
  } catch (const NonCanonicalSubnetAddress&) {
    subnet_ = IPSubnet();
    subnetValid_ = 0;
  }

  const std::uint8_t* rest = subnetEnd + 1;
  if (form == '^') {
    address_ = subnet_.Network();
    subnet_ = IPSubnet(IPAddress::NetworkAddress(address_, subnet_.PrefixLength(), false), subnet_.PrefixLength());
  } else {
    const std::uint8_t* addressEnd = std::find(rest, end, '_');
    if (addressEnd == end) throw NotAWakeOnLANAdapterInfo();
    address_ = IPAddress::ParseText(rest, addressEnd);
    rest = addressEnd + 1;
  }
  if (end - rest != 1 || (*rest != '0' && *rest != '1')) throw NotAWakeOnLANAdapterInfo();
  statusFlag_ = *rest == '1' ? 1 : 0;
}

ConstData<WakeOnLANAdapterInfo::TextCapacity> WakeOnLANAdapterInfo::ToText() const {
  const auto mac = MACAddress::ToText(mac_);
  const auto flag = MakeRef(statusFlag_ ? "1" : "0");
  ConstData<TextCapacity> text;
  if (address_.IsIPv6()) {
    const IPSubnet own(address_, subnet_.PrefixLength());
    const auto ownText = own.ToText(false, IPAddress::Compressed, 0, true);
    text.AssignJoined({mac.Text(), MakeRef("^"), ownText.Text(), MakeRef("_"), flag});
  } else {
    const auto subnetText = subnet_.ToText();
    const auto addressText = address_.ToText();
    text.AssignJoined(
        {mac.Text(), MakeRef("_"), subnetText.Text(), MakeRef("_"), addressText.Text(), MakeRef("_"), flag});
  }
  return text;
}

std::optional<WakeOnLANAdapterInfo> WakeOnLANAdapterInfo::SelectForLoopbackClient(
    const std::vector<WakeOnLANAdapterInfo>& list, const IPAddress& clientAddress) {
  const WakeOnLANAdapterInfo* ipv4 = nullptr;
  const WakeOnLANAdapterInfo* ipv6 = nullptr;
  for (const WakeOnLANAdapterInfo& adapter : list) {
    if (adapter.address_.IsIPv4()) {
      if (!ipv4) ipv4 = &adapter;
    } else if (!ipv6 || ipv6->address_.IsIPv6LinkLocal()) {
      // A later adapter replaces a link-local candidate only: a routable
      // IPv6 address, once found, is kept.
      ipv6 = &adapter;
    }
  }
  if (ipv4 && ipv6) return clientAddress.IsIPv6() ? *ipv6 : *ipv4;
  if (ipv4) return *ipv4;
  if (ipv6) return *ipv6;
  return std::nullopt;
}

std::optional<WakeOnLANAdapterInfo> WakeOnLANAdapterInfo::FindByAddress(const std::vector<WakeOnLANAdapterInfo>& list,
                                                                        const IPAddress& address) {
  for (const WakeOnLANAdapterInfo& adapter : list) {
    if (adapter.address_.IsIdentical(address)) return adapter;
  }
  return std::nullopt;
}

std::optional<WakeOnLANAdapterInfo> WakeOnLANAdapterInfo::FindByAddressText(
    const std::vector<WakeOnLANAdapterInfo>& list, UStringRef<UTF8> text) {
  IPAddress address(text);
  if (!address.IsValid()) return std::nullopt;
  address.UnmapIPv4();
  for (const WakeOnLANAdapterInfo& adapter : list) {
    if (SameFamilyAndBytes(adapter.address_, address)) return adapter;
  }
  return std::nullopt;
}
