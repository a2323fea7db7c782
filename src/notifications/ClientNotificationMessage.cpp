#include "notifications/ClientNotificationMessage.h"

#include "crypto/digests/ChecksumReceiver.h"
#include "sites/filelists/SiteURL.h"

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
