#include "relay/subsystems/ParentAddresses.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "formats/url/URLInfo.h"
#include "foundation/errors/Exceptions.h"
#include "http/client/ParentRelayConfiguration.h"
#include "settings/TypedSettings.h"
#include "sites/masthead/CurrentMasthead.h"

namespace {

// The host of a URL text; empty when it has none (or does not parse).
std::string HostOf(UStringRef<UTF8> url) {
  try {
    const URLInfo info(url);
    if (!info.HasAuthority()) return std::string();
    return std::string(AsStringView(info.HostAddress()));
  } catch (...) {
    return std::string();
  }
}

// Adds the addresses the host resolves to (may wait on the resolver). A
// name that does not exist adds nothing; a resolver that cannot answer now
// raises ExceptionPL, so that the peer judge keeps the addresses it found
// before instead of forgetting the relays above while it is down.
void AddHostAddresses(const std::string& host, std::vector<IPAddress>& found) {
  if (host.empty()) return;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int failure = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (failure == EAI_NONAME) return;
#ifdef EAI_NODATA
  if (failure == EAI_NODATA) return;
#endif
  if (failure != 0) throw ExceptionPL("Unable to resolve " + host + ": " + ::gai_strerror(failure));
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    const IPAddress address = IPAddress::FromSocketAddress(entry->ai_addr);
    if (address.IsValid() && std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
  }
  ::freeaddrinfo(list);
}

}  // namespace

std::vector<IPAddress> ResolveParentAddresses() {
  std::vector<IPAddress> found;
  const ParentRelayConfiguration parent;
  AddHostAddresses(HostOf(parent.GetRelayControlServerURL()), found);
  return found;
}

std::vector<IPAddress> ResolveAboveAddresses() {
  // Where the relay's parts reach upstream besides the relay control URL
  // (SetParentServerURLs writes them all, an administrator may set each),
  // and the root server: the host of the masthead's action site and the
  // root server URL the gather answers name.
  struct Named {
    std::int32_t scope;
    const char* application;
    const char* module;
    const char* variable;
  };
  static constexpr Named settings[] = {
      {2, "Keystone Server", "ClientRegister", "ParentRelayURL"},
      {2, "VLTRelay", "PostResults", "ParentRelayURL"},
      {2, "VLTGather", "Comm", "ParentRelayURL"},
      {2, "VLTRelay", "UploadManager", "ParentRelayHost"},
      {2, "VLTRelay", "UploadManager", "ParentURL"},
      {1, "Keystone Server", "GatherService", "DownloadMirror URL"},
      {1, "Keystone Server", "Installer", "Hostname"},
  };
  std::vector<std::string> hosts;
  const auto addHost = [&hosts](std::string host) {
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  };
  for (const Named& named : settings) {
    const ConfigurationString url(named.scope, named.application, named.module, named.variable, "");
    addHost(HostOf(url.Value().Ref()));
  }
  try {
    addHost(HostOf(CurrentMasthead::Instance().GetSiteURL().Ref()));
  } catch (...) {
    // No masthead in force yet: the next refresh asks again.
  }
  std::vector<IPAddress> found;
  for (const std::string& host : hosts) AddHostAddresses(host, found);
  return found;
}

bool IsParentAddress(const IPAddress& address) {
  std::vector<IPAddress> parent;
  try {
    parent = ResolveParentAddresses();
  } catch (const ExceptionPL&) {
    return false;  // the resolver cannot answer now: nobody is taken for the parent
  }
  return std::find(parent.begin(), parent.end(), address) != parent.end();
}
