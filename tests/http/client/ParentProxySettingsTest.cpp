// Parent and proxy settings: what a ParentRelayConfiguration reads, where the
// proxy password goes, the start-up conversion of the server-form proxy key
// and the proxy each transfer gets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto/CryptoTestSupport.h"
#include "formats/xml/XercesSAX.h"
#include "http/client/ClientTestSupport.h"
#include "http/client/ParentRelayConfiguration.h"
#include "http/client/ProxyConfiguration.h"
#include "protected/ProtectedRoot.h"
#include "protected/ProtectedValueStore.h"
#include "protected/TextProtection.h"

namespace {

constexpr const char* ClientPrefix = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\";
constexpr const char* RelayStore = "/var/opt/VLTRelay/vltrelay.obf";

std::string Str(UStringRef<UTF8> t) { return std::string(AsStringView(t)); }
std::string Str(const CopiedUString<UTF8>& t) { return Str(t.Ref()); }

class ParentProxySettingsTest : public ProtectedRoot {
 protected:
  void SetUp() override {
    if (const char* root = std::getenv("VLT_ROOT")) previousRoot_ = root;
    testsupport::EnsureCryptoSetUp();
    ProtectedRoot::SetUp();
  }
  void TearDown() override {
    ProtectedRoot::TearDown();
    if (!previousRoot_.empty()) ::setenv("VLT_ROOT", previousRoot_.c_str(), 1);
  }

  // Scope-2 entries ("_{app}_{module}_{variable}" = value) in a file.
  static std::string Entries(std::initializer_list<std::pair<std::string, std::string>> entries) {
    std::string text;
    for (const auto& [key, value] : entries) text += OneEntry(std::string(ClientPrefix) + key, "value", value);
    return text;
  }
  // Scope-1 (server form) entries of the "Keystone Server" / "Proxy" key.
  static std::string ServerEntries(std::initializer_list<std::pair<std::string, std::string>> entries) {
    std::string text = "[Software\\Veltro\\Keystone Server\\Proxy]\n";
    for (const auto& [name, value] : entries) text += name + " = " + value + "\n";
    return text;
  }
  std::string StoredProxyPassword() {
    ForgetProtectedStoreCaches();
    return Str(GetProtectedValue(MakeRef("Proxy_Password"), true));
  }
  static std::string Setting(const char* variable) {
    return Str(ConfigurationString(2, "Keystone Server", "ClientRegister", variable, "").Value());
  }
  static std::string ServerSetting(const char* variable) {
    return Str(ConfigurationString(1, "Keystone Server", "Proxy", variable, "").Value());
  }

