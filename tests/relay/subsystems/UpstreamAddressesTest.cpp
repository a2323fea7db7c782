// The addresses the relay takes for its parent and the relays above, from
// its settings, as the peer judge's thread resolves them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "deployment/DeploymentMaker.h"
#include "foundation/net/IPAddress.h"
#include "relay/RelayTestSupport.h"
#include "relay/subsystems/ParentAddresses.h"
#include "settings/ConfigurationFiles.h"
#include "sites/masthead/CurrentMasthead.h"

namespace upstream_addresses_test {

namespace {

using relaytest::PrivateRoot;
using relaytest::RelaySettingSection;

std::vector<std::string> Texts(const std::vector<IPAddress>& addresses) {
  std::vector<std::string> texts;
  for (const IPAddress& address : addresses) texts.emplace_back(AsStringView(address.ToText().Text()));
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Every parent setting names a host of its own here, as an administrator
// may set each; one host named twice counts once, and a setting that is a
// path alone names none. The root server is named twice: by its URL
// setting and by the host of the action site in the masthead in force
// (the test deployment's is on 127.0.0.1).
TEST(UpstreamAddresses, TheParentSettingsAndTheRootServerNameTheRelaysAbove) {
  PrivateRoot root;
  testsupport::EnsureCryptoSetUp();
  deployment::MastheadOptions options;
  options.pkiDirectory = VLT_TEST_PKI_DIR;
  const std::string masthead = root.Path() + "/ActionSite.afxm";
  deployment::WriteMasthead(options, masthead);
  ::setenv("VLTClientActionMastheadPath", masthead.c_str(), 1);
  CurrentMasthead::Instance().Refresh();
  ::unsetenv("VLTClientActionMastheadPath");
  root.WriteRelayConfig({
      {"Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1",
       {{"value", "http://192.0.2.1:52311"}}},
      {RelaySettingSection("Keystone Server", "ClientRegister", "ParentRelayURL"),
       {{"value", "http://192.0.2.2:52311/cgi-bin/zodudiveve/clientregister.exe"}}},
      {RelaySettingSection("VLTRelay", "PostResults", "ParentRelayURL"),
       {{"value", "https://192.0.2.3:52311/cgi-bin/zodudiveve/PostResults.exe"}}},
      {RelaySettingSection("VLTGather", "Comm", "ParentRelayURL"),
       {{"value", "http://[2001:db8::4]:52311/cgi-bin/zodudiveve/VLTGatherMirror.exe"}}},
      {RelaySettingSection("VLTRelay", "UploadManager", "ParentRelayHost"), {{"value", "http://192.0.2.5:52311"}}},
      {RelaySettingSection("VLTRelay", "UploadManager", "ParentURL"),
       {{"value", "/cgi-bin/zodudiveve/postfile.exe"}}},
      {"Software\\Veltro\\Keystone Server\\GatherService",
       {{"DownloadMirror URL", "http://192.0.2.2:52311/vxmirror/downloads/"}}},
      {"Software\\Veltro\\Keystone Server\\Installer", {{"Hostname", "http://192.0.2.7:52311"}}},
  });
  ResetConfigFilesForTesting();
  EXPECT_EQ(Texts(ResolveParentAddresses()), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(Texts(ResolveAboveAddresses()),
            (std::vector<std::string>{"127.0.0.1", "192.0.2.2", "192.0.2.3", "192.0.2.5", "192.0.2.7",
                                      "2001:db8::4"}));
}

}  // namespace

}  // namespace upstream_addresses_test
