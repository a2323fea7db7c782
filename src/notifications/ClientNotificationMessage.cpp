#include "notifications/ClientNotificationMessage.h"

#include "crypto/digests/ChecksumReceiver.h"
#include "sites/filelists/SiteURL.h"

#include <string>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "foundation/streams/Codecs.h"

namespace {

ClientNotificationMessage Make(std::uint32_t command, std::optional<std::uint32_t> arg1 = std::nullopt,
                               std::optional<std::uint32_t> arg2 = std::nullopt) {
  ClientNotificationMessage message;
  message.command = command;
  message.arg1 = arg1;
  message.arg2 = arg2;
  return message;
}

std::uint32_t VersionChecksum(const ManyVersion& version) { return ManyVersion::Hash(version.Components()); }

}  // namespace

std::uint32_t TextChecksum(const std::uint8_t* begin, const std::uint8_t* end) {
  ChecksumReceiver crc;
  crc.Begin();
  if (begin < end) crc.ReceiveRange(begin, end);
  return crc.Checksum();
}

std::uint32_t TextChecksum(UStringRef<UTF8> text) { return TextChecksum(text.Begin(), text.End()); }

ClientNotificationMessage MakeNotification7() { return Make(7); }
ClientNotificationMessage MakeNotification8(std::uint32_t number) { return Make(8, number); }
ClientNotificationMessage MakeNotification9(UStringRef<UTF8> text, std::uint32_t number) {
  return Make(9, number, TextChecksum(text));
}
ClientNotificationMessage MakeNotification13(const ManyVersion& version) { return Make(13, VersionChecksum(version)); }
ClientNotificationMessage MakeSiteVersionNotification(UStringRef<UTF8> siteURL, const ManyVersion& version) {
  return Make(16, VersionChecksum(version), TextChecksum(siteURL));
}
ClientNotificationMessage MakeMailboxNotification(std::uint64_t computerID, const ManyVersion& mailboxVersion,
                                                  UStringRef<UTF8> actionSiteURL) {
  const std::string siteURL = MakeMailboxSiteURL(AsStringView(actionSiteURL), computerID);
  return MakeSiteVersionNotification(MakeRef(siteURL), mailboxVersion);
}
ClientNotificationMessage MakeNotification21(const std::uint8_t* block, std::size_t length) {
  return Make(21, TextChecksum(block, block + length));
}
ClientNotificationMessage MakeNotification23(std::uint32_t first, std::uint32_t second) {
  return Make(23, first, second);
}
ClientNotificationMessage MakeNotification25() { return Make(25); }
ClientNotificationMessage MakeNotification27(std::uint32_t number) { return Make(27, number); }
ClientNotificationMessage MakeNotification28() { return Make(28); }

namespace {

constexpr std::size_t MaximumWakeOnLanAddresses = 20;
constexpr std::size_t MaximumPushTypeBytes = 64;
constexpr std::size_t MaximumPushPayloadBytes = 255;

// -1, 0 or 1 for two optional values, a present one first.
template <class T, class Compare>
int CompareOptional(const std::optional<T>& a, const std::optional<T>& b, Compare compare) {
  if (a.has_value() != b.has_value()) return a.has_value() ? -1 : 1;
  if (!a) return 0;
  return compare(*a, *b);
}

int CompareBytes(UStringRef<UTF8> a, UStringRef<UTF8> b) {
  const std::string_view x = AsStringView(a), y = AsStringView(b);
  return x < y ? -1 : (y < x ? 1 : 0);
}

int CompareSubnets(const IPSubnet& a, const IPSubnet& b) {
  const IPAddress& x = a.Network();
  const IPAddress& y = b.Network();
  if (x.IsIPv6() != y.IsIPv6()) return x.IsIPv6() ? 1 : -1;
  for (int i = 0; i < 16; ++i) {
    if (x.Bytes()[i] != y.Bytes()[i]) return x.Bytes()[i] < y.Bytes()[i] ? -1 : 1;
  }
  if (const int zone = CompareBytes(x.Zone(), y.Zone()); zone != 0) return zone;
  if (a.PrefixLength() != b.PrefixLength()) return a.PrefixLength() < b.PrefixLength() ? -1 : 1;
  return 0;
}

ClientNotificationMessage PeerShareAnswer(std::uint32_t command, const std::uint8_t* begin, const std::uint8_t* end) {
  ClientNotificationMessage message;
  message.command = command;
  message.binaryPayload.emplace(begin, begin < end ? end : begin);
  return message;
}

}  // namespace

