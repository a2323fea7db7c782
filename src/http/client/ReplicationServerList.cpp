/*
 * Looks servers up with find, so an unknown ID throws instead of inserting an empty entry as
 * operator[] would.
 */
#include "http/client/ReplicationServerList.h"

#include "foundation/errors/Exceptions.h"

ReplicationServer& ReplicationServerList::Get(std::uint32_t serverID) {
  const auto found = servers_.find(serverID);
  if (found == servers_.end()) throw ExceptionPL(MakeRef("ReplicationServerList Error: ID Not Found"));
  return found->second;
}
