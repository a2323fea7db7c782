/*
 * Parses, prints, compares, masks and serializes IPv4 and IPv6 addresses held as sixteen bytes in
 * network order. An IPv4 address sits in the last four bytes with the first twelve zero, so both
 * families share one layout and isIPv6_ tells them apart. Text enters through Parse, which splits
 * off the zone, checks token sizes and hands ranges to the local helpers; ToText goes the other
 * way through the Put helpers and a stack buffer. Mask operations leave an address unchanged when
 * the families differ, while the comparison operators match an IPv4 address with its ::ffff: form.
 * Depending on the entry point, failure is an exception, a false result or a cleared valid_.
 */
#include "foundation/net/IPAddress.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "foundation/numbers/Numerals.h"

namespace {

bool IsHexDigit(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked IsHexDigit first. The tests rely on ASCII order: digits, then
// capitals, then small letters.
unsigned HexValue(std::uint8_t c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsSeparator(std::uint8_t c) { return c == ':' || c == '.'; }

// Every token of the address is first read as a 32-bit hexadecimal number;
// one that does not fit fails the whole parse with NumeralTooLarge, whether
// or not the text would have been an address otherwise.
void RejectOversizedTokens(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
  while (p < end) {
    const std::uint8_t* q = p;
    while (q < end && !IsSeparator(*q)) ++q;
    bool allHex = q > p;
    // Counts digits after the leading zeros; eight of them fill 32 bits. "0000000001" counts as
    // one and passes, while "123456789" counts nine and throws. A token with any other character
    // is left to the later parsers.
    unsigned significant = 0;
    for (const std::uint8_t* r = p; r < q && allHex; ++r) {
      if (!IsHexDigit(*r)) {
        allHex = false;
      } else if (significant || *r != '0') {
        ++significant;
      }
    }
    if (allHex && significant > 8) throw NumeralTooLarge();
    p = q < end ? q + 1 : q;
  }
}

// A decimal part of a dotted IPv4 text: digits only, below 256.
bool ParseDecimalByte(const std::uint8_t* begin, const std::uint8_t* end, std::uint8_t& out) {
  if (begin >= end) return false;
  std::uint32_t value = 0;
  for (const std::uint8_t* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checking after each digit keeps value at 2559 or less before the test, so a long run of
    // digits cannot wrap around to a small number.
    if (value > 255) return false;
  }
  out = static_cast<std::uint8_t>(value);
  return true;
}

// a.b.c.d into four bytes.
bool ParseDotted(const std::uint8_t* begin, const std::uint8_t* end, std::uint8_t* out) {
  const std::uint8_t* p = begin;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* q = p;
    while (q < end && *q != '.') ++q;
    if (!ParseDecimalByte(p, q, out[i])) return false;
    if (i < 3) {
      if (q >= end) return false;  // too few parts
      p = q + 1;
    } else if (q != end) {
      return false;  // a fifth part or trailing text
    }
  }
  return true;
}

// One IPv6 group: hexadecimal, at most 0xFFFF (leading zeros allowed).
bool ParseGroup(const std::uint8_t* begin, const std::uint8_t* end, std::uint16_t& out) {
  if (begin >= end) return false;
  std::uint32_t value = 0;
  for (const std::uint8_t* p = begin; p < end; ++p) {
    if (!IsHexDigit(*p)) return false;
    // The previous value is at most 0xFFFF, so this step stays within 20 bits and cannot overflow.
    value = value * 16 + HexValue(*p);
    if (value > 0xFFFF) return false;
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// Groups separated by ':' into `groups` (an IPv4 tail counts as two), with
// room for at most 8. `tailAllowed` when this run ends the address.
bool ParseGroupRun(const std::uint8_t* begin, const std::uint8_t* end, bool tailAllowed, std::uint16_t* groups,
                   int& count) {
  count = 0;
  // An empty run is valid and has no groups: it is what stands on either side of "::" in "::1" or
  // "fe80::". Parse rejects the count of 0 where there is no "::".
  if (begin == end) return true;
  const std::uint8_t* p = begin;
  while (true) {
    const std::uint8_t* q = p;
    while (q < end && *q != ':') ++q;
    const bool last = q == end;
    if (std::find(p, q, '.') != q) {
      // A dotted IPv4 tail takes the place of the last two groups.
      std::uint8_t tail[4];
      // The tail must end the whole address and still find two free groups; after seven groups it
      // is refused before anything is written.
      if (!last || !tailAllowed || count + 2 > 8 || !ParseDotted(p, q, tail)) return false;
      groups[count++] = static_cast<std::uint16_t>(tail[0] << 8 | tail[1]);
      groups[count++] = static_cast<std::uint16_t>(tail[2] << 8 | tail[3]);
    } else {
      // The room check comes first because groups[count] would lie past the array at a count of 8.
      // An empty group, as in ":1", fails in ParseGroup.
      if (count + 1 > 8 || !ParseGroup(p, q, groups[count])) return false;
      ++count;
    }
    if (last) return true;
    p = q + 1;
    if (p == end) return false;  // a trailing single ':'
  }
}

// Checks the room before copying, so an overflow throws without writing part of the text.
void PutText(char*& out, char* end, const char* text, std::size_t n) {
  if (static_cast<std::size_t>(end - out) < n) throw DataOverflow();
  std::memcpy(out, text, n);
  out += n;
}
void PutChar(char*& out, char* end, char c) { PutText(out, end, &c, 1); }
// Digits come out lowest first and are then written in reverse. The buffer suits the byte values
// passed here, which have at most three digits. The do loop makes 0 print as "0".
void PutDecimal(char*& out, char* end, unsigned value) {
  char digits[4];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) PutChar(out, end, digits[--n]);
}
void PutGroup(char*& out, char* end, unsigned group, bool fullWidth) {
  static const char kHex[] = "0123456789abcdef";
  bool started = fullWidth;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (group >> shift) & 0xF;
    // Leading zeros are dropped unless fullWidth is set, but the last digit is always written:
    // 0x0db8 gives "db8" and 0 gives "0".
    if (nibble || started || shift == 0) {
      PutChar(out, end, kHex[nibble]);
      started = true;
    }
  }
}

}  // namespace

// Text that does not parse gives an invalid object instead of an exception, except that
// NumeralTooLarge from an oversized token still reaches the caller.
IPAddress::IPAddress(UStringRef<UTF8> text) {
  if (!Parse(text.Begin(), text.End(), *this)) {
    *this = IPAddress();
    valid_ = 0;
  }
}

IPAddress IPAddress::ParseText(UStringRef<UTF8> text) { return ParseText(text.Begin(), text.End()); }

IPAddress IPAddress::ParseText(const std::uint8_t* begin, const std::uint8_t* end) {
  IPAddress result;
  // Unlike the constructor, this refuses empty text, which Parse itself would accept as 0.0.0.0.
  if (!(begin < end) || !Parse(begin, end, result)) throw NotAnIPAddress();
  return result;
}

bool IPAddress::IsValidText(UStringRef<UTF8> text) { return IPAddress(text).IsValid(); }

// Returns false for malformed text and may leave `out` half filled then; both callers discard it.
bool IPAddress::Parse(const std::uint8_t* begin, const std::uint8_t* end, IPAddress& out) {
  out = IPAddress();
  if (!(begin < end)) return true;  // the empty text is 0.0.0.0

  // The zone is cut off first, so colons, dots or long hexadecimal strings inside it do not affect
  // how the address is read.
  const std::uint8_t* percent = std::find(begin, end, '%');
  RejectOversizedTokens(begin, percent);
  const bool hasColon = std::find(begin, percent, ':') != percent;

  if (!hasColon) {
    // A zone belongs to IPv6 addresses only.
    if (percent != end) return false;
    // No '%' was found, so end equals percent here. The four parts go into bytes 12 to 15.
    if (!ParseDotted(begin, end, out.bytes_ + 12)) return false;
    return true;
  }

  out.isIPv6_ = 1;
  if (percent != end) {
    if (percent + 1 == end) return false;  // '%' without a zone
    out.SetZone(UStringRef<UTF8>(percent + 1, end));
  }

  // At most one "::"; it stands for the zero groups left out.
  const std::uint8_t doubleColon[2] = {':', ':'};
  const std::uint8_t* gap = std::search(begin, percent, doubleColon, doubleColon + 2);
  std::uint16_t groups[8] = {};
  if (gap == percent) {
    int count = 0;
    if (!ParseGroupRun(begin, percent, true, groups, count) || count != 8) return false;
  } else {
    const std::uint8_t* rightBegin = gap + 2;
    if (std::search(rightBegin, percent, doubleColon, doubleColon + 2) != percent) return false;
    if (rightBegin < percent && *rightBegin == ':') return false;  // ":::"
    std::uint16_t left[8], right[8];
    int leftCount = 0, rightCount = 0;
    if (!ParseGroupRun(begin, gap, false, left, leftCount)) return false;
    if (!ParseGroupRun(rightBegin, percent, true, right, rightCount)) return false;
    // "::" must replace at least one group, so eight written groups next to it are refused.
    if (leftCount + rightCount > 7) return false;
    std::copy(left, left + leftCount, groups);
    // Left groups fill from the front and right groups against the end; the zeros between come
    // from the array's initializer. For 2001:db8::1 the left run fills groups 0 and 1, and the
    // right run fills group 7.
    std::copy(right, right + rightCount, groups + (8 - rightCount));
  }
  for (int i = 0; i < 8; ++i) {
    out.bytes_[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out.bytes_[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return true;
}

// A null pointer or another address family gives an invalid object. For the two known families the
// caller must supply storage for the full sockaddr_in or sockaddr_in6, since that many bytes are
// copied.
IPAddress IPAddress::FromSocketAddress(const sockaddr* address) {
  IPAddress result;
  if (address == nullptr) {
    result.valid_ = 0;
    return result;
  }
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    // The socket structure already holds the address in network order, the order of bytes_, so no
    // swap is needed.
    std::memcpy(result.bytes_ + 12, &in.sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    result.isIPv6_ = 1;
    std::memcpy(result.bytes_, &in6.sin6_addr, 16);
    // A scope id of 0 means no scope and leaves the zone empty; an id of 3 becomes the zone "3".
    if (in6.sin6_scope_id != 0) {
      // A 32-bit identifier has at most 10 digits: it always fits the zone.
      const ConstData<10> zone = UnsignedNumeral32(in6.sin6_scope_id);
      result.SetZone(zone.Text());
    }
  } else {
    result.valid_ = 0;
  }
  return result;
}

// Kinds 1 and 2 give ::1, any other value 127.0.0.1. LoopbackText uses the same choice, so the two
// must change together.
IPAddress IPAddress::Loopback(int kind) {
  IPAddress result;
  if (kind == 1 || kind == 2) {
    result.isIPv6_ = 1;
    result.bytes_[15] = 1;
  } else {
    result.bytes_[12] = 127;
    result.bytes_[15] = 1;
  }
  return result;
}

UStringRef<UTF8> IPAddress::LoopbackText(int kind, bool withBrackets) {
  if (kind == 1 || kind == 2) return withBrackets ? MakeRef("[::1]") : MakeRef("::1");
  return MakeRef("127.0.0.1");
}

UStringRef<UTF8> IPAddress::Zone() const {
  const auto* b = reinterpret_cast<const std::uint8_t*>(zone_);
  // A zone that fills the whole capacity has no terminating zero, so the length search is bounded.
  return UStringRef<UTF8>(b, b + strnlen(zone_, ZoneCapacity));
}

void IPAddress::SetZone(UStringRef<UTF8> zone) {
  // Clearing first removes the rest of a longer old zone, which Zone would otherwise read and
  // WriteRecord would copy out. Text beyond ZoneCapacity is cut off.
  std::memset(zone_, 0, sizeof zone_);
  const std::uint64_t n = std::min<std::uint64_t>(zone.Length(), ZoneCapacity);
  if (n) std::memcpy(zone_, zone.Begin(), n);
}

bool IPAddress::IsIPv4Mapped() const {
  if (!isIPv6_) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i]) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

bool IPAddress::IsIPv6LinkLocal() const {
  // This is fe80::/10: the first byte is 0xFE and the second has 10 as its top two bits, which is
  // the range 0x80 to 0xBF.
  return isIPv6_ && bytes_[0] == 254 && bytes_[1] >= 128 && bytes_[1] <= 191;
}

// Reads the last four bytes whatever the family, so it serves both a plain IPv4 address and its
// mapped form.
std::uint32_t IPAddress::IPv4Value() const {
  return static_cast<std::uint32_t>(bytes_[12]) << 24 | static_cast<std::uint32_t>(bytes_[13]) << 16 |
         static_cast<std::uint32_t>(bytes_[14]) << 8 | bytes_[15];
}

// The first ten bytes are known to be zero after the check, so clearing the two 0xFF bytes
// restores the IPv4 layout. The zone is dropped because IPv4 addresses have none.
bool IPAddress::UnmapIPv4() {
  if (!IsIPv4Mapped()) return false;
  isIPv6_ = 0;
  valid_ = 1;
  bytes_[10] = bytes_[11] = 0;
  std::memset(zone_, 0, sizeof zone_);
  return true;
}

bool IPAddress::MapToIPv6() {
  if (isIPv6_ || !valid_) return false;
  isIPv6_ = 1;
  std::memset(bytes_, 0, 10);
  bytes_[10] = bytes_[11] = 0xFF;
  std::memset(zone_, 0, sizeof zone_);
  return true;
}

ConstData<IPAddress::TextCapacity> IPAddress::ToText(bool forceIPv6, int mode, char separator, bool withZone,
                                                     char zoneSeparator) const {
  char staging[64];
  char* out = staging;
  char* const end = staging + sizeof staging;

  if (!isIPv6_ && !forceIPv6) {
    const char sep = separator ? separator : '.';
    for (int i = 12; i < 16; ++i) {
      if (i > 12) PutChar(out, end, sep);
      PutDecimal(out, end, bytes_[i]);
    }
  } else {
    const bool customSeparator = separator != 0 && separator != ':';
    const char sep = customSeparator ? separator : ':';
    // Another separator than ':' gives eight plain groups: without "::" a
    // reader could not tell the groups apart from the separators.
    const bool withTail = !customSeparator && (mode == GroupsWithIPv4Tail || mode == CompressedIPv4Tail);
    const bool compress = !customSeparator && (mode == Compressed || mode == CompressedIPv4Tail);
    const bool fullWidth = mode == FullGroups;
    // With a dotted tail the last two groups are printed as decimal bytes, so they must stay out
    // of the search for zeros as well as the group loop.
    const int groupCount = withTail ? 6 : 8;
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes_[2 * i]) << 8 | bytes_[2 * i + 1];

    // The longest run of zero groups, the first on a tie; one group counts.
    int runStart = -1, runLength = 0;
    if (compress) {
      for (int i = 0; i < groupCount;) {
        if (groups[i] != 0) {
          ++i;
          continue;
        }
        int j = i;
        while (j < groupCount && groups[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs.
        if (j - i > runLength) {
          runStart = i;
          runLength = j - i;
        }
        i = j;
      }
    }
    for (int i = 0; i < groupCount; ++i) {
      if (i == runStart) {
        // This writes one separator of the "::"; the group after the run writes the other. In
        // 2001:db8::1 the run covers groups 2 to 6, i moves to 6, and group 7 then writes ":1".
        PutChar(out, end, sep);
        i += runLength - 1;
        // A run at the end of the groups needs its second separator here.
        if (i == groupCount - 1) PutChar(out, end, sep);
        continue;
      }
      if (i > 0) PutChar(out, end, sep);
      PutGroup(out, end, groups[i], fullWidth);
    }
    if (withTail) {
      // After a trailing "::" the tail's separator is already written
      // (::10.1.2.3, not :::10.1.2.3).
      if (!(runStart >= 0 && runStart + runLength == groupCount)) PutChar(out, end, sep);
      for (int i = 12; i < 16; ++i) {
        if (i > 12) PutChar(out, end, '.');
        PutDecimal(out, end, bytes_[i]);
      }
    }
  }
  if (withZone && HasZone()) {
    PutChar(out, end, zoneSeparator ? zoneSeparator : '%');
    const UStringRef<UTF8> zone = Zone();
    PutText(out, end, reinterpret_cast<const char*>(zone.Begin()), zone.Length());
  }
  ConstData<TextCapacity> text;
  text.Assign(reinterpret_cast<const std::uint8_t*>(staging), reinterpret_cast<const std::uint8_t*>(out));
  return text;
}

bool IPAddress::IsLoopback() const {
  if (!isIPv6_) return IPv4Value() == 0x7F000001u;
  if (IsIPv4Mapped()) return IPv4Value() == 0x7F000001u;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i]) return false;
  }
  return bytes_[15] == 1 && !HasZone();
}

// Strict comparison: family, bytes and zone must agree, so an IPv4 address differs from its mapped
// form here. valid_ is not compared.
bool IPAddress::IsIdentical(const IPAddress& other) const {
  return isIPv6_ == other.isIPv6_ && std::memcmp(bytes_, other.bytes_, 16) == 0 && Zone() == other.Zone();
}

bool operator==(const IPAddress& a, const IPAddress& b) {
  if (a.isIPv6_ == b.isIPv6_) return a.IsIdentical(b);
  const IPAddress& v4 = a.isIPv6_ ? b : a;
  const IPAddress& v6 = a.isIPv6_ ? a : b;
  return v6.IsIPv4Mapped() && v4.IPv4Value() == v6.IPv4Value();
}

bool operator<(const IPAddress& a, const IPAddress& b) {
  if (a.isIPv6_ != b.isIPv6_) {
    const IPAddress& v6 = a.isIPv6_ ? a : b;
    // An IPv4 address and its mapped form are one address: no zone decides.
    if (v6.IsIPv4Mapped()) return a.IPv4Value() < b.IPv4Value();
    // An IPv4 address sorts before an IPv6 address that is not mapped.
    return !a.isIPv6_;
  }
  // The bytes run from most to least significant, so memcmp gives numeric order; the zone breaks
  // ties.
  const int byBytes = std::memcmp(a.bytes_, b.bytes_, 16);
  if (byBytes != 0) return byBytes < 0;
  return a.Zone() < b.Zone();
}

IPAddress IPAddress::MaskFromPrefixLength(const IPAddress& familyTemplate, std::uint32_t prefixLength,
                                          bool strict) {
  IPAddress mask;
  mask.isIPv6_ = familyTemplate.isIPv6_;
  const std::uint32_t width = mask.isIPv6_ ? 128 : 32;
  if (prefixLength > width) {
    if (strict) throw NotAValidPrefixLength();
    prefixLength = width;
  }
  unsigned i = mask.FamilyStart();
  // Stopping at 8 leaves 1 to 8 bits for the last byte, so a full-width prefix does not step past
  // the array. For IPv4 and 20, two bytes become 0xFF, 4 bits remain, and 0xFF00 >> 4 has the low
  // byte 0xF0: 255.255.240.0.
  while (prefixLength > 8) {
    mask.bytes_[i++] = 0xFF;
    prefixLength -= 8;
  }
  if (prefixLength) mask.bytes_[i] = static_cast<std::uint8_t>(0xFF00u >> prefixLength);
  return mask;
}

std::uint32_t IPAddress::PrefixLengthOfMask() const {
  std::uint32_t count = 0;
  for (unsigned i = FamilyStart(); i < 16; ++i) {
    if (bytes_[i] == 0xFF) {
      count += 8;
      continue;
    }
    for (std::uint8_t bit = 0x80; bit && (bytes_[i] & bit); bit >>= 1) ++count;
    break;
  }
  return count;
}

IPAddress IPAddress::ApplyMask(const IPAddress& address, const IPAddress& mask, bool hostPart) {
  IPAddress result = address;
  if (address.isIPv6_ != mask.isIPv6_) return result;
  for (int i = 0; i < 16; ++i) {
    result.bytes_[i] = address.bytes_[i] & (hostPart ? static_cast<std::uint8_t>(~mask.bytes_[i]) : mask.bytes_[i]);
  }
  return result;
}

IPAddress IPAddress::NetworkAddress(const IPAddress& address, std::uint32_t prefixLength, bool hostPart) {
  // The mask takes its family from the address, so the two match. A prefix that is too long is cut
  // to the width instead of throwing.
  return ApplyMask(address, MaskFromPrefixLength(address, prefixLength, false), hostPart);
}

IPAddress IPAddress::CombineMask(const IPAddress& address, const IPAddress& mask, bool inverted) {
  IPAddress result = address;
  if (address.isIPv6_ != mask.isIPv6_) return result;
  // An IPv4 address keeps its first twelve bytes zero.
  for (unsigned i = address.FamilyStart(); i < 16; ++i) {
    result.bytes_[i] = address.bytes_[i] | (inverted ? static_cast<std::uint8_t>(~mask.bytes_[i]) : mask.bytes_[i]);
  }
  return result;
}

IPAddress IPAddress::BroadcastAddress(const IPAddress& address, const IPAddress& mask, std::uint8_t multicastFlags,
                                      std::uint32_t group) {
  if (!address.isIPv6_) return CombineMask(address, mask, true);
  IPAddress result;
  result.isIPv6_ = 1;
  result.bytes_[0] = 0xFF;
  result.bytes_[1] = multicastFlags;
  result.bytes_[12] = static_cast<std::uint8_t>(group >> 24);
  result.bytes_[13] = static_cast<std::uint8_t>(group >> 16);
  result.bytes_[14] = static_cast<std::uint8_t>(group >> 8);
  result.bytes_[15] = static_cast<std::uint8_t>(group);
  return result;
}

std::uint32_t IPAddress::InverseMaskBits() const { return ~IPv4Value(); }

bool IPAddress::AddToAddress(std::uint8_t value) {
  unsigned carry = value;
  for (int i = 15; i >= static_cast<int>(FamilyStart()) && carry; --i) {
    const unsigned sum = bytes_[i] + carry;
    bytes_[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return carry != 0;
}

std::uint64_t IPAddress::WriteAddressBytes(std::uint8_t* begin, std::uint8_t* end) const {
  const std::uint64_t n = isIPv6_ ? 16 : 4;
  if (!(begin < end) || static_cast<std::uint64_t>(end - begin) < n) throw DataOverflow();
  std::memcpy(begin, bytes_ + FamilyStart(), n);
  return n;
}

void IPAddress::AppendAddressBytes(ByteCursor& output) const {
  // If the write throws, the cursor has not moved.
  output.current += WriteAddressBytes(output.current, output.end);
}

void IPAddress::WriteRawBytes(ByteCursor& output) const {
  if (output.Remaining() < 16) throw DataOverflow();
  std::memcpy(output.current, bytes_, 16);
  output.current += 16;
}

void IPAddress::WriteRecord(ByteCursor& output) const {
  // One check covers both copies below, so RecordSize must span the sixteen address bytes and the
  // zone.
  if (output.Remaining() < RecordSize) throw DataOverflow();
  std::memcpy(output.current, bytes_, 16);
  std::memcpy(output.current + 16, zone_, ZoneCapacity);
  output.current += RecordSize;
}

IPAddress IPAddress::ReadRecord(const std::uint8_t (&bytes)[16]) {
  IPAddress result;
  std::memcpy(result.bytes_, bytes, 16);
  // The bytes carry no family flag: any nonzero byte among the first twelve means IPv6, otherwise
  // the address is taken as IPv4.
  result.isIPv6_ = std::any_of(bytes, bytes + 12, [](std::uint8_t b) { return b != 0; }) ? 1 : 0;
  return result;
}

IPAddress IPAddress::ReadRecordFrom(ByteCursor& input) {
  if (input.Remaining() < RecordSize) throw NoMoreData();
  IPAddress result;
  std::memcpy(result.bytes_, input.current, 16);
  std::memcpy(result.zone_, input.current + 16, ZoneCapacity);
  input.current += RecordSize;
  const bool highBytes = std::any_of(result.bytes_, result.bytes_ + 12, [](std::uint8_t b) { return b != 0; });
  // A zone also marks the record as IPv6, since IPv4 addresses have none. The zone must be copied
  // in before this test.
  result.isIPv6_ = highBytes || result.HasZone() ? 1 : 0;
  return result;
}

// The object's present family decides whether 4 or 16 bytes are read, so it must be set
// beforehand. Input that is too short throws before the object or cursor changes; the zone is left
// as it was.
void IPAddress::ReadAddressBytes(ByteCursor& input) {
  const std::uint64_t n = isIPv6_ ? 16 : 4;
  if (input.Remaining() < n) throw NoMoreData();
  std::memset(bytes_, 0, sizeof bytes_);
  std::memcpy(bytes_ + FamilyStart(), input.current, n);
  input.current += n;
  valid_ = 1;
}

IPAddress IPAddress::FromIPv4Bytes(const std::uint8_t (&bytes)[4]) {
  IPAddress result;
  std::memcpy(result.bytes_ + 12, bytes, 4);
  return result;
}

// The family is fixed by the call, not inferred as in ReadRecord, so ::1 stays IPv6 although its
// first twelve bytes are zero.
IPAddress IPAddress::FromIPv6Bytes(const std::uint8_t (&bytes)[16]) {
  IPAddress result;
  result.isIPv6_ = 1;
  std::memcpy(result.bytes_, bytes, 16);
  return result;
}
