#pragma once
// ReplicationServer: one entry of the replication server list, the servers
// this relay may replicate from, each under a numeric id.
//
//   ReplicationServer s(3, MakeRef("http://[::1]:52311/"), OneHour, 0, 0);
//   s.ServerName   // "[::1]"
//   s.ServerPort   // 52311
//
// Host and port are always derived from the URL: once the URL is applied,
// whatever the list file said for ServerName and ServerPort is replaced.
//
// Caveat: a URL without a port gives port 80 whatever its scheme, https
// included. The port is bookkeeping of the list; code that connects to the
// server must go by the URL, not by ServerPort.
#include <cstdint>

#include "encoding/DateTime.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

class ReplicationServer {
 public:
  static constexpr std::uint32_t PortWithoutPortPart = 80;

  // An empty entry, for the list reader to fill.
  ReplicationServer() = default;
  // A connected entry for the URL; host and port come from the URL.
  // NoHostError or InvalidPortNumber (formats/url/URLInfo.h) when the URL has no
  // host or a port that is not a 32-bit decimal number: no entry is made.
  ReplicationServer(std::uint32_t serverID, UStringRef<UTF8> serverURL, TimeInterval refreshInterval,
                    TimePoint lastUpdateTime, std::uint32_t lastUpdateServerID);

  // Replaces ServerName and ServerPort with the host and port of ServerURL
  // (80 when the URL has no port, or only an empty one after ':'). An IPv6
  // host keeps its brackets; any 32-bit port is taken, also above 65535.
  // NoHostError (URL without an authority): nothing changes.
  // InvalidPortNumber: the new host is kept, the port stays as it was.
  void TakeHostAndPortFromURL();

  std::uint32_t ServerID = 0;
  CopiedUString<UTF8> ServerURL;
  CopiedUString<UTF8> ServerName;  // the host as written in the URL
  std::uint32_t ServerPort = 0;
  TimeInterval RefreshInterval = 0;
  TimePoint LastUpdateTime = 0;  // 0: the list has no time for the server
  std::uint32_t LastUpdateServerID = 0;
  bool Connected = false;
};
