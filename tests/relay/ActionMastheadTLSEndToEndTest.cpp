// A real relay follows the TLS demand of the action site it gathers: once
// the root publishes a version whose masthead requires TLS 1.3, the relay's
// own HTTPS port stops completing TLS 1.2 handshakes, without a restart. The
// relay listens on an address of its own, as on a machine's LAN address:
// nothing of this may depend on its listening on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "RelayTree.h"
#include "deployment/DeploymentMaker.h"

namespace action_masthead_tls_end_to_end_test {

namespace {

using relaytest::HTTPAnswer;
using relaytest::RelayTree;
using relaytest::TreeRelay;

TEST(ActionMastheadTLS, AGatheredMastheadThatRequiresTLS13ClosesTheRelaysPortToTLS12) {
  RelayTree tree;
  TreeRelay relay;  // stopped before the root goes
  relay.address_ = "127.0.0.4";
  relay.InstallClientCertificates();
  relay.StartBelow(tree.RootGatherURL());
  const std::string site = TreeRelay::MirrorPath(RelayTree::ActionSite);

  // Version 1 carries no masthead of its own: the relay serves TLS 1.2 as it started.
  tree.Publish(1, {{"readme.txt", "first readme\n"}});
  HTTPAnswer served;
  ASSERT_TRUE(RelayTree::Until([&] { served = relay.Fetch(site); },
                               [&] { return served.Header("x-vlt-gather-mirror-status") == "1,1"; }))
      << served.head << "\n" << relay.Log();
  EXPECT_TRUE(relaytest::ServesTLS12(relay.Address())) << relay.Log();

  // Version 2 brings the deployment's masthead with the TLS 1.3 demand.
  deployment::MastheadOptions demanding;
  demanding.pkiDirectory = VLT_TEST_PKI_DIR;
  demanding.extraHeaders = {{"x-vlt-require-tls13", "1"}};
  tree.Publish(2, {{"readme.txt", "second readme\n"}, {"ActionSite.aqdm", deployment::MakeMasthead(demanding)}});
  const std::string latest = TreeRelay::GatherLatestPath(RelayTree::ActionSite);
  ASSERT_TRUE(RelayTree::Until(
      [&] {
        (void)relay.Fetch(latest);
        served = relay.Fetch(site);
      },
      [&] { return served.Header("x-vlt-gather-mirror-status") == "1,2"; }))
      << served.head << "\n" << relay.Log();
  EXPECT_TRUE(RelayTree::Until([] {}, [&] { return !relaytest::ServesTLS12(relay.Address()); })) << relay.Log();
  EXPECT_EQ(relay.Log().find("were not refreshed"), std::string::npos) << relay.Log();
  EXPECT_EQ(relay.Stop(), 0);
}

}  // namespace

}  // namespace action_masthead_tls_end_to_end_test
