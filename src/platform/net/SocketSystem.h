#pragma once
// The process-wide record of the address families this host supports, socket
// creation for datagram and client use, socket-address records, and the tests
// whether a name or address text means the local host.
//
// Dual-stack mode is on when the host has IPv4 and an IPv6 interface address:
// IPv4 peers and listeners are then handled on IPv6 sockets through
// IPv4-mapped addresses (::ffff:a.b.c.d).
//
//   int fd = CreateSocketWithTimeout(AF_INET, 30000000, SOCK_DGRAM, 0, true);   // -1 on failure
//   SocketAddressList list;
//   AppendAddressEntry(list, IPAddress::ParseText(MakeRef("10.0.0.5")), 52311, true);
//
// The record is filled once at process start, before threads run, and only
// read afterwards.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/containers/CursorList.h"
#include "foundation/net/IPAddress.h"
#include "foundation/text/UStringRef.h"

// Where the kernel lists the host's IPv6 interface addresses.
inline constexpr const char* IPv6InterfaceListPath = "/proc/net/if_inet6";

class SocketSystem {
 public:
  // Sets IPv4, probes for IPv6 (HasLocalIPv6Address over `ipv6ProbePath`),
  // derives dual-stack mode and marks the record initialised. Always
  // succeeds. Runs once at process start; tests may run it again with a
  // fixture file while no other thread uses sockets.
  static void Initialize(const char* ipv6ProbePath = IPv6InterfaceListPath);

  static bool HasIPv4() { return ipv4_; }
  static bool HasIPv6() { return ipv6_; }

 private:
  friend bool UseDualStack();
  friend bool IsFamilySupported(int family);
  friend bool IsSocketSystemInitialized();
  static bool ipv4_;
  static bool ipv6_;
  static bool dualStack_;
  static bool initialized_;
};

// Dual-stack mode; false before initialisation.
bool UseDualStack();
// AF_INET with IPv4, AF_INET6 with IPv6; false for other families and before
// initialisation.
bool IsFamilySupported(int family);
bool IsSocketSystemInitialized();
// Empty after initialisation, else "Failed to initialize socket system".
UStringRef<UTF8> SocketSystemErrorText();
// The thread's errno.
int LastSocketErrno();
// True when the file's first line (at most 1,023 characters) is at least 50
// characters long, begins with 32 hexadecimal digits and has white space
// after them. A missing or empty file gives false.
bool HasLocalIPv6Address(const char* path = IPv6InterfaceListPath);

// A socket of the family (AF_INET6 in dual-stack mode when `dualStackWish`,
// then accepting IPv4-mapped peers), with send and receive time-outs of
// `timeoutMicroseconds` when it is positive, close-on-exec. -1 for an
// unsupported family or a failed creation; never raises.
int CreateSocketWithTimeout(int family, std::int64_t timeoutMicroseconds, int type, int protocol, bool dualStackWish);
// close(); returns its result.
int CloseSocketDescriptor(int fd);
// Adds a descriptor to a select() set and raises `highest` to fd + 1 when
// needed. A descriptor outside [0, FD_SETSIZE) would write past the set and
// is refused with RequirementFailure.
void SelectSetAdd(int fd, fd_set& set, int& highest);

// One socket address with how it was made. In dual-stack mode an IPv4
// address may be carried as its mapped IPv6 form; `ipv4Form` then keeps the
// plain IPv4 form with the same port.
struct SocketAddressEntry : CursorListNode {
  SocketAddressEntry() = default;
  // From an address and a port in host order. An IPv6 zone becomes the scope
  // identifier and must be a decimal number (NotANumeral otherwise).
  SocketAddressEntry(const IPAddress& address, std::uint16_t port, bool dualStackWish);
  // From a resolver result of family AF_INET or AF_INET6 (RequirementFailure
  // for another); IPv6 results keep their flow information and scope.
  SocketAddressEntry(const addrinfo& result, std::uint16_t port, bool dualStackWish);
  // Copies carry every field but the list links.
  SocketAddressEntry(const SocketAddressEntry& other);
  SocketAddressEntry& operator=(const SocketAddressEntry& other);

  const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&address); }
  // The family that counts for grouping: a mapped entry is AF_INET under the
  // dual-stack wish.
  int EffectiveFamily(bool dualStackWish) const;

  sockaddr_in6 address{};   // a sockaddr_in when `length` is 16
  sockaddr_in ipv4Form{};
  std::uint32_t length = 0;
  bool resolved = false;
  bool mapped = false;
  std::uint16_t family = 0;

 private:
  void CopyFields(const SocketAddressEntry& other);
};

// The owner of a list of entries, in order of appending.
class SocketAddressList {
 public:
  SocketAddressList() = default;
  ~SocketAddressList() = default;
  SocketAddressList(const SocketAddressList&) = delete;
  SocketAddressList& operator=(const SocketAddressList&) = delete;

  SocketAddressEntry& Append(std::unique_ptr<SocketAddressEntry> entry);
  const SocketAddressEntry* Front() const { return static_cast<const SocketAddressEntry*>(links_.Front()); }
  std::uint64_t Count() const { return entries_.size(); }

 private:
  std::vector<std::unique_ptr<SocketAddressEntry>> entries_;
  CursorList links_;  // declared after entries_: unlinked before they are freed
};

// Appends the address with the port when the address is valid; reports whether it did.
bool AppendAddressEntry(SocketAddressList& list, const IPAddress& address, std::uint16_t port, bool dualStackWish);
// Appends an AF_INET or AF_INET6 resolver result; reports whether it did.
bool AppendResolvedEntry(SocketAddressList& list, const addrinfo& result, std::uint16_t port, bool dualStackWish);
// The first entry after `entry` whose effective family differs from its own, or null.
const SocketAddressEntry* NextOtherFamilyEntry(const SocketAddressEntry* entry, bool dualStackWish);

// "localhost", "127.0.0.1" or "::1", ignoring ASCII case.
//
// Caveat: a comparison of texts. A decision that only a local caller may
// make must rest on the connection's peer address (IPAddress::IsLoopback),
// never on a host name or header a client wrote.
bool IsLocalHostText(UStringRef<UTF8> text);
// "localhost" ignoring ASCII case; with `matchHostName` also this host's name.
bool IsLocalHostName(UStringRef<UTF8> text, bool matchHostName);

// The address-family preference setting: "Ipv6ThenIpv4" gives 1, "OnlyIpv4"
// 3, anything else 0; ASCII case is ignored.
int IPAddressMode(UStringRef<UTF8> text);
