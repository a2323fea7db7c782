#pragma once
// A network namespace of the test's own, for tests that need addresses the
// machine's loopback does not have (IPv6 addresses of one /64 beside
// 127.0.0.0/8): the calling thread enters a new namespace whose `lo` is up
// (127.0.0.0/8 and ::1 there as usual) and holds the IPv6 addresses given,
// and every thread and process it starts from then on is in it too. Made
// before the test starts any thread (the fixture's first base), so nothing
// of the test stays outside; the namespace the thread came from is entered
// again when it goes, for the tests after it in the same process.
// Making one needs CAP_SYS_ADMIN (CI runs as root); without it Failure()
// says why, for the test to skip.
//
//   class MyTest : private OwnNetworkNamespace, public UnderStandInTop { ... };
//   MyTest() : OwnNetworkNamespace({"fd00:5:6:7::1", "fd00:5:6:7::2"}) {}
//   void SetUp() override { if (!Failure().empty()) GTEST_SKIP() << Failure(); }
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace relaytest {

class OwnNetworkNamespace {
 public:
  // Each IPv6 address goes on `lo` with its /64, without duplicate address
  // detection (nobody else is on the namespace's link).
  explicit OwnNetworkNamespace(const std::vector<std::string>& ipv6Addresses = {}) {
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0) {
      failure_ = Because("the test's network namespace cannot be kept to come back to");
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      failure_ = Because("no network namespace of the test's own (it needs CAP_SYS_ADMIN: run as root)");
      ::close(previous_);
      previous_ = -1;
      return;
    }
    if (!LoopbackUp()) {
      failure_ = Because("lo does not come up in the test's network namespace");
      return;
    }
    for (const std::string& address : ipv6Addresses) {
      if (!AddToLoopback(address)) {
        failure_ = Because("IPv6 address " + address + " cannot be added to lo in the test's network namespace");
        return;
      }
    }
  }
  ~OwnNetworkNamespace() {
    if (previous_ < 0) return;
    (void)::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
  }
  OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
  OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

  // Why the namespace could not be made as asked; empty when it was.
  const std::string& Failure() const { return failure_; }

 private:
  static std::string Because(const std::string& what) { return what + ": " + std::strerror(errno); }

  static bool LoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
  }

  // RTM_NEWADDR, as `ip -6 addr add ADDRESS/64 dev lo nodad` sends it, and
  // the kernel's acknowledgement read back.
  static bool AddToLoopback(const std::string& address) {
    struct {
      nlmsghdr header;
      ifaddrmsg message;
      char attributes[64];
    } request{};
    in6_addr bytes{};
    if (::inet_pton(AF_INET6, address.c_str(), &bytes) != 1) {
      errno = EINVAL;
      return false;
    }
    request.header.nlmsg_type = RTM_NEWADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET6;
    request.message.ifa_prefixlen = 64;
    request.message.ifa_flags = IFA_F_NODAD;
    request.message.ifa_scope = RT_SCOPE_UNIVERSE;
    request.message.ifa_index = ::if_nametoindex("lo");
    std::size_t length = NLMSG_LENGTH(sizeof request.message);
    for (const unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
      auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(length));
      attribute->rta_type = type;
      attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof bytes));
      std::memcpy(RTA_DATA(attribute), &bytes, sizeof bytes);
      length = NLMSG_ALIGN(length) + RTA_ALIGN(attribute->rta_len);
    }
    request.header.nlmsg_len = static_cast<std::uint32_t>(length);

    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool added = ::sendto(fd, &request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
                 static_cast<ssize_t>(length);
    if (added) {
      char answer[512];
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
      added = n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && reply->nlmsg_type == NLMSG_ERROR;
      const int error = added ? -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error : EPROTO;
      added = added && error == 0;
      if (!added) errno = error;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return added;
  }

  int previous_ = -1;
  std::string failure_;
};

}  // namespace relaytest
