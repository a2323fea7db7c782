#include "formats/url/ReplicationServer.h"

#include "formats/url/URLInfo.h"

ReplicationServer::ReplicationServer(std::uint32_t serverID, UStringRef<UTF8> serverURL,
                                     TimeInterval refreshInterval, TimePoint lastUpdateTime,
                                     std::uint32_t lastUpdateServerID)
    : ServerID(serverID),
      ServerURL(serverURL),
      RefreshInterval(refreshInterval),
      LastUpdateTime(lastUpdateTime),
      LastUpdateServerID(lastUpdateServerID),
      Connected(true) {
  TakeHostAndPortFromURL();
}

void ReplicationServer::TakeHostAndPortFromURL() {
  const URLInfo url(ServerURL.Ref());
  ServerName.Assign(url.Host());
  ServerPort = url.HasPort() ? url.Port() : PortWithoutPortPart;
}