ClientNotificationMessage ClientNotificationMessage::MakeWakeOnLanForward(const IPSubnet& subnet,
                                                                          const std::vector<std::uint64_t>& macAddresses) {
  if (macAddresses.size() > MaximumWakeOnLanAddresses) {
    throw ExceptionPL("WakeOnLAN payload contains too many MAC addresses");
  }
  std::uint8_t area[MaximumWakeOnLanAddresses * 6];
  std::size_t length = 0;
  for (const std::uint64_t address : macAddresses) {
    for (int shift = 40; shift >= 0; shift -= 8) area[length++] = static_cast<std::uint8_t>(address >> shift);
  }
  ClientNotificationMessage message;
  message.command = 20;
  message.subnet = subnet;
  const std::string text = Base64Encode(ByteRange(area, area + length));
  message.payload = CopiedUString<UTF8>(MakeRef(text));
  return message;
}

ClientNotificationMessage ClientNotificationMessage::MakePushNotification(UStringRef<UTF8> type,
                                                                          UStringRef<UTF8> payload) {
  if (type.Length() > MaximumPushTypeBytes) throw ExceptionPL("Push Notification maximum type length exceeded");
  if (payload.Length() > MaximumPushPayloadBytes) {
    throw ExceptionPL("Push Notification maximum payload length exceeded");
  }
  ClientNotificationMessage message;
  message.command = 24;
  message.arg1 = static_cast<std::uint32_t>(type.Length());
  message.arg2 = static_cast<std::uint32_t>(payload.Length());
  message.pushNotifyType = CopiedUString<UTF8>(type);
  message.pushNotifyPayload = CopiedUString<UTF8>(payload);
  return message;
}

ClientNotificationMessage ClientNotificationMessage::MakePeerShareFileAnswer(const std::uint8_t* begin,
                                                                             const std::uint8_t* end) {
  return PeerShareAnswer(30, begin, end);
}

ClientNotificationMessage ClientNotificationMessage::MakePeerShareSiteAnswer(const std::uint8_t* begin,
                                                                             const std::uint8_t* end) {
  return PeerShareAnswer(31, begin, end);
}

bool operator<(const ClientNotificationMessage& a, const ClientNotificationMessage& b) {
  const auto commandA = static_cast<std::int32_t>(a.command), commandB = static_cast<std::int32_t>(b.command);
  if (commandA != commandB) return commandA < commandB;
  const auto number = [](std::uint32_t x, std::uint32_t y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (const int c = CompareOptional(a.arg1, b.arg1, number); c != 0) return c < 0;
  if (const int c = CompareOptional(a.arg2, b.arg2, number); c != 0) return c < 0;
  if (const int c = CompareOptional(a.subnet, b.subnet, CompareSubnets); c != 0) return c < 0;
  const auto text = [](const CopiedUString<UTF8>& x, const CopiedUString<UTF8>& y) { return CompareBytes(x.Ref(), y.Ref()); };
  if (const int c = CompareOptional(a.payload, b.payload, text); c != 0) return c < 0;
  // Two pushes of one length, or two peer-sharing answers, differ only here.
  if (const int c = CompareOptional(a.pushNotifyType, b.pushNotifyType, text); c != 0) return c < 0;
  if (const int c = CompareOptional(a.pushNotifyPayload, b.pushNotifyPayload, text); c != 0) return c < 0;
  const auto bytes = [](const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y) {
    return x < y ? -1 : (y < x ? 1 : 0);
  };
  return CompareOptional(a.binaryPayload, b.binaryPayload, bytes) < 0;
}
