#pragma once
// ClientRegistrationList: the relay's record of every computer registered
// through it (clients and child relays, directly below or further down), one
// entry per computer ID, and the routes the notification code takes to reach
// them. RelayRegistrationList (registration/RelayRegistrationList.h) is the
// relay's implementation; everything else holds this interface.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "foundation/net/IPAddress.h"
#include "foundation/net/IPSubnet.h"
#include "foundation/numbers/ManyVersion.h"
#include "foundation/text/UString.h"
#include "registration/VersionNumber.h"

struct RegistrationRequest;

struct ClientRegistration {
  std::uint64_t ComputerID = 0;
  std::uint64_t ParentID = 0;
  bool IsRelay = false;
  bool IsProxyDevice = false;
  bool HardwareTypeFlag = false;
  bool IsWakeOnLANForwarder = false;
  IPAddress Address;
  std::optional<IPSubnet> Subnet;
  std::optional<std::uint64_t> MACAddress;
  std::optional<CopiedUString<UTF8>> MacListText;
  std::optional<CopiedUString<UTF8>> HardwareInfoText;
  VersionNumber ClientVersion;
  VersionNumber RelayVersion;
  std::int64_t RegistrationTime = 0;  // microseconds since 1970
  std::uint32_t SequenceNumber = 0;
  std::optional<IPAddress> PersistentIPAddress;
  std::optional<IPSubnet> PersistentSubnet;
  bool UseCustomCA = false;
  std::optional<CopiedUString<UTF8>> ADIDText;
  // The far end of the DMZ tunnel a relay's registration came through (the
  // DMZ relay as this relay's tunnel knows it); none for one that came
  // directly, for one whose far end could not be read, and for any computer
  // that is no relay. A stream of that tunnel may be taken for a relay
  // registered through it, never for one registered any other way.
  std::optional<IPAddress> DMZTunnel;

  static ClientRegistration FromRequest(const RegistrationRequest& request, const IPAddress& client,
                                        std::int64_t time);
};

enum class RegistrationRoute : std::int32_t { Unreachable = 0, Direct = 1, ViaChildRelay = 2, ViaProxy = 3 };

struct NotificationTargets {
  std::vector<std::pair<RegistrationRoute, std::uint64_t>> RoutedTargets;
  std::vector<std::uint64_t> DirectTargets;
};

struct ComputerVersion {
  std::uint64_t ComputerID = 0;
  ManyVersion Version;
};

struct RouteGroups {
  std::map<std::pair<RegistrationRoute, std::uint64_t>, std::vector<ComputerVersion>> Groups;
  std::vector<ComputerVersion> DirectEntries;
};

class ClientRegistrationList {
 public:
  virtual ~ClientRegistrationList() = default;

  // Server side only; the relay raises RequirementFailure.
  virtual std::uint32_t GetReplicationServerID() = 0;
  virtual std::uint64_t Register(const RegistrationRequest& request, const IPAddress& client) = 0;
  virtual void DeleteRegistration(std::uint64_t computerID) = 0;
  virtual std::uint32_t CountChildren(std::uint64_t parentID, std::uint32_t limit) = 0;
  virtual std::uint32_t CountChildRelays(std::uint64_t parentID) = 0;
  virtual bool HasRegistration(std::uint64_t computerID) = 0;
  virtual bool IsRelay(std::uint64_t computerID) = 0;
  virtual bool IsChildOf(std::uint64_t computerID, std::uint64_t parentID) = 0;
  virtual bool IsRegistered(std::uint64_t computerID) = 0;
  virtual std::vector<std::uint64_t> GetRegisteredComputerIDs() = 0;
  virtual std::set<std::uint64_t> FilterRegistered(const std::vector<std::uint64_t>& ids) = 0;
  virtual std::vector<std::uint64_t> FilterUnknown(const std::vector<std::uint64_t>& ids) = 0;
  virtual std::pair<RegistrationRoute, std::uint64_t> GetRoute(std::uint64_t computerID) = 0;
  // The same, the relay's own computer ID given (read once for many).
  virtual std::pair<RegistrationRoute, std::uint64_t> GetRoute(std::uint64_t computerID, std::uint64_t ownID) = 0;
  virtual NotificationTargets GetNotifyAllTargets() = 0;
  virtual NotificationTargets GetWakeOnLANForwarderTargets(const IPSubnet& subnet) = 0;
  virtual NotificationTargets GetTargetsFor(const std::set<std::uint32_t>& ids);
  virtual RouteGroups GroupByRoute(const std::vector<ComputerVersion>& entries) = 0;
  virtual std::vector<ClientRegistration> GetAllRegistrations() = 0;
  virtual bool GetRegistration(std::uint64_t computerID, ClientRegistration& out) = 0;
  // The entry's reported and persistent subnets alone, for callers that ask
  // for many computers in a row (the peer-sharing tracker filters every row
  // of a file by subnet); false when the list holds no entry. The base reads
  // the whole entry.
  virtual bool GetSubnets(std::uint64_t computerID, std::optional<IPSubnet>& subnet,
                          std::optional<IPSubnet>& persistentSubnet);
  virtual bool GetAddresses(std::uint64_t computerID, IPAddress& address, std::optional<IPAddress>& persistent,
                            std::optional<IPSubnet>& persistentSubnet) = 0;
  virtual bool GetAddress(std::uint64_t computerID, IPAddress& address, bool preferPersistent) = 0;
  virtual bool GetAddressAndCustomCA(std::uint64_t computerID, IPAddress& address, bool& useCustomCA) = 0;
  virtual bool GetNotificationHost(std::uint8_t serverKey, CopiedUString<UTF8>& host) = 0;
  virtual std::uint64_t FindComputerByPersistentAddress(const IPAddress&) { return 0; }
  // A current registration made from the address (never found by its
  // persistent address, which says only where it is reached); 0 when there
  // is none.
  virtual std::uint64_t FindComputerByAddress(const IPAddress&) { return 0; }
  // The same among the relays alone: clients registered through a relay
  // below may share its address, and may come first.
  virtual std::uint64_t FindRelayByAddress(const IPAddress&) { return 0; }
  // Of `computers`, those a relay registered from the address stands for:
  // that relay itself and every computer registered through it, further
  // down too (the first computer of its chain of parents below this relay is
  // that relay). A relay whose registration expired stands for none. Order
  // and repeats are kept.
  virtual std::vector<std::uint64_t> FilterRegisteredThroughRelayAt(const IPAddress&,
                                                                    const std::vector<std::uint64_t>&) {
    return {};
  }
  virtual void AttachTracker() {}
  virtual void ApplyReplicationServerList() = 0;
  virtual bool GetUseCustomCA(std::uint64_t) { return false; }
  virtual void SetUseCustomCA(std::uint64_t, bool) {}

  // The relay's own computer ID.
  virtual std::uint64_t GetComputerID() = 0;
};

// Same family byte, sixteen bytes, zone text and prefix length.
bool SameSubnet(const IPSubnet& a, const IPSubnet& b);
