// The real relay started as a service manager starts one: with a soft limit
// of 1,024 open files. With a hard limit above that it raises its soft limit
// as far as its connections need; with the hard limit equal it lowers its
// bounds to what fits and says so once. Either way one stranger address
// that opens as many connections as it can holds only its part of them,
// while this machine and the relay's parent go on being answered.
#include <gtest/gtest.h>

#include <string>

#include "ConnectionFlood.h"
#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "platform/net/OpenFileLimit.h"

namespace open_file_limit_end_to_end_test {

namespace {

using namespace relaytest;

constexpr char kLowered[] = "is too low for the configured connections";

class OpenFileLimitEndToEnd : public RelayProcessTest {};

TEST_F(OpenFileLimitEndToEnd, AStrangerHoldsItsPartWhileThisMachineAndTheParentAreAnswered) {
  // More connections than the floor of a 1,024 limit, and than one
  // address's part of the default MaxConnections.
  constexpr std::size_t Flood = 1100;
  struct Case {
    const char* name;
    std::uint64_t hard;
    bool lowered;
  } cases[] = {
      {"a hard limit above the soft one", 8192, false},
      {"a hard limit equal to the soft one", 1024, true},
  };
  // The relay's own certificate: no self-signed one to make at start.
  InstallClientCertificates();
  WriteMasthead();
  // The parent, by its control server's address: of the relay's tree.
  WriteConfig("[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = http://" +
              std::string(kRootAddress) + ":52311/\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openFileLimit_ = std::make_pair(std::uint64_t{1024}, c.hard);
    const std::size_t logBefore = Log().size();
    ASSERT_NO_FATAL_FAILURE(Start());
    const ConnectionSizing expected = SizeConnections({2048, 1024, 1024}, {1024, c.hard});
    const std::optional<ProcessOpenFileLimit> limit = OpenFileLimitOf(pid_);
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->soft, expected.softLimit);
    EXPECT_EQ(limit->hard, c.hard);
    EXPECT_TRUE(EventuallyLogged("Soft Limit for Max Open Files: " + std::to_string(expected.softLimit) + "."));
    const std::string log = Log().substr(logBefore);
    EXPECT_EQ(Contains(log, kLowered), c.lowered) << log;
    EXPECT_EQ(log.find(kLowered), log.rfind(kLowered)) << "said more than once";

    {
      const ConnectionFlood stranger(Address(), ClientAddress(0).c_str(), Flood);
      EXPECT_EQ(stranger.Held(), expected.bounds.perClient) << stranger.Closed() << " closed";
      EXPECT_EQ(stranger.Held() + stranger.Closed(), Flood) << stranger.Unanswered() << " never answered";
      // The tree's own requests go on while the stranger holds what it can.
      for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Exchange(Address(), GetRequest("/missing"), false).status, 404) << "this machine, request " << i;
        ASSERT_EQ(Exchange(Address(), GetRequest("/missing"), false, "", "", kRootAddress).status, 404)
            << "the parent, request " << i;
      }
      EXPECT_LT(DescriptorsOf(pid_), limit->soft - limit->soft / 8) << "the connections reached the reserve";
    }
    EXPECT_EQ(Stop(), 0);
  }
}

}  // namespace

}  // namespace open_file_limit_end_to_end_test