  std::string previousRoot_;
  XercesInitializer xml_;  // the protected store reads its key material through it
};

TEST_F(ParentProxySettingsTest, DefaultsWithNothingConfigured) {
  Write(RelayConfig, "");
  const ParentRelayConfiguration parent;
  EXPECT_EQ(Str(parent.GetProxyServer()), "");
  EXPECT_EQ(Str(parent.GetProxyUser()), "");
  EXPECT_EQ(Str(parent.GetProxyPassword()), "");
  EXPECT_EQ(parent.GetProxyPort(), 80);
  EXPECT_EQ(Str(parent.GetProxyExceptionList()), "127.0.0.1,localhost");
  EXPECT_EQ(Str(parent.GetProxyAuthMethodsAllowed()), "");
  EXPECT_FALSE(parent.UseProxyForDownstreamComm());
  EXPECT_FALSE(parent.UseProxySecureTunnel());
  EXPECT_EQ(parent.GetIPAddressMode(), 0u);
  EXPECT_EQ(Str(parent.GetRelayControlServerURL()), "");
  EXPECT_EQ(Str(GetServerRoleURLs()), "");
}

TEST_F(ParentProxySettingsTest, AddressFamilyAndSwitches) {
  const struct {
    const char* family;
    std::uint32_t mode;
  } cases[] = {{"OnlyIpv4", 3}, {"onlyIPV4", 3}, {"Ipv6ThenIpv4", 1}, {"IPV6THENIPV4", 1}, {"Ipv4", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    Write(RelayConfig, Entries({{"_Keystone Server_ClientRegister_IPCommunicationFamily", c.family},
                                {"_Keystone Server_ClientRegister_ProxyUseForDownstreamComm", "2"},
                                {"_Keystone Server_ClientRegister_ProxySecureTunnel", "0"}}));
    ResetConfigFilesForTesting();
    const ParentRelayConfiguration parent;
    EXPECT_EQ(parent.GetIPAddressMode(), c.mode);
    EXPECT_TRUE(parent.UseProxyForDownstreamComm());
    EXPECT_FALSE(parent.UseProxySecureTunnel());
  }
}

TEST_F(ParentProxySettingsTest, PlainPasswordMovesEncryptedIntoTheRelayStore) {
  Write(RelayConfig, Entries({{"_Keystone Server_ClientRegister_ProxyPass", "pr0xy s3cret"}}));
  {
    const ParentRelayConfiguration parent;
    EXPECT_EQ(Str(parent.GetProxyPassword()), "pr0xy s3cret");
  }
  EXPECT_EQ(Read(RelayConfig).find("pr0xy s3cret"), std::string::npos) << "left in the configuration file";
  EXPECT_EQ(Setting("ProxyPass"), "");
  const std::string stored = StoredProxyPassword();
  EXPECT_EQ(stored.rfind("{aes,1}", 0), 0u) << stored;
  EXPECT_EQ(Read(RelayStore).find("pr0xy s3cret"), std::string::npos);
  const ParentRelayConfiguration later;
  EXPECT_EQ(Str(later.GetProxyPassword()), "pr0xy s3cret");
}

TEST_F(ParentProxySettingsTest, PasswordInTheClientsFileStaysThere) {
  Write(RelayConfig, "");
  Write(ClientConfig, Entries({{"_Keystone Server_ClientRegister_ProxyPass", "client-pass"}}));
  const ParentRelayConfiguration parent;
  EXPECT_EQ(Str(parent.GetProxyPassword()), "client-pass");
  EXPECT_NE(Read(ClientConfig).find("client-pass"), std::string::npos);
  EXPECT_EQ(StoredProxyPassword(), "");
}

TEST_F(ParentProxySettingsTest, LegacyStoredPasswordIsRevealed) {
  Write(RelayConfig, "");
  Write(RelayStore, "\n[Proxy_Password]\nvalue = {obf}czNjcmV0\n\n");
  EXPECT_EQ(Str(ParentRelayConfiguration().GetProxyPassword()), "s3cret");
}

TEST_F(ParentProxySettingsTest, ComposeAndRepointParentURLs) {
  EXPECT_EQ(Str(ComposeParentURL(MakeRef("http://parent:52311/old/path?x=1"), MakeRef("/new"))),
            "http://parent:52311/new?x=1");
  Write(RelayConfig, "");
  SetParentServerURLs(MakeRef("https://newparent:52311"));
  ResetConfigFilesForTesting();
  EXPECT_EQ(Setting("ParentRelayURL"), "https://newparent:52311/cgi-bin/zodudiveve/clientregister.exe");
  EXPECT_EQ(Str(ConfigurationString(2, "VLTRelay", "PostResults", "ParentRelayURL", "").Value()),
            "https://newparent:52311/cgi-bin/zodudiveve/PostResults.exe");
  EXPECT_EQ(Str(ConfigurationString(2, "VLTGather", "Comm", "ParentRelayURL", "").Value()),
            "https://newparent:52311/cgi-bin/zodudiveve/VLTGatherMirror.exe");
  EXPECT_EQ(Str(ConfigurationString(2, "VLTRelay", "UploadManager", "ParentRelayHost", "").Value()),
            "https://newparent:52311");
  EXPECT_EQ(Str(ConfigurationString(1, "Keystone Server", "GatherService", "DownloadMirror URL", "").Value()),
            "https://newparent:52311/vxmirror/downloads/");
}

TEST_F(ParentProxySettingsTest, ServerFormProxyKeyIsConverted) {
  const struct {
    const char* proxy;
    const char* server;
    const char* port;
    const char* user;
    const char* password;
  } cases[] = {
      {"alice:wonder@10.0.0.1:8080", "10.0.0.1", "8080", "alice", "wonder"},
      {"10.0.0.1", "10.0.0.1", "", "olduser", "oldpass"},
      {"bob@10.0.0.1:3128", "10.0.0.1", "3128", "bob", "oldpass"},
      {"http://10.0.0.1:3128", "http://10.0.0.1", "3128", "olduser", "oldpass"},
      {"http://10.0.0.1", "http://10.0.0.1", "", "olduser", "oldpass"},
      {"http://10.0.0.1:3128/", "http://10.0.0.1", "3128", "olduser", "oldpass"},
      {"fe80::1:2:3", "fe80::1:2:3", "", "olduser", "oldpass"},
      {"fe80::1", "fe80:", "1", "olduser", "oldpass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    Write(RelayConfig, ServerEntries({{"Proxy", c.proxy},
                                      {"ProxyUser", "olduser"},
                                      {"ProxyPass", "oldpass"},
                                      {"ProxyExceptionList", " 10.*,intranet"}}) +
                           Entries({{"_Keystone Server_ClientRegister_ProxySecureTunnel", "1"},
                                    {"_Keystone Server_ClientRegister_ProxyUseForDownstreamComm", "1"},
                                    {"_Keystone Server_ClientRegister_ProxyAuthMethodsAllowed", "basic"}}));
    std::filesystem::remove(PathOf(RelayStore));
    Forget();
    ResetConfigFilesForTesting();
    UpdateProxyKeys();
    ResetConfigFilesForTesting();
    EXPECT_EQ(Setting("ProxyServer"), c.server);
    EXPECT_EQ(Setting("ProxyPort"), c.port);
    EXPECT_EQ(Setting("ProxyUser"), c.user);
    EXPECT_EQ(Setting("ProxyPass"), "");
    EXPECT_EQ(Str(textobfuscator::Reveal(MakeRef(StoredProxyPassword()))), c.password);
    EXPECT_EQ(Setting("ProxyExceptionList"), "10.*,intranet");
    const ParentRelayConfiguration parent;
    EXPECT_FALSE(parent.UseProxySecureTunnel());
    EXPECT_FALSE(parent.UseProxyForDownstreamComm());
    EXPECT_EQ(Str(parent.GetProxyAuthMethodsAllowed()), "");
    for (const char* variable : {"Proxy", "ProxyUser", "ProxyPass", "ProxyExceptionList"})
      EXPECT_EQ(ServerSetting(variable), "") << variable;
    EXPECT_EQ(Read(RelayConfig).find("wonder"), std::string::npos);
    EXPECT_EQ(Read(RelayConfig).find("oldpass"), std::string::npos);
  }
}

