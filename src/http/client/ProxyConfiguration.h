#pragma once
// The relay's proxy settings in one place: the start-up conversion of proxy
// settings written in the older server form ("Keystone Server" / "Proxy") into
// the ClientRegister settings ParentRelayConfiguration reads, and the proxy
// each transfer uses.
//
//   UpdateProxyKeys();                               // once, at start-up
//   options.proxyURL = GetProxyURLForRequest(false); // per transfer; empty: direct
//
// Which hosts bypass the proxy is the transfer's business: the requester
// hands the exception list to it as its no-proxy list.
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// The start-up step: converts the server-form proxy key, or else moves its
// exception list. Never throws; a failure is logged on a critical line.
void UpdateProxyKeys();
// Converts a non-empty server-form "Proxy" value; false when there is none.
bool MigrateServerProxyKey();
// With a ClientRegister proxy server configured, moves the server-form
// exception list; false when no proxy server is configured.
bool MoveServerProxyExceptionList();
// Splits the address into server and port and writes every ClientRegister
// proxy setting. The password goes (encrypted) to the protected value store.
void ApplyProxySettings(UStringRef<UTF8> address, UStringRef<UTF8> user, UStringRef<UTF8> password,
                        UStringRef<UTF8> exceptionList, UStringRef<UTF8> secureTunnel,
                        UStringRef<UTF8> authMethods, UStringRef<UTF8> downstream);
void WriteProxySettings(UStringRef<UTF8> server, UStringRef<UTF8> port, UStringRef<UTF8> user,
                        UStringRef<UTF8> password);
// The proxy for one transfer ("server:port", with credentials when a user and
// password are configured), or empty for a direct transfer. A downstream
// transfer uses the proxy only when ProxyUseForDownstreamComm allows it.
CopiedUString<UTF8> GetProxyURLForRequest(bool downstream);
// The same from settings already read (a ParentRelayConfiguration); logs the
// same lines.
class ProxyInfo;
CopiedUString<UTF8> ProxyURLForRequest(const ProxyInfo& proxy, bool downstream);
