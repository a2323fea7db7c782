/*
 * Probes once which address families the host has and lets that record steer socket creation and
 * address building. A static object runs Initialize before main; UseDualStack and
 * IsFamilySupported then read the flags without locking, so the record must not change while other
 * threads use it. When dual-stack mode is on and the caller wishes it, CreateSocketWithTimeout
 * opens an IPv6 socket and SocketAddressEntry carries IPv4 addresses in mapped form, so both need
 * the same wish to fit together. SocketAddressList owns the entries, which NextOtherFamilyEntry
 * walks through their links.
 */
#include "platform/net/SocketSystem.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/text/AsciiText.h"
#include "foundation/text/LocaleText.h"
#include "foundation/numbers/Numerals.h"

// These constant initialisers take effect before any constructor of a static object runs, so they
// can't undo what socketSystemInitializer stores below. A static object elsewhere that asks
// earlier sees initialized_ as false and gets no family at all.
bool SocketSystem::ipv4_ = false;
bool SocketSystem::ipv6_ = false;
bool SocketSystem::dualStack_ = false;
bool SocketSystem::initialized_ = false;

namespace {

// Fills the record at process start, before main and before any thread.
struct SocketSystemInitializer {
  SocketSystemInitializer() { SocketSystem::Initialize(); }
} socketSystemInitializer;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void SocketSystem::Initialize(const char* ipv6ProbePath) {
  ipv4_ = true;
  ipv6_ = HasLocalIPv6Address(ipv6ProbePath);
  dualStack_ = ipv4_ && ipv6_;
  initialized_ = true;
}

bool UseDualStack() { return SocketSystem::initialized_ && SocketSystem::dualStack_; }

bool IsFamilySupported(int family) {
  if (!SocketSystem::initialized_) return false;
  if (family == AF_INET) return SocketSystem::ipv4_;
  if (family == AF_INET6) return SocketSystem::ipv6_;
  return false;
}

bool IsSocketSystemInitialized() { return SocketSystem::initialized_; }

UStringRef<UTF8> SocketSystemErrorText() {
  return IsSocketSystemInitialized() ? MakeRef("") : MakeRef("Failed to initialize socket system");
}

int LastSocketErrno() { return errno; }

// Any interface's address counts, loopback included, because just the form of the first line is
// tested.
bool HasLocalIPv6Address(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  // The first line, at most 1,023 characters.
  char line[1024];
  std::size_t length = 0;
  // A read may return less than a line, so reading goes on until a newline, the end of the file,
  // an error or a full buffer. An interrupted read is repeated.
  while (length < sizeof line - 1) {
    const ssize_t n = ::read(fd, line + length, sizeof line - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
    if (std::memchr(line, '\n', length)) break;
  }
  ::close(fd);
  if (const void* newline = std::memchr(line, '\n', length)) length = static_cast<const char*>(newline) - line;
  // "00000000000000000000000000000001 01 80 10 80       lo": 32 hexadecimal
  // digits of an address, then the interface's fields.
  if (length < 50) return false;
  for (int i = 0; i < 32; ++i) {
    if (!IsHexDigit(line[i])) return false;
  }
  return line[32] == ' ' || line[32] == '\t';
}

int CreateSocketWithTimeout(int family, std::int64_t timeoutMicroseconds, int type, int protocol,
                            bool dualStackWish) {
  // The requested family is tested, not the one opened. The switch to AF_INET6 needs no test of
  // its own, since dual-stack mode implies IPv6.
  if (!IsFamilySupported(family)) return -1;
  const bool dualStack = dualStackWish && UseDualStack();
  // Close-on-exec from birth: no child process started by another thread
  // meanwhile inherits it.
  const int fd = ::socket(dualStack ? AF_INET6 : family, type | SOCK_CLOEXEC, protocol);
  if (fd == -1) return -1;
  if (timeoutMicroseconds > 0) {
    // The time-out is given in microseconds and applied in whole milliseconds.
    const std::int64_t milliseconds = timeoutMicroseconds / 1000;
    // For example, 2,500,999 microseconds become 2,500 milliseconds, then 2 seconds and 500,000
    // microseconds.
    const timeval limit{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  if (dualStack) {
    // The system's default for this option can be configured, so it is switched off explicitly;
    // with it on, the socket would refuse IPv4-mapped addresses.
    const int off = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  return fd;
}

// Unlike SocketCloseDescriptor, a failure comes back as -1 with errno set and raises nothing.
int CloseSocketDescriptor(int fd) { return ::close(fd); }

void SelectSetAdd(int fd, fd_set& set, int& highest) {
  VLT_REQUIRE(fd >= 0 && fd < FD_SETSIZE);  // FD_SET writes outside the set otherwise
  FD_SET(fd, &set);
  // `highest` is the first argument select() expects, one more than the largest descriptor.
  // Starting from 0, adding 7 gives 8, and adding 3 afterwards leaves 8.
  if (fd + 1 > highest) highest = fd + 1;
}

SocketAddressEntry::SocketAddressEntry(const IPAddress& address, std::uint16_t port, bool dualStackWish) {
  const std::uint16_t networkPort = htons(port);
  if (address.IsIPv6()) {
    this->address.sin6_family = AF_INET6;
    this->address.sin6_port = networkPort;
    // Bytes() is already in network order, so the address is copied unchanged; the port alone
    // needs htons.
    std::memcpy(&this->address.sin6_addr, address.Bytes(), 16);
    this->address.sin6_scope_id = address.HasZone() ? NumeralToUInt32(address.Zone()) : 0;
    length = sizeof(sockaddr_in6);
    family = AF_INET6;
    // A mapped address keeps its plain IPv4 form whatever the dual-stack wish, so that
    // EffectiveFamily and FromResolverEntry can treat it as IPv4 later.
    if (address.IsIPv4Mapped()) {
      mapped = true;
      ipv4Form.sin_family = AF_INET;
      ipv4Form.sin_port = networkPort;
      std::memcpy(&ipv4Form.sin_addr, address.Bytes() + 12, 4);
    }
  } else {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = networkPort;
    // An IPv4 address sits in the last 4 of the 16 bytes, hence the offset of 12.
    std::memcpy(&in.sin_addr, address.Bytes() + 12, 4);
    if (UseDualStack() && dualStackWish) {
      ipv4Form = in;
      this->address.sin6_family = AF_INET6;
      this->address.sin6_port = networkPort;
      std::uint8_t mappedBytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      std::memcpy(mappedBytes + 12, address.Bytes() + 12, 4);
      std::memcpy(&this->address.sin6_addr, mappedBytes, 16);
      length = sizeof(sockaddr_in6);
      family = AF_INET6;
      mapped = true;
    } else {
      std::memcpy(&this->address, &in, sizeof in);
      length = sizeof(sockaddr_in);
      family = AF_INET;
    }
  }
  resolved = true;
}

SocketAddressEntry::SocketAddressEntry(const addrinfo& result, std::uint16_t port, bool dualStackWish) {
  VLT_REQUIRE(result.ai_addr != nullptr && (result.ai_family == AF_INET || result.ai_family == AF_INET6));
  const std::uint16_t networkPort = htons(port);
  if (result.ai_family == AF_INET6) {
    // The whole structure is copied first and the port set after it, since the copy would
    // overwrite the port with the resolver's.
    std::memcpy(&address, result.ai_addr, sizeof(sockaddr_in6));
    address.sin6_port = networkPort;
    length = sizeof(sockaddr_in6);
    family = AF_INET6;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.sin6_addr);
    static const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kMappedPrefix, 12) == 0) {
      mapped = true;
      ipv4Form.sin_family = AF_INET;
      ipv4Form.sin_port = networkPort;
      std::memcpy(&ipv4Form.sin_addr, bytes + 12, 4);
    }
  } else {
    sockaddr_in in;
    std::memcpy(&in, result.ai_addr, sizeof in);
    in.sin_port = networkPort;
    if (UseDualStack() && dualStackWish) {
      ipv4Form = in;
      address.sin6_family = AF_INET6;
      address.sin6_port = networkPort;
      std::uint8_t mappedBytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      std::memcpy(mappedBytes + 12, &in.sin_addr, 4);
      std::memcpy(&address.sin6_addr, mappedBytes, 16);
      length = sizeof(sockaddr_in6);
      family = AF_INET6;
      mapped = true;
    } else {
      std::memcpy(&address, &in, sizeof in);
      length = sizeof(sockaddr_in);
      family = AF_INET;
    }
  }
  // The resolver result flag of value 2 (AI_CANONNAME).
  resolved = (result.ai_flags & 2) != 0;
}

// The base is built afresh instead of copied, so the new entry belongs to no list. Copied links
// would point at neighbours that don't know this node.
SocketAddressEntry::SocketAddressEntry(const SocketAddressEntry& other) : CursorListNode() { CopyFields(other); }

SocketAddressEntry& SocketAddressEntry::operator=(const SocketAddressEntry& other) {
  if (this != &other) CopyFields(other);
  return *this;
}

// Assignment also comes through here, so an entry that is in a list keeps its own place. A field
// added to the struct must be added here too, or copies lose it.
void SocketAddressEntry::CopyFields(const SocketAddressEntry& other) {
  address = other.address;
  ipv4Form = other.ipv4Form;
  length = other.length;
  resolved = other.resolved;
  mapped = other.mapped;
  family = other.family;
}

int SocketAddressEntry::EffectiveFamily(bool dualStackWish) const {
  return mapped && dualStackWish ? AF_INET : family;
}

// The links hold raw pointers to the entries. They stay valid when the vector grows, because it
// moves the unique_ptrs and not the entries themselves. The vector takes ownership first, so a
// failed push_back leaves nothing linked.
SocketAddressEntry& SocketAddressList::Append(std::unique_ptr<SocketAddressEntry> entry) {
  entries_.push_back(std::move(entry));
  links_.PushBack(entries_.back().get());
  return *entries_.back();
}

bool AppendAddressEntry(SocketAddressList& list, const IPAddress& address, std::uint16_t port, bool dualStackWish) {
  if (!address.IsValid()) return false;
  list.Append(std::make_unique<SocketAddressEntry>(address, port, dualStackWish));
  return true;
}

bool AppendResolvedEntry(SocketAddressList& list, const addrinfo& result, std::uint16_t port, bool dualStackWish) {
  // The same conditions as the constructor's VLT_REQUIRE, tested here so that an unsuitable result
  // is skipped with false instead of raising.
  if (result.ai_addr == nullptr || (result.ai_family != AF_INET && result.ai_family != AF_INET6)) return false;
  list.Append(std::make_unique<SocketAddressEntry>(result, port, dualStackWish));
  return true;
}

// Lets a caller turn to the other family after one address. From the first entry of IPv6, IPv6,
// IPv4 it returns the third; from the third it returns null, as the walk goes forward and doesn't
// wrap.
const SocketAddressEntry* NextOtherFamilyEntry(const SocketAddressEntry* entry, bool dualStackWish) {
  if (entry == nullptr) return nullptr;
  const int family = entry->EffectiveFamily(dualStackWish);
  for (const CursorListNode* node = entry->next; node; node = node->next) {
    const auto* candidate = static_cast<const SocketAddressEntry*>(node);
    if (candidate->EffectiveFamily(dualStackWish) != family) return candidate;
  }
  return nullptr;
}

IPAddress IPAddress::FromResolverEntry(const SocketAddressEntry& entry, bool asIPv4) {
  if (entry.mapped && asIPv4) return FromSocketAddress(reinterpret_cast<const sockaddr*>(&entry.ipv4Form));
  return FromSocketAddress(entry.Address());
}

bool IsLocalHostText(UStringRef<UTF8> text) {
  return Ascii::EqualIgnoringCase(text, MakeRef("localhost")) || Ascii::EqualIgnoringCase(text, MakeRef("127.0.0.1")) ||
         Ascii::EqualIgnoringCase(text, MakeRef("::1"));
}

bool IsLocalHostName(UStringRef<UTF8> text, bool matchHostName) {
  if (Ascii::EqualIgnoringCase(text, MakeRef("localhost"))) return true;
  if (!matchHostName) return false;
  char name[512] = {};
  // The last byte of the zeroed buffer is withheld from the call, so strlen finds an end even when
  // a long name is cut without a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  const auto* b = reinterpret_cast<const CodeUnit<Local8Bit>*>(name);
  try {
    const CopiedUString<UTF8> hostName = Local8BitToUTF8(UStringRef<Local8Bit>(b, b + std::strlen(name)));
    return Ascii::EqualIgnoringCase(text, hostName.Ref());
  } catch (const DebuggableException&) {
    // A host name the locale cannot read matches no text.
    return false;
  }
}

int IPAddressMode(UStringRef<UTF8> text) {
  if (Ascii::EqualIgnoringCase(text, MakeRef("Ipv6ThenIpv4"))) return 1;
  if (Ascii::EqualIgnoringCase(text, MakeRef("OnlyIpv4"))) return 3;
  return 0;
}
