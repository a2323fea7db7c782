#pragma once
// IPAddress: an IPv4 or IPv6 address, with an optional IPv6 zone, as a plain
// fixed-size value. It reads and writes the address's text forms, converts
// from socket addresses, builds prefix masks, network and broadcast addresses,
// and reads and writes its raw bytes for records kept in byte form.
//
//   IPAddress a = IPAddress::ParseText(MakeRef("fe80::1%eth0"));   // strict
//   IPAddress b(MakeRef("10.1.2.3"));                              // lenient: check IsValid()
//   a.ToText().Text()                                               // "fe80::1"
//   b == IPAddress::ParseText(MakeRef("::ffff:10.1.2.3"))           // true
//
// An IPv4 address a.b.c.d is held in bytes 12 to 15 with bytes 0 to 11 zero;
// that is not its IPv4-mapped IPv6 form (::ffff:a.b.c.d), which is a distinct
// IPv6 value that compares equal to it.
//
// Caveat: both parsers raise NumeralTooLarge for a text part of more than
// eight significant hexadecimal digits, even the lenient one.
#include <sys/socket.h>

#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/ConstData.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"

struct SocketAddressEntry;  // platform/net/SocketSystem.h

// The strict parser met text that is not an address.
VLT_DECLARE_EXCEPTION(NotAnIPAddress, DebuggableException);
// A strict mask request with a prefix wider than the family.
VLT_DECLARE_EXCEPTION(NotAValidPrefixLength, DebuggableException);

class IPAddress {
 public:
  static constexpr std::uint64_t ZoneCapacity = 10;   // zone bytes kept, without the '%'
  static constexpr std::uint64_t TextCapacity = 60;   // the longest text form
  static constexpr std::uint64_t RecordSize = 26;     // 16 address bytes and the zone field

  // The text modes of ToText.
  enum TextMode : int {
    FullGroups = 0,          // eight groups of four digits: 0001:0000:...
    GroupsWithIPv4Tail = 1,  // six groups and a dotted tail
    Compressed = 2,          // the system's form: fe80::1
    CompressedIPv4Tail = 3   // ::ffff:10.1.2.3
  };

  // IPv4 0.0.0.0, valid.
  IPAddress() = default;
  // The lenient parser: text that is not an address gives IsValid() false;
  // an empty text gives 0.0.0.0 (valid).
  explicit IPAddress(UStringRef<UTF8> text);

  // The strict parser: bad or empty text raises NotAnIPAddress.
  static IPAddress ParseText(UStringRef<UTF8> text);
  static IPAddress ParseText(const std::uint8_t* begin, const std::uint8_t* end);
  // Whether the lenient parser accepts the text.
  static bool IsValidText(UStringRef<UTF8> text);

  // From a socket address: AF_INET gives IPv4, AF_INET6 IPv6 with a non-zero
  // scope identifier as the zone in decimal; any other family is not valid.
  static IPAddress FromSocketAddress(const sockaddr* address);
  // From a socket-address record. With `asIPv4`, an entry that carries an
  // IPv4 address as its mapped form gives that IPv4 address. Defined with the
  // records in the platform layer.
  static IPAddress FromResolverEntry(const SocketAddressEntry& entry, bool asIPv4);

  // Kinds 1 and 2 give ::1; any other kind 127.0.0.1.
  static IPAddress Loopback(int kind);
  // "[::1]" or "::1" for kinds 1 and 2, "127.0.0.1" otherwise. Static text.
  static UStringRef<UTF8> LoopbackText(int kind, bool withBrackets);

  // Parts.
  bool IsIPv6() const { return isIPv6_ != 0; }
  bool IsIPv4() const { return isIPv6_ == 0; }
  bool IsValid() const { return valid_ != 0; }
  const std::uint8_t* Bytes() const { return bytes_; }
  // The zone without '%'; borrows from this address.
  UStringRef<UTF8> Zone() const;
  bool HasZone() const { return zone_[0] != 0; }
  // The first ZoneCapacity bytes of the text become the zone.
  void SetZone(UStringRef<UTF8> zone);
  // ::ffff:a.b.c.d
  bool IsIPv4Mapped() const;
  // fe80::/10: first byte 254, second from 128 to 191.
  bool IsIPv6LinkLocal() const;
  // The IPv4 value of bytes 12 to 15, big-endian.
  std::uint32_t IPv4Value() const;

  // ::ffff:a.b.c.d becomes a.b.c.d (valid, no zone); true when it changed.
  bool UnmapIPv4();
  // A valid IPv4 address becomes ::ffff:a.b.c.d (no zone); true when it changed.
  bool MapToIPv6();

