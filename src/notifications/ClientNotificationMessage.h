#pragma once
// The notification the relay sends to clients and child relays: a command
// code with up to two 32-bit arguments and optional extra parts. The
// constructors below reduce texts, versions and byte blocks to 32-bit
// checksums (CRC-32/BZIP2, crypto/digests/ChecksumReceiver.h) so that every argument
// fits the fixed message form.
//
//   ClientNotificationMessage m = MakeSiteVersionNotification(MakeRef(siteURL), version);
//   m.command == 16; *m.arg1 == ManyVersion::Hash(version); *m.arg2 == TextChecksum(siteURL)
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/net/IPSubnet.h"
#include "foundation/numbers/ManyVersion.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

struct ClientNotificationMessage {
  std::uint32_t command = 0;
  std::optional<std::uint32_t> arg1;
  std::optional<std::uint32_t> arg2;
  std::optional<IPSubnet> subnet;
  std::optional<CopiedUString<UTF8>> payload;
  std::optional<CopiedUString<UTF8>> pushNotifyType;
  std::optional<CopiedUString<UTF8>> pushNotifyPayload;
  std::optional<CopiedUString<UTF8>> extra;  // not part of the text form
  // The tracker's answer of a peer-sharing notification (commands 30, 31);
  // never forwarded between relays.
  std::optional<std::vector<std::uint8_t>> binaryPayload;

  // Command 20 for the network: the low 48 bits of each address, six bytes
  // most significant first, as Base64 text. More than 20 addresses: ExceptionPL.
  static ClientNotificationMessage MakeWakeOnLanForward(const IPSubnet& subnet,
                                                        const std::vector<std::uint64_t>& macAddresses);
  // Command 24 with the two byte lengths as arguments; ExceptionPL for a type
  // over 64 bytes or a payload of 256 bytes or more.
  static ClientNotificationMessage MakePushNotification(UStringRef<UTF8> type, UStringRef<UTF8> payload);
  // Commands 30 and 31 carrying a copy of the bytes.
  static ClientNotificationMessage MakePeerShareFileAnswer(const std::uint8_t* begin, const std::uint8_t* end);
  static ClientNotificationMessage MakePeerShareSiteAnswer(const std::uint8_t* begin, const std::uint8_t* end);
};
using ClientMessage = ClientNotificationMessage;

// The order of sets of messages: command (signed), arg1, arg2, subnet,
// payload, the push type and text, then the binary payload, a present value
// before an absent one. Only `extra` takes no part.
bool operator<(const ClientNotificationMessage& a, const ClientNotificationMessage& b);

// The complemented CRC-32/BZIP2 of the bytes ("abc" gives 0x648CBB73).
std::uint32_t TextChecksum(const std::uint8_t* begin, const std::uint8_t* end);
std::uint32_t TextChecksum(UStringRef<UTF8> text);

// Command 7 (no arguments).
ClientNotificationMessage MakeNotification7();
// Command 8: the number.
ClientNotificationMessage MakeNotification8(std::uint32_t number);
// Command 9: the number, then the checksum of the text.
ClientNotificationMessage MakeNotification9(UStringRef<UTF8> text, std::uint32_t number);
// Command 13: the version's checksum.
ClientNotificationMessage MakeNotification13(const ManyVersion& version);
// Command 16: the version's checksum, then the checksum of the site URL.
ClientNotificationMessage MakeSiteVersionNotification(UStringRef<UTF8> siteURL, const ManyVersion& version);
// Command 16 for a computer's mailbox site: the checksum of the mailbox
// version, then the checksum of the mailbox site's URL ("mailboxsite{id}"
// in place of the last path segment of the action-site URL).
ClientNotificationMessage MakeMailboxNotification(std::uint64_t computerID, const ManyVersion& mailboxVersion,
                                                  UStringRef<UTF8> actionSiteURL);
// Command 21: the checksum of a 64-byte block.
ClientNotificationMessage MakeNotification21(const std::uint8_t* block, std::size_t length);
// Command 23: the two numbers in the order given.
ClientNotificationMessage MakeNotification23(std::uint32_t first, std::uint32_t second);
// Commands of the persistent connections: 25, 27 (a number), 28.
ClientNotificationMessage MakeNotification25();
ClientNotificationMessage MakeNotification27(std::uint32_t number);
ClientNotificationMessage MakeNotification28();
