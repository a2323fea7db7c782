#pragma once
// What the relay knows about reaching upstream: the proxy outgoing transfers
// may go through, the address-family preference, and the parent server URL
// relay control set. A ParentRelayConfiguration is a short-lived value: build
// one where the settings are needed, read it, drop it. Construction reads the
// settings once; the getters return what was read then.
//
//   ParentRelayConfiguration parent;
//   if (!parent.GetProxyServer().IsEmpty()) { ... parent.GetProxyPort() ... }
//
// The proxy password is a secret. A plain text an administrator entered as
// ProxyPass in the relay's own configuration is moved, encrypted, into the
// relay's protected value store ("Proxy_Password") by the first construction
// and the plain setting is blanked; a ProxyPass from the client's file belongs
// to the client and is used where it is. Nothing here logs the password.
#include <cstdint>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "settings/TypedSettings.h"

// The proxy settings as the transfer code sees them.
class ProxyInfo {
 public:
  virtual ~ProxyInfo() = default;
  virtual UStringRef<UTF8> GetProxyServer() const = 0;
  virtual UStringRef<UTF8> GetProxyUser() const = 0;
  // The clear password (a new text); empty when none is configured.
  virtual CopiedUString<UTF8> GetProxyPassword() const = 0;
  virtual std::int32_t GetProxyPort() const = 0;
  virtual UStringRef<UTF8> GetProxyAuthMethodsAllowed() const = 0;
  virtual UStringRef<UTF8> GetProxyExceptionList() const = 0;
  virtual bool UseProxyForDownstreamComm() const = 0;
  virtual bool UseProxySecureTunnel() const = 0;
};

class ParentRelayConfiguration : public ProxyInfo {
 public:
  // Reads the settings; may move a plain ProxyPass into protected storage
  // (ConfigurationStringWriteError when blanking it fails).
  ParentRelayConfiguration();
  ~ParentRelayConfiguration() override = default;

  UStringRef<UTF8> GetProxyServer() const override { return proxyServer_.Value().Ref(); }
  UStringRef<UTF8> GetProxyUser() const override { return proxyUser_.Value().Ref(); }
  CopiedUString<UTF8> GetProxyPassword() const override;
  std::int32_t GetProxyPort() const override { return static_cast<std::int32_t>(proxyPort_.Value()); }
  UStringRef<UTF8> GetProxyAuthMethodsAllowed() const override { return authMethods_.Value().Ref(); }
  UStringRef<UTF8> GetProxyExceptionList() const override { return exceptionList_.Value().Ref(); }
  bool UseProxyForDownstreamComm() const override { return downstream_.Value() != 0; }
  bool UseProxySecureTunnel() const override { return secureTunnel_.Value() != 0; }

  // 1 "Ipv6ThenIpv4", 3 "OnlyIpv4", 0 otherwise (letter case ignored).
  std::uint32_t GetIPAddressMode() const { return ipAddressMode_; }
  UStringRef<UTF8> GetIPCommunicationFamily() const { return ipFamily_.Value().Ref(); }
  // The parent's base URL as relay control set it ("__Relay_Control_Server1").
  UStringRef<UTF8> GetRelayControlServerURL() const { return controlServer_.Value().Ref(); }

  // Writers: throw the settings' write errors and keep the old value then.
  void SetProxyExceptionList(UStringRef<UTF8> text) { exceptionList_.Set(text); }
  void SetProxyAuthMethodsAllowed(UStringRef<UTF8> text) { authMethods_.Set(text); }
  void SetProxySecureTunnel(bool on) { secureTunnel_.Set(on ? 1 : 0); }
  void SetProxyUseForDownstreamComm(bool on) { downstream_.Set(on ? 1 : 0); }

 private:
  void LoadProxyPassword(UStringRef<UTF8> plain);

  ConfigurationString proxyUser_;
  CopiedUString<UTF8> proxyPassword_;  // stored form: plain, legacy or encrypted
  ConfigurationString proxyServer_;
  ConfigurationNumber proxyPort_;
  ConfigurationString exceptionList_;
  ConfigurationString authMethods_;
  ConfigurationString ipFamily_;
  ConfigurationString controlServer_;
  ConfigurationNumber downstream_;
  ConfigurationNumber secureTunnel_;
  std::uint32_t ipAddressMode_ = 0;
};

// The relay-control server URL as the configuration files hold it now
// (reloaded when they changed); empty when unset.
CopiedUString<UTF8> GetServerRoleURLs();

// The base URL with its path replaced (scheme, user, host, port, query and
// fragment kept). The URL parser's exception passes on.
CopiedUString<UTF8> ComposeParentURL(UStringRef<UTF8> base, UStringRef<UTF8> path);

// Points every parent URL setting at a new parent. All URLs are composed
// before the first write, so a base that does not parse changes nothing. A
// failing write leaves that one setting and the sequence goes on. A running
// upload manager is repointed through the hook below.
void SetParentServerURLs(UStringRef<UTF8> base);

// Called by SetParentServerURLs with the new base after the settings are
// written; the upload manager installs it (it lives above this library).
using ParentHostRepointer = void (*)(UStringRef<UTF8> base);
void SetParentHostRepointer(ParentHostRepointer repointer);