  // The text form. `separator` 0 is the default ('.' for IPv4, ':' for IPv6);
  // any other IPv6 separator writes eight uncompressed groups without a tail.
  // `zoneSeparator` 0 is '%'. The system's form is the default arguments.
  // DataOverflow or ConstDataCapacityExceeded when the text does not fit.
  ConstData<TextCapacity> ToText(bool forceIPv6 = false, int mode = Compressed, char separator = 0,
                                 bool withZone = false, char zoneSeparator = 0) const;

  // 127.0.0.1, ::ffff:127.0.0.1, and ::1 without a zone; not the rest of 127/8.
  bool IsLoopback() const;

  // Same family, bytes and zone; or an IPv4 address and its mapped form.
  friend bool operator==(const IPAddress& a, const IPAddress& b);
  friend bool operator!=(const IPAddress& a, const IPAddress& b) { return !(a == b); }
  // IPv4 and mapped forms by their IPv4 value; IPv4 before other IPv6; IPv6
  // by bytes; then by zone.
  friend bool operator<(const IPAddress& a, const IPAddress& b);
  // Family, the 16 bytes and the zone, with no IPv4-mapped equivalence.
  bool IsIdentical(const IPAddress& other) const;

  // A mask of `prefixLength` leading one bits of the template's family. A
  // prefix wider than the family is clamped, or raises NotAValidPrefixLength
  // when `strict`.
  static IPAddress MaskFromPrefixLength(const IPAddress& familyTemplate, std::uint32_t prefixLength,
                                        bool strict);
  // Leading one bits from the family's first byte, up to the first byte that
  // is not 0xFF (its leading ones counted too).
  std::uint32_t PrefixLengthOfMask() const;
  // The address ANDed with the mask (the network part), or with the inverted
  // mask when `hostPart`. Unchanged when the families differ.
  static IPAddress ApplyMask(const IPAddress& address, const IPAddress& mask, bool hostPart);
  static IPAddress NetworkAddress(const IPAddress& address, std::uint32_t prefixLength, bool hostPart);
  // The address ORed with the mask, or with the inverted mask (the directed
  // broadcast). Unchanged when the families differ.
  static IPAddress CombineMask(const IPAddress& address, const IPAddress& mask, bool inverted);
  // IPv4: the directed broadcast. IPv6: ff<flags>::<group> multicast.
  static IPAddress BroadcastAddress(const IPAddress& address, const IPAddress& mask, std::uint8_t multicastFlags,
                                    std::uint32_t group);
  // The inverted last four bytes of a mask.
  std::uint32_t InverseMaskBits() const;
  // Adds to the address as one big-endian number of its family's bytes; true
  // when a carry left the family's first byte.
  bool AddToAddress(std::uint8_t value);

  // Raw bytes. Writers put their bytes at the cursor's current position and
  // advance it; DataOverflow, with nothing written, when they do not fit.
  // Readers consume from an input cursor; NoMoreData when it holds too few.
  // 16 bytes for IPv6, the 4 address bytes for IPv4, at the start of [begin, end).
  std::uint64_t WriteAddressBytes(std::uint8_t* begin, std::uint8_t* end) const;
  void AppendAddressBytes(ByteCursor& output) const;
  // Always the 16 bytes.
  void WriteRawBytes(ByteCursor& output) const;
  // The 16 bytes, then the 10 zone bytes.
  void WriteRecord(ByteCursor& output) const;
  // Reads 16 bytes (ReadRecordFrom also the 10 zone bytes behind them). The
  // address is IPv4 when bytes 0 to 11 are zero and the zone is empty.
  static IPAddress ReadRecord(const std::uint8_t (&bytes)[16]);
  static IPAddress ReadRecordFrom(ByteCursor& input);
  // 16 or 4 bytes as IsIPv6() says; the caller sets the family first.
  void ReadAddressBytes(ByteCursor& input);
  // Sets the family (bytes unchanged) before ReadAddressBytes.
  void SetFamily(bool ipv6) { isIPv6_ = ipv6 ? 1 : 0; }

  // An address of either family from its bytes (4 or 16), valid, without zone.
  static IPAddress FromIPv4Bytes(const std::uint8_t (&bytes)[4]);
  static IPAddress FromIPv6Bytes(const std::uint8_t (&bytes)[16]);

 private:
  // First byte of the family's part of bytes_: 0 for IPv6, 12 for IPv4.
  unsigned FamilyStart() const { return isIPv6_ ? 0u : 12u; }
  // The grammar shared by both parsers: false when the text is no address.
  static bool Parse(const std::uint8_t* begin, const std::uint8_t* end, IPAddress& out);

  std::uint8_t isIPv6_ = 0;
  std::uint8_t valid_ = 1;
  std::uint8_t bytes_[16] = {};
  // NUL-terminated when shorter than the field.
  char zone_[ZoneCapacity] = {};
};
