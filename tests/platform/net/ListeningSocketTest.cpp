// Binding lists, listeners on loopback, the retry loop while a port is taken,
// the socket system record, socket-address records, local-host tests and the
// reason phrases.
#include "platform/net/ListeningSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "NetworkTestSupport.h"
#include "foundation/numbers/Numerals.h"
#include "platform/net/HTTPReasonPhrases.h"
#include "platform/net/SocketCalls.h"
#include "platform/net/SocketSystem.h"
#include "support/LoopbackPorts.h"
#include "support/TestSupport.h"

namespace {

constexpr std::int64_t kGuard = 10000000;

HTTPServerConfiguration Configuration(const char* bindAddresses, std::uint16_t port = 0) {
  HTTPServerConfiguration configuration;
  configuration.PortNumber = port;
  configuration.BindAddressList = CopiedUString<UTF8>(MakeRef(bindAddresses));
  return configuration;
}

std::vector<std::string> Texts(const std::vector<IPAddress>& addresses) {
  std::vector<std::string> out;
  for (const IPAddress& a : addresses) out.emplace_back(a.ToText(false, IPAddress::Compressed, 0, true).View());
  return out;
}

TEST(BindingAddresses, RulesAndTheirLogLines) {
  struct Case {
    const char* list;
    std::vector<std::string> addresses;
    std::vector<std::string> critical;
  } cases[] = {
      {"10.0.0.5; 10.0.0.5", {"10.0.0.5"}, {"Ignoring duplicate address: 10.0.0.5"}},
      {"fe80::1",
       {},
       {"Illegal binding-address specification: fe80::1 is a link-local IPV6 address and thus requires a zone "
        "index."}},
      {"fe80::1%2;fe80::1%eth0", {"fe80::1%2", "fe80::1%eth0"}, {}},
      {"bogus;127.0.0.1", {"127.0.0.1"}, {"Illegal binding-address specification: bogus"}},
      // A part too large for any numeral is one more illegal piece.
      {"1.2.3.4444444444; ::1", {"::1"}, {"Illegal binding-address specification: 1.2.3.4444444444"}},
      // An empty piece is the IPv4 wildcard; IPv4 and its mapped form are two addresses.
      {"127.0.0.1;;::ffff:127.0.0.1", {"127.0.0.1", "0.0.0.0", "::ffff:7f00:1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    nettest::LogCapture capture;
    EXPECT_EQ(Texts(BindingAddresses(Configuration(c.list))), c.addresses);
    EXPECT_EQ(capture.Log().Messages("critical"), c.critical);
    nettest::LogCapture quiet;
    EXPECT_EQ(Texts(BindingAddresses(Configuration(c.list), false)), c.addresses);
    EXPECT_TRUE(quiet.Log().Messages("critical").empty());
  }
}

TEST(BindingAddresses, EmptyListIsTheWildcard) {
  const auto addresses = BindingAddresses(Configuration(""));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].ToText().View(), UseDualStack() ? "::" : "0.0.0.0");
}

TEST(ListeningSockets, LoopbackListenersOfBothFamilies) {
  if (!UseDualStack()) GTEST_SKIP() << "the host has no IPv6 address";
  HTTPServerConfiguration configuration = Configuration("127.0.0.1; ::1; fe80::1%eth0");
  Event stop;
  std::vector<ListeningSocket> listeners;
  nettest::LogCapture capture;
  ASSERT_TRUE(OpenListeningSockets(configuration, stop, listeners));
  ASSERT_EQ(listeners.size(), 2u);
  // A zone that names an interface is no scope number: that listener is not made.
  EXPECT_EQ(capture.Log().Messages("critical"),
            std::vector<std::string>{"Can't listen on address [fe80::1]: NotANumeral"});
  EXPECT_EQ(capture.Log().Messages("debug"),
            (std::vector<std::string>{"Opening socket with IP address: 127.0.0.1",
                                      "Opening socket with IP address: ::1",
                                      "Opening socket with IP address: fe80::1"}));

  // The IPv4 listener runs on an IPv6 socket through the mapped address and
  // takes IPv4 peers, which appear as plain IPv4; the ::1 listener is IPv6 only.
  int v6only = -1;
  socklen_t length = sizeof v6only;
  ASSERT_EQ(::getsockopt(listeners[0].Descriptor(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
  EXPECT_EQ(v6only, 0);
  ASSERT_EQ(::getsockopt(listeners[1].Descriptor(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
  EXPECT_EQ(v6only, 1);

  struct Peer {
    std::size_t listener;
    bool ipv6;
    const char* expected;
  } peers[] = {{0, false, "127.0.0.1"}, {1, true, "::1"}};
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.expected);
    nettest::LoopbackClient client(listeners[p.listener].LocalPort(), p.ipv6);
    ASSERT_TRUE(WaitForReadable(listeners[p.listener].Descriptor(), kGuard));
    Socket socket = listeners[p.listener].Accept(nullptr);
    EXPECT_EQ(socket.Peer().ToText().View(), p.expected);
    EXPECT_EQ(socket.Peer().IsIPv6(), p.ipv6);
  }
}

// An empty queue ends a pass's accepts without an exception; a connection
// is non-blocking from birth, with no further call to make it so.
TEST(ListeningSockets, TryAcceptGivesNothingForAnEmptyQueue) {
  HTTPServerConfiguration configuration = Configuration("127.0.0.1");
  ListeningSocket listener(IPAddress::Loopback(0), configuration);
  EXPECT_FALSE(listener.TryAccept(nullptr).has_value());
  EXPECT_THROW(listener.Accept(nullptr), SocketError) << "Accept still reports the empty queue";
  nettest::LoopbackClient client(listener.LocalPort(), false);
  ASSERT_TRUE(WaitForReadable(listener.Descriptor(), kGuard));
  std::optional<Socket> socket = listener.TryAccept(nullptr);
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(socket->Peer().ToText().View(), "127.0.0.1");
  EXPECT_NE(::fcntl(socket->Descriptor(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(socket->Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(listener.TryAccept(nullptr).has_value());
}

// A port held by another listener, so that every address of the list fails.
class PortInUse : public ::testing::Test {
 protected:
  void SetUp() override {
    holder_.emplace(IPAddress::Loopback(0), holderConfiguration_);
    configuration_ = Configuration("127.0.0.1", holder_->LocalPort());
  }

  std::string UnableLine(const char* seconds) const {
    return "Unable to start http server: socket may already be in use on port " +
           std::to_string(configuration_.PortNumber) + ",  next retry in " + seconds + " seconds";
  }

  HTTPServerConfiguration holderConfiguration_ = Configuration("", 0);
  std::optional<ListeningSocket> holder_;
  HTTPServerConfiguration configuration_;
};

TEST_F(PortInUse, BindingRaisesSocketAddrInUse) {
  EXPECT_THROW(ListeningSocket(IPAddress::Loopback(0), configuration_), SocketAddrInUse);
}

TEST_F(PortInUse, RetryWaitEndsAtOnceOnStop) {
  Event stop;
  std::vector<ListeningSocket> listeners;
  nettest::LogCapture capture;
  const std::string unable = UnableLine("30");
  // Stop once the first round has failed and the 30-second wait has begun:
  // the wait must end then, without a second round.
  Event failed;
  capture.Log().onLine = [&](const nettest::CapturedLog::Line& line) {
    if (line.message == unable) failed.Signal();
  };
  std::thread stopper([&] {
    if (!failed.Wait(kGuard)) return;
    for (int i = 0; i < 10000 && !stop.HasWaiters(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(stop.HasWaiters()) << "the retry wait did not begin";
    stop.Signal();
  });
  EXPECT_FALSE(OpenListeningSockets(configuration_, stop, listeners));
  stopper.join();
  EXPECT_TRUE(listeners.empty());
  EXPECT_EQ(capture.Log().Messages("critical"),
            (std::vector<std::string>{"Can't listen on address [127.0.0.1]: SocketAddrInUse", unable}));
}

TEST_F(PortInUse, RetriesUntilThePortIsFree) {
  Event stop;
  std::vector<ListeningSocket> listeners;
  nettest::LogCapture capture;
  const std::string unable = UnableLine("0");
  std::atomic<int> rounds{0};
  // The holder lets go after the second failed round; the third round binds.
  capture.Log().onLine = [&](const nettest::CapturedLog::Line& line) {
    if (line.message == unable && ++rounds == 2) holder_.reset();
  };
  ASSERT_TRUE(OpenListeningSockets(configuration_, stop, listeners, 1000));
  EXPECT_EQ(rounds.load(), 2);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].LocalPort(), configuration_.PortNumber);
}

TEST_F(PortInUse, StopsAfterRepeatedRounds) {
  Event stop;
  std::vector<ListeningSocket> listeners;
  nettest::LogCapture capture;
  const std::string unable = UnableLine("0");
  std::atomic<int> rounds{0};
  capture.Log().onLine = [&](const nettest::CapturedLog::Line& line) {
    if (line.message == unable && ++rounds == 3) stop.Signal();
  };
  EXPECT_FALSE(OpenListeningSockets(configuration_, stop, listeners, 1000));
  EXPECT_EQ(rounds.load(), 3);
}

// The end-to-end tests hold a relay's port from the fixture's start, so that
// no other socket is given it before the relay listens there (another relay's
// settings may already name it). The relay's listener must still bind the
// held port, and bind it again after a restart, while a plain bind stays
// refused until the hold ends.
TEST(HeldPorts, TheListenerBindsAPortTheTestsHold) {
  std::optional<testsupport::ReservedLoopbackPort> held(std::in_place);
  const int port = held->Port();
  const auto plainBindError = [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const int error = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return error;
  };
  EXPECT_EQ(plainBindError(), EADDRINUSE) << "the held port is open to anyone";
  const HTTPServerConfiguration configuration = Configuration("127.0.0.1", static_cast<std::uint16_t>(port));
  for (const char* start : {"first start", "restart"}) {
    std::optional<ListeningSocket> listener;
    EXPECT_NO_THROW(listener.emplace(IPAddress::Loopback(0), configuration)) << start;
    if (listener) {
      EXPECT_EQ(listener->LocalPort(), port) << start;
    }
  }
  EXPECT_EQ(plainBindError(), EADDRINUSE) << "the port was let go between two starts";
  held.reset();
  EXPECT_EQ(plainBindError(), 0) << "the port stays held after the hold ended";
}

// Re-runs the socket system's probe over a fixture file and restores the
// host's answer at the end.
class SocketSystemProbe : public ::testing::Test {
 protected:
  void TearDown() override { SocketSystem::Initialize(); }
  std::string Fixture(const std::string& content) {
    const std::string path = scratch_ / "if_inet6";
    testsupport::WriteFileBytes(path, content);
    return path;
  }
  testsupport::ScratchDirectory scratch_;
};

TEST_F(SocketSystemProbe, IPv6InterfaceFile) {
  struct Case {
    const char* name;
    std::string content;
    bool ipv6;
  } cases[] = {
      {"loopback line", "00000000000000000000000000000001 01 80 10 80       lo\n", true},
      {"without line end", "fe8000000000000000fc00fffe000001 04 40 20 80     eth0", true},
      {"short line", "00000000000000000000000000000001 01 80 10 80 lo\n", false},
      {"not hexadecimal", "0000000000000000000000000000000g 01 80 10 80       lo\n", false},
      {"no blank after the address", "00000000000000000000000000000001:01 80 10 80       lo\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Fixture(c.content);
    EXPECT_EQ(HasLocalIPv6Address(path.c_str()), c.ipv6);
    SocketSystem::Initialize(path.c_str());
    EXPECT_TRUE(IsSocketSystemInitialized());
    EXPECT_TRUE(IsFamilySupported(AF_INET));
    EXPECT_EQ(IsFamilySupported(AF_INET6), c.ipv6);
    EXPECT_EQ(UseDualStack(), c.ipv6);
    EXPECT_FALSE(IsFamilySupported(AF_UNIX));
    EXPECT_TRUE(SocketSystemErrorText().IsEmpty());
  }
  EXPECT_FALSE(HasLocalIPv6Address((scratch_ / "missing").c_str()));
}

TEST_F(SocketSystemProbe, IPv4OnlyHostOpensIPv4Wildcards) {
  const std::string path = Fixture("");
  SocketSystem::Initialize(path.c_str());
  const auto addresses = BindingAddresses(Configuration(""));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].ToText().View(), "0.0.0.0");
  EXPECT_EQ(CreateSocketWithTimeout(AF_INET6, 0, SOCK_DGRAM, 0, false), -1);
  // IPv4 addresses stay IPv4 socket addresses.
  const SocketAddressEntry entry(IPAddress::Loopback(0), 80, true);
  EXPECT_EQ(entry.family, AF_INET);
  EXPECT_FALSE(entry.mapped);
}

TEST(SocketCreation, TimeoutsAndDualStack) {
  EXPECT_EQ(CreateSocketWithTimeout(AF_UNIX, 0, SOCK_STREAM, 0, false), -1);
  const int fd = CreateSocketWithTimeout(AF_INET, 30000000, SOCK_DGRAM, 0, true);
  ASSERT_NE(fd, -1);
  timeval timeout{};
  socklen_t length = sizeof timeout;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
  EXPECT_EQ(timeout.tv_sec, 30);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength), 0);
  EXPECT_EQ(local.ss_family, UseDualStack() ? AF_INET6 : AF_INET);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(CloseSocketDescriptor(fd), 0);
}

TEST(SocketCreation, SelectSets) {
  fd_set set;
  FD_ZERO(&set);
  int highest = 0;
  SelectSetAdd(5, set, highest);
  EXPECT_EQ(highest, 6);
  SelectSetAdd(3, set, highest);
  EXPECT_EQ(highest, 6);
  EXPECT_TRUE(FD_ISSET(3, &set));
  EXPECT_THROW(SelectSetAdd(FD_SETSIZE, set, highest), RequirementFailure);
}

TEST(SocketAddressEntries, FromAddressesAndResolverResults) {
  const SocketAddressEntry scoped(IPAddress::ParseText(MakeRef("fe80::1%2")), 52311, true);
  EXPECT_EQ(scoped.family, AF_INET6);
  EXPECT_EQ(scoped.length, sizeof(sockaddr_in6));
  EXPECT_EQ(scoped.address.sin6_scope_id, 2u);
  EXPECT_EQ(ntohs(scoped.address.sin6_port), 52311);
  EXPECT_TRUE(scoped.resolved);
  EXPECT_THROW(SocketAddressEntry(IPAddress::ParseText(MakeRef("fe80::1%eth0")), 80, true), NotANumeral);

  const SocketAddressEntry plain(IPAddress::Loopback(0), 80, false);
  EXPECT_EQ(plain.family, AF_INET);
  EXPECT_EQ(plain.length, sizeof(sockaddr_in));
  EXPECT_EQ(IPAddress::FromResolverEntry(plain, true).ToText().View(), "127.0.0.1");

  const SocketAddressEntry mapped(IPAddress::ParseText(MakeRef("::ffff:10.0.0.5")), 80, true);
  EXPECT_TRUE(mapped.mapped);
  EXPECT_EQ(ntohs(mapped.ipv4Form.sin_port), 80);
  EXPECT_TRUE(IPAddress::FromResolverEntry(mapped, true).IsIPv4());
  EXPECT_TRUE(IPAddress::FromResolverEntry(mapped, false).IsIPv6());

  SocketAddressList list;
  EXPECT_FALSE(AppendAddressEntry(list, IPAddress(MakeRef("bogus")), 80, true));
  EXPECT_TRUE(AppendAddressEntry(list, IPAddress::ParseText(MakeRef("::1")), 80, true));
  EXPECT_TRUE(AppendAddressEntry(list, IPAddress::ParseText(MakeRef("::2")), 80, true));
  EXPECT_TRUE(AppendAddressEntry(list, IPAddress::ParseText(MakeRef("::ffff:10.0.0.5")), 80, true));
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  ASSERT_EQ(::getaddrinfo("127.0.0.1", nullptr, &hints, &result), 0);
  EXPECT_TRUE(AppendResolvedEntry(list, *result, 8080, false));
  ::freeaddrinfo(result);
  EXPECT_EQ(list.Count(), 4u);

  // The mapped entry counts as IPv4 under the dual-stack wish only.
  const SocketAddressEntry* first = list.Front();
  const SocketAddressEntry* other = NextOtherFamilyEntry(first, true);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->mapped);
  const SocketAddressEntry* otherWithoutWish = NextOtherFamilyEntry(first, false);
  ASSERT_NE(otherWithoutWish, nullptr);
  EXPECT_EQ(otherWithoutWish->family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&otherWithoutWish->address)->sin_port), 8080);

  // Copies carry the fields, not the links.
  const SocketAddressEntry copy(*first);
  EXPECT_EQ(copy.next, nullptr);
  EXPECT_EQ(copy.family, AF_INET6);
}

TEST(LocalHost, TextsNamesAndModes) {
  EXPECT_TRUE(IsLocalHostText(MakeRef("LOCALHOST")));
  EXPECT_TRUE(IsLocalHostText(MakeRef("::1")));
  EXPECT_FALSE(IsLocalHostText(MakeRef("127.0.0.2")));
  EXPECT_TRUE(IsLocalHostName(MakeRef("LocalHost"), false));
  EXPECT_FALSE(IsLocalHostName(MakeRef("127.0.0.1"), true));
  char name[512] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_FALSE(IsLocalHostName(MakeRef(name), false));
  EXPECT_TRUE(IsLocalHostName(MakeRef(name), true));

  EXPECT_EQ(IPAddressMode(MakeRef("onlyipv4")), 3);
  EXPECT_EQ(IPAddressMode(MakeRef("IPV6THENIPV4")), 1);
  EXPECT_EQ(IPAddressMode(MakeRef("")), 0);
  EXPECT_EQ(IPAddressMode(MakeRef("Ipv4ThenIpv6")), 0);
}

TEST(HTTPReasonPhrases, Table) {
  struct Case {
    std::uint32_t code;
    const char* phrase;
  } cases[] = {
      {200, "OK"},          {206, "Partial Content"},        {301, "Moved Permanently"},
      {302, "Object Moved"}, {400, "Bad Request"},           {401, "Unauthorized"},
      {403, "Forbidden"},   {404, "Not Found"},              {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {414, "Request-URI Too Long"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {503, "Service Unavailable"}, {507, "InsufficientStorage"},
      {418, ""},            {0, ""},                          {304, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(AsStringView(GetHTTPReasonPhrase(c.code)), c.phrase);
  }
}

}  // namespace
