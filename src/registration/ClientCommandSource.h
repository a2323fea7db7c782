#pragma once
// What the registration plug-in asks of the notification code: it queues the
// parent's NotifyClient and NotifyAllClients requests, and it answers a
// client's command poll with what the client was told since its last poll.
// The notification code implements it; the plug-in holds it by pointer, and
// without one those request types get the unknown-type answer.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/text/UString.h"

class CGIParameterMgr;
class IPAddress;

// The commands a computer was sent since it last polled.
struct ClientCommandState {
  bool ReRegister = false;
  bool ForceRefresh = false;
  bool ResendReport = false;
  std::uint32_t ResendReportMinimum = 0;
  std::uint32_t ResendReportMaximum = 0;
  // (type, payload), oldest first; a payload sent twice is listed twice.
  std::vector<std::pair<CopiedUString<UTF8>, CopiedUString<UTF8>>> PushNotifications;
  // Lower-case hex SHA-256 of a payload -> position of its newest entry.
  std::unordered_map<std::string, std::uint64_t> PushIndex;
};

// One site a command poll announces.
struct KnownSiteVersion {
  CopiedUString<UTF8> url;
  std::uint32_t expectedVersion = 0;
  std::uint32_t manyVersion = 0;  // 0: the site has plain versions
};

class ClientCommandSource {
 public:
  virtual ~ClientCommandSource() = default;
  // Builds the forwarded message from the request's parameters and queues
  // it; the parameter readers' exceptions pass to the caller.
  virtual void AddNotifyRequest(const CGIParameterMgr& parameters) = 0;
  // Removes and returns the computer's commands; an empty state when none.
  virtual ClientCommandState TakeClientCommands(std::uint64_t computerID) = 0;
  // Every site this relay gathers, by URL text.
  virtual std::vector<KnownSiteVersion> GetKnownSiteVersions() = 0;
  // The 32-bit hash of the computer's mailbox version (all zero when the
  // relay holds none for it).
  virtual std::uint32_t GetMailboxVersionHash(std::uint64_t computerID) = 0;
  // For a registering client that asks for a persistent connection: 0 when
  // it may open one, else why not (1 disabled, 2 no subnet known, 3 served
  // through its subnet, 4 the relay is full). Any connection it holds is
  // dropped, as it registers again.
  virtual int CheckPersistentEligibility(std::uint64_t /*computerID*/, const IPAddress& /*client*/) { return 1; }
};
