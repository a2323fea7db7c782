#pragma once
// The deployment's replication servers by server ID. The relay's registration
// list supplies none, so in the relay the list is only built empty and searched.
//
//   ReplicationServerList list;
//   const ReplicationServer& s = list.Get(id);   // ExceptionPL when unknown
#include <cstdint>
#include <map>

#include "formats/url/ReplicationServer.h"
#include "platform/locations/FileLocation.h"

class ReplicationServerList {
 public:
  ReplicationServerList() = default;
  // ExceptionPL "ReplicationServerList Error: ID Not Found" for an unknown ID.
  ReplicationServer& Get(std::uint32_t serverID);
  // Adds or replaces the server under its ID.
  void Put(const ReplicationServer& server) { servers_[server.ServerID] = server; }
  const std::map<std::uint32_t, ReplicationServer>& Servers() const { return servers_; }

 private:
  FileLocation location_;
  std::map<std::uint32_t, ReplicationServer> servers_;
};
