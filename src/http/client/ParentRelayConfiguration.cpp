#include "http/client/ParentRelayConfiguration.h"

#include <atomic>
#include <string_view>
#include <vector>

#include "formats/url/URLComponents.h"
#include "platform/net/SocketSystem.h"
#include "settings/ConfigurationFiles.h"
#include "settings/PasswordSettings.h"
#include "protected/ProtectedSettings.h"
#include "protected/ProtectedValueStore.h"
#include "protected/TextProtection.h"

namespace {

std::atomic<ParentHostRepointer> parentHostRepointer{nullptr};

constexpr std::string_view ParentApp = "Keystone Server";
constexpr std::string_view ParentMod = "ClientRegister";

const PasswordSetting& ProxyPassSetting() {
  for (const PasswordSetting& setting : PasswordSettings())
    if (std::string_view(setting.protectedValueName) == "Proxy_Password") return setting;
  // The table always names it; a build without it is a programming error.
  static const PasswordSetting fallback{2, "Keystone Server", "ClientRegister", "ProxyPass", "Proxy_Password"};
  return fallback;
}

}  // namespace

ParentRelayConfiguration::ParentRelayConfiguration()
    : proxyUser_(2, ParentApp, ParentMod, "ProxyUser", ""),
      proxyServer_(2, ParentApp, ParentMod, "ProxyServer", ""),
      proxyPort_(2, ParentApp, ParentMod, "ProxyPort", 80),
      exceptionList_(2, ParentApp, ParentMod, "ProxyExceptionList", "127.0.0.1,localhost"),
      authMethods_(2, ParentApp, ParentMod, "ProxyAuthMethodsAllowed", ""),
      ipFamily_(2, ParentApp, ParentMod, "IPCommunicationFamily", ""),
      controlServer_(3, "Relay", "Control", "Server1", ""),
      downstream_(2, ParentApp, ParentMod, "ProxyUseForDownstreamComm", 0),
      secureTunnel_(2, ParentApp, ParentMod, "ProxySecureTunnel", 0) {
  ipAddressMode_ = static_cast<std::uint32_t>(IPAddressMode(ipFamily_.Value().Ref()));
  const ConfigurationString plain(2, ParentApp, ParentMod, "ProxyPass", "");
  LoadProxyPassword(plain.Value().Ref());
}

void ParentRelayConfiguration::LoadProxyPassword(UStringRef<UTF8> plain) {
  if (plain.IsEmpty()) {
    proxyPassword_ = GetProtectedValue(MakeRef("Proxy_Password"), false);
    return;
  }
  proxyPassword_ = CopiedUString<UTF8>(plain);
  const PasswordSetting& setting = ProxyPassSetting();
  // A ProxyPass in the client's file belongs to the client: used, never moved.
  if (IsSettingInClientConfig(setting.scope, MakeRef(setting.application), MakeRef(setting.module),
                              MakeRef(setting.variable)))
    return;
  // Encrypted into the relay's store; the setting is blanked only once the
  // store holds it (otherwise the move is tried again next time).
  MoveSettingToProtectedStore(setting);
}

CopiedUString<UTF8> ParentRelayConfiguration::GetProxyPassword() const {
  if (proxyPassword_.IsEmpty()) return CopiedUString<UTF8>();
  return textobfuscator::Reveal(proxyPassword_.Ref());
}

CopiedUString<UTF8> GetServerRoleURLs() {
  ReloadConfigFiles();
  const ConfigurationString url(3, "Relay", "Control", "Server1", "");
  return url.Value();
}

CopiedUString<UTF8> ComposeParentURL(UStringRef<UTF8> base, UStringRef<UTF8> path) {
  URLComponents url(base);
  url.SetPath(path);
  return url.Compose();
}

void SetParentServerURLs(UStringRef<UTF8> base) {
  const CopiedUString<UTF8> registration = ComposeParentURL(base, MakeRef("/cgi-bin/zodudiveve/clientregister.exe"));
  const CopiedUString<UTF8> results = ComposeParentURL(base, MakeRef("/cgi-bin/zodudiveve/PostResults.exe"));
  const CopiedUString<UTF8> gather = ComposeParentURL(base, MakeRef("/cgi-bin/zodudiveve/VLTGatherMirror.exe"));
  const CopiedUString<UTF8> mirror = ComposeParentURL(base, MakeRef("/vxmirror/downloads/"));
  WriteSettingString(2, MakeRef(ParentApp), MakeRef(ParentMod), MakeRef("ParentRelayURL"), registration.Ref());
  WriteSettingString(2, MakeRef("VLTRelay"), MakeRef("PostResults"), MakeRef("ParentRelayURL"), results.Ref());
  WriteSettingString(2, MakeRef("VLTGather"), MakeRef("Comm"), MakeRef("ParentRelayURL"), gather.Ref());
  WriteSettingString(2, MakeRef("VLTRelay"), MakeRef("UploadManager"), MakeRef("ParentRelayHost"), base);
  WriteSettingString(1, MakeRef(ParentApp), MakeRef("GatherService"), MakeRef("DownloadMirror URL"), mirror.Ref());
  if (ParentHostRepointer repoint = parentHostRepointer.load()) repoint(base);
}

void SetParentHostRepointer(ParentHostRepointer repointer) { parentHostRepointer.store(repointer); }