TEST_F(ParentProxySettingsTest, ExceptionListMovesOnlyWithAProxyServer) {
  Write(RelayConfig, ServerEntries({{"ProxyExceptionList", "intranet"}}));
  UpdateProxyKeys();
  ResetConfigFilesForTesting();
  EXPECT_EQ(ServerSetting("ProxyExceptionList"), "intranet");
  EXPECT_EQ(Setting("ProxyExceptionList"), "");

  Write(RelayConfig, ServerEntries({{"ProxyExceptionList", "intranet"}}) +
                         Entries({{"_Keystone Server_ClientRegister_ProxyServer", "proxy.example"}}));
  ResetConfigFilesForTesting();
  UpdateProxyKeys();
  ResetConfigFilesForTesting();
  EXPECT_EQ(ServerSetting("ProxyExceptionList"), "");
  EXPECT_EQ(Setting("ProxyExceptionList"), "intranet");
}

TEST_F(ParentProxySettingsTest, FailedConversionIsLoggedAndStartUpGoesOn) {
  // No relay configuration file: nothing can be written.
  clienttest::LogCapture log;
  Write(ClientConfig, ServerEntries({{"Proxy", "10.0.0.1:8080"}}));
  EXPECT_NO_THROW(UpdateProxyKeys());
  EXPECT_EQ(log->Matching("critical", "Failed to update proxy keys. Proxy setup must be done manually in order to "
                                      "have the relay connected to the internet:")
                .size(),
            1u);
}

TEST_F(ParentProxySettingsTest, ProxyForEachTransfer) {
  Write(RelayConfig, "");
  {
    clienttest::LogCapture log;
    EXPECT_EQ(Str(GetProxyURLForRequest(false)), "");
    EXPECT_TRUE(log->Lines().empty());
  }
  Write(RelayConfig, Entries({{"_Keystone Server_ClientRegister_ProxyServer", "proxy.example"}}));
  ResetConfigFilesForTesting();
  {
    clienttest::LogCapture log;
    EXPECT_EQ(Str(GetProxyURLForRequest(false)), "proxy.example:80");
    EXPECT_EQ(log->Matching("debug", "The currently configured proxy server is: proxy.example:80").size(), 1u);
    EXPECT_EQ(log->Matching("debug", "which is: 127.0.0.1,localhost").size(), 1u);
    EXPECT_EQ(log->Matching("debug", "Proxy authentication methods allowed are: all").size(), 1u);
    EXPECT_EQ(log->Matching("debug", "You can't use the proxy for downstream").size(), 1u);
    EXPECT_EQ(log->Matching("debug", "The proxy doesn't use secure channel").size(), 1u);
  }
  EXPECT_EQ(Str(GetProxyURLForRequest(true)), "") << "downstream without ProxyUseForDownstreamComm";

  Write(RelayConfig, Entries({{"_Keystone Server_ClientRegister_ProxyServer", "http://proxy.example"},
                              {"_Keystone Server_ClientRegister_ProxyPort", "3128"},
                              {"_Keystone Server_ClientRegister_ProxyUser", "al ice"},
                              {"_Keystone Server_ClientRegister_ProxyPass", "p@ss"},
                              {"_Keystone Server_ClientRegister_ProxyUseForDownstreamComm", "1"}}));
  ResetConfigFilesForTesting();
  clienttest::LogCapture log;
  const std::string url = Str(GetProxyURLForRequest(true));
  EXPECT_EQ(url, "http://al%20ice:p%40ss@proxy.example:3128");
  EXPECT_FALSE(log->AnyContains("p@ss")) << "the password is never logged";
  EXPECT_EQ(log->Matching("debug", "Proxy user: al ice").size(), 1u);
}

}  // namespace
