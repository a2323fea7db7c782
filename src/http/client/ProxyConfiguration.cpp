#include "http/client/ProxyConfiguration.h"

#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/AsciiText.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/text/TextOperations.h"
#include "http/client/HTTPRequestOptions.h"
#include "http/client/ParentRelayConfiguration.h"
#include "settings/TypedSettings.h"
#include "protected/ProtectedValueStore.h"
#include "protected/TextProtection.h"

namespace {

constexpr std::string_view ProxyApp = "Keystone Server";
constexpr std::string_view ProxyMod = "ClientRegister";
constexpr std::string_view ServerModule = "Proxy";

std::string_view View(UStringRef<UTF8> text) { return AsStringView(text); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsTrueText(UStringRef<UTF8> text) { return EqualsIgnoringCase(View(text), "true"); }

}  // namespace

void UpdateProxyKeys() {
  try {
    if (!MigrateServerProxyKey()) MoveServerProxyExceptionList();
  } catch (...) {
    LogMessage(MakeRef("critical"))
        << "Failed to update proxy keys. Proxy setup must be done manually in order to have the relay connected "
           "to the internet:"
        << CurrentExceptionMessage().Ref();
  }
}

bool MigrateServerProxyKey() {
  ConfigurationString proxy(1, ProxyApp, ServerModule, "Proxy", "");
  ConfigurationString serverUser(1, ProxyApp, ServerModule, "ProxyUser", "");
  ConfigurationString serverPass(1, ProxyApp, ServerModule, "ProxyPass", "");
  CopiedUString<UTF8> user = serverUser.Value();
  CopiedUString<UTF8> password = serverPass.Value();
  if (password.IsEmpty())
    password = textobfuscator::Reveal(GetProtectedValue(MakeRef("Proxy_Password"), false).Ref());
  if (proxy.Value().IsEmpty()) return false;

  const std::vector<UStringRef<UTF8>> atPieces = SplitUString(proxy.Value().Ref(), MakeRef("@"), true, true);
  UStringRef<UTF8> address;
  if (atPieces.size() == 2) {
    const std::vector<UStringRef<UTF8>> credentials = SplitUString(atPieces[0], MakeRef(":"), true, true);
    if (credentials.size() == 2) password = CopiedUString<UTF8>(credentials[1]);
    user = CopiedUString<UTF8>(credentials.front());
    address = atPieces[1];
  } else {
    address = atPieces.front();
  }
  // A URL written with a closing "/" ("http://proxy:3128/") names the same
  // proxy; the slash would otherwise end up in the port text.
  std::string_view addressText = View(address);
  if (addressText.size() > 1 && addressText.back() == '/') addressText.remove_suffix(1);

  ConfigurationString serverExceptions(1, ProxyApp, ServerModule, "ProxyExceptionList", "");
  ApplyProxySettings(MakeRef(addressText), user.Ref(), password.Ref(), serverExceptions.Value().Ref(), MakeRef(""),
                     MakeRef(""), MakeRef(""));
  proxy.Set(MakeRef(""));
  serverUser.Set(MakeRef(""));
  serverPass.Set(MakeRef(""));
  serverExceptions.Set(MakeRef(""));
  return true;
}

bool MoveServerProxyExceptionList() {
  ParentRelayConfiguration parent;
  if (parent.GetProxyServer().IsEmpty()) return false;
  ConfigurationString serverExceptions(1, ProxyApp, ServerModule, "ProxyExceptionList", "");
  if (!serverExceptions.Value().IsEmpty()) {
    parent.SetProxyExceptionList(serverExceptions.Value().Ref());
    serverExceptions.Set(MakeRef(""));
  }
  return true;
}

void ApplyProxySettings(UStringRef<UTF8> address, UStringRef<UTF8> user, UStringRef<UTF8> password,
                        UStringRef<UTF8> exceptionList, UStringRef<UTF8> secureTunnel,
                        UStringRef<UTF8> authMethods, UStringRef<UTF8> downstream) {
  const std::vector<UStringRef<UTF8>> pieces = SplitUString(address, MakeRef(":"), true, true);
  std::string server;
  std::string port;
  const std::string_view whole = View(address);
  if (pieces.size() == 3) {
    server = std::string(View(pieces[0])) + ":" + std::string(View(pieces[1]));
    port = std::string(View(pieces[2]));
  } else if (pieces.size() == 2) {
    if (whole.find("http://") != std::string_view::npos || whole.find("https://") != std::string_view::npos) {
      server = std::string(whole);
    } else {
      server = std::string(View(pieces[0]));
      port = std::string(View(pieces[1]));
    }
  } else {
    server = std::string(whole);
  }
  WriteProxySettings(MakeRef(server), MakeRef(port), user, password);

  ParentRelayConfiguration parent;
  const UStringRef<UTF8> exceptions = exceptionList.IsEmpty() ? exceptionList : TrimWhitespace(exceptionList);
  if (View(exceptions) != View(parent.GetProxyExceptionList())) parent.SetProxyExceptionList(exceptions);
  if (View(authMethods) != View(parent.GetProxyAuthMethodsAllowed())) parent.SetProxyAuthMethodsAllowed(authMethods);
  const bool tunnel = IsTrueText(secureTunnel);
  if (tunnel != parent.UseProxySecureTunnel()) parent.SetProxySecureTunnel(tunnel);
  const bool useDownstream = IsTrueText(downstream);
  if (useDownstream != parent.UseProxyForDownstreamComm()) parent.SetProxyUseForDownstreamComm(useDownstream);
}

void WriteProxySettings(UStringRef<UTF8> server, UStringRef<UTF8> port, UStringRef<UTF8> user,
                        UStringRef<UTF8> password) {
  ConfigurationString(2, ProxyApp, ProxyMod, "ProxyServer", "").Set(server);
  ConfigurationString(2, ProxyApp, ProxyMod, "ProxyPort", "").Set(port);
  ConfigurationString(2, ProxyApp, ProxyMod, "ProxyUser", "").Set(user);
  if (IsSettingInClientConfig(2, MakeRef(ProxyApp), MakeRef(ProxyMod), MakeRef("ProxyPass"))) return;
  // Encrypted, never in the legacy form; an empty password clears the stored one.
  const CopiedUString<UTF8> stored = password.IsEmpty() ? CopiedUString<UTF8>() : textobfuscator::Protect(password);
  SetRelayProtectedValue(MakeRef("Proxy_Password"), stored.Ref());
  ConfigurationString(2, ProxyApp, ProxyMod, "ProxyPass", "").Set(MakeRef(""));
}

CopiedUString<UTF8> GetProxyURLForRequest(bool downstream) {
  const ParentRelayConfiguration parent;
  return ProxyURLForRequest(parent, downstream);
}

CopiedUString<UTF8> ProxyURLForRequest(const ProxyInfo& parent, bool downstream) {
  if ((downstream && !parent.UseProxyForDownstreamComm()) || parent.GetProxyServer().IsEmpty())
    return CopiedUString<UTF8>();
  const std::string address = std::string(View(parent.GetProxyServer())) + ":" + std::to_string(parent.GetProxyPort());
  if (IsLogCategoryEnabled("debug")) {
    const auto debug = MakeRef("debug");
    LogMessage(debug) << "The currently configured proxy server is: " << address;
    const std::string_view exceptions = View(parent.GetProxyExceptionList());
    LogMessage(debug) << "Actually used proxy server depends on the proxy exception list which is: "
                      << (exceptions.empty() ? std::string_view("empty") : exceptions);
    const std::string_view methods = View(parent.GetProxyAuthMethodsAllowed());
    LogMessage(debug) << "Proxy authentication methods allowed are: "
                      << (methods.empty() ? std::string_view("all") : methods);
    LogMessage(debug) << "You " << (parent.UseProxyForDownstreamComm() ? "can " : "can't ")
                      << "use the proxy for downstream";
    LogMessage(debug) << "The proxy " << (parent.UseProxySecureTunnel() ? "uses " : "doesn't use ")
                      << "secure channel";
  }
  if (!parent.GetProxyUser().IsEmpty()) {
    const CopiedUString<UTF8> password = parent.GetProxyPassword();
    if (!password.IsEmpty()) {
      if (IsLogCategoryEnabled("debug"))
        LogMessage(MakeRef("debug")) << "Proxy user: " << View(parent.GetProxyUser());
      return ProxyAddressWithCredentials(parent.GetProxyUser(), password.Ref(), MakeRef(address));
    }
  }
  return CopiedUString<UTF8>(MakeRef(address));
}
