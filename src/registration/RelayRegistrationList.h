#pragma once
// RelayRegistrationList: the relay's registration list. All registrations are
// kept in memory (ordered by computer ID); every change also goes into a
// pending map, which CommitPendingRegistrations writes to the registration
// database (registrationlist.db, table COMPUTER_REGISTRATIONS) in one
// transaction. The database is loaded in the constructor and written once
// more by the destructor.
//
//   MigrateRegistrationListFile();                       // before the list exists
//   RelayRegistrationList list(GetRegistrationListDatabaseLocation());
//   list.Register(request, peer);                        // memory only
//   list.CommitPendingRegistrations();                   // periodic task
//
// Registrations older than the expiration period count as expired for the
// queries that say so; they are removed only by DeleteRegistration and, when
// PermanentExpirationPeriodDays is set, by RemoveExpiredRegistrations.
//
// One recursive lock guards the maps; database work happens outside it,
// except for the permanent expiry. The lookups by address answer from an
// index kept beside the map (RegistrationAddressIndex), under a lock of its
// own, without a walk of the list. A commit and a deletion never overlap, so
// a deleted computer's pending copy cannot bring its row back.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/locations/FileLocation.h"
#include "registration/ClientRegistrationList.h"
#include "registration/RegistrationAddressIndex.h"
#include "registration/RegistrationWatcher.h"

using TimeInterval = std::int64_t;

class RelayRegistrationList : public ClientRegistrationList {
 public:
  using RegistrationMap = std::map<std::uint64_t, ClientRegistration>;

  // Loads the database at the location (which must be at the current schema).
  RelayRegistrationList(const FileLocation& database, TimeInterval expirationPeriod);
  // The expiration period from ClientRegistrationExpirationPeriod.
  explicit RelayRegistrationList(const FileLocation& database);
  // Writes what is pending; a failure is logged, never thrown.
  ~RelayRegistrationList() override;
  RelayRegistrationList(const RelayRegistrationList&) = delete;
  RelayRegistrationList& operator=(const RelayRegistrationList&) = delete;

  std::uint32_t GetReplicationServerID() override;
  std::uint64_t Register(const RegistrationRequest& request, const IPAddress& client) override;
  void DeleteRegistration(std::uint64_t computerID) override;
  std::uint32_t CountChildren(std::uint64_t parentID, std::uint32_t limit) override;
  std::uint32_t CountChildRelays(std::uint64_t parentID) override;
  bool HasRegistration(std::uint64_t computerID) override;
  bool IsRelay(std::uint64_t computerID) override;
  bool IsChildOf(std::uint64_t computerID, std::uint64_t parentID) override;
  bool IsRegistered(std::uint64_t computerID) override;
  std::vector<std::uint64_t> GetRegisteredComputerIDs() override;
  std::set<std::uint64_t> FilterRegistered(const std::vector<std::uint64_t>& ids) override;
  std::vector<std::uint64_t> FilterUnknown(const std::vector<std::uint64_t>& ids) override;
  std::pair<RegistrationRoute, std::uint64_t> GetRoute(std::uint64_t computerID) override;
  std::pair<RegistrationRoute, std::uint64_t> GetRoute(std::uint64_t computerID, std::uint64_t ownID) override;
  NotificationTargets GetNotifyAllTargets() override;
  NotificationTargets GetWakeOnLANForwarderTargets(const IPSubnet& subnet) override;
  RouteGroups GroupByRoute(const std::vector<ComputerVersion>& entries) override;
  std::vector<ClientRegistration> GetAllRegistrations() override;
  bool GetRegistration(std::uint64_t computerID, ClientRegistration& out) override;
  bool GetSubnets(std::uint64_t computerID, std::optional<IPSubnet>& subnet,
                  std::optional<IPSubnet>& persistentSubnet) override;
  bool GetAddresses(std::uint64_t computerID, IPAddress& address, std::optional<IPAddress>& persistent,
                    std::optional<IPSubnet>& persistentSubnet) override;
  bool GetAddress(std::uint64_t computerID, IPAddress& address, bool preferPersistent) override;
  bool GetAddressAndCustomCA(std::uint64_t computerID, IPAddress& address, bool& useCustomCA) override;
  bool GetNotificationHost(std::uint8_t serverKey, CopiedUString<UTF8>& host) override;
  std::uint64_t FindComputerByPersistentAddress(const IPAddress& address) override;
  std::uint64_t FindComputerByAddress(const IPAddress& address) override;
  std::uint64_t FindRelayByAddress(const IPAddress& address) override;
  // Whether a relay registered from the address is there, unexpired, by
  // any way but through the DMZ tunnel whose far end is `tunnel`: directly,
  // or through another tunnel. Answered from the index, like the two above.
  bool HasRelayOutsideTunnel(const IPAddress& address, const IPAddress& tunnel);
  std::vector<std::uint64_t> FilterRegisteredThroughRelayAt(const IPAddress& address,
                                                            const std::vector<std::uint64_t>& computers) override;
  void ApplyReplicationServerList() override;
  bool GetUseCustomCA(std::uint64_t computerID) override;
  void SetUseCustomCA(std::uint64_t computerID, bool useCustomCA) override;

  // The noted own ID, else the agent's ComputerId setting (read each time).
  std::uint64_t GetComputerID() override;
  void SetComputerID(std::uint64_t id) { ownComputerID_.store(id); }

  // Told of each registration after it is recorded; null for none. The
  // watcher must outlive every Register call that may see it.
  void SetWatcher(RegistrationWatcher* watcher) { watcher_.store(watcher); }

  // Brings the database file to the current schema (migrating older ones).
  static void CreateOrMigrateSchema(const FileLocation& database);
  // Body of the task "CommitUpdatedRegistrations".
  void CommitPendingRegistrations();
  // Body of the task "RemoveExpiredRegistrations".
  void RemoveExpiredRegistrations();
  std::uint32_t PermanentExpirationPeriodDays();
  std::size_t PendingCount();
  // How many registrations the address lookups (FindComputerByAddress,
  // FindRelayByAddress, HasRelayOutsideTunnel) looked at so far: what they
  // cost, for tests.
  std::uint64_t AddressLookupSteps() const { return index_.LookupSteps(); }

  // Test seam: the clock of registration times and expiry (microseconds since
  // 1970); null restores the local time.
  static void SetClockForTesting(std::int64_t (*clock)());
  static std::int64_t CurrentTime();

 private:
  void LoadRegistrations();
  // The file of the DMZ tunnels registrations came through, beside the
  // registration database; read after the registrations, written after
  // them (with databaseWriteMutex_ held).
  FileLocation TunnelDatabase() const;
  void LoadTunnelMarks();
  void WriteTunnelMarks(const std::map<std::uint64_t, ClientRegistration>& written);
  // Registrations before this time are expired.
  std::int64_t ExpiryCutoff() const;
  bool IsExpired(const ClientRegistration& entry) const;
  const ClientRegistration* Find(std::uint64_t computerID) const;
  const ClientRegistration* FindReachingEntry(std::uint64_t computerID, std::uint64_t ownID) const;
  std::uint64_t FindByAddress(const IPAddress& address, bool relaysOnly);
  std::vector<std::uint64_t> FindWakeOnLANForwarders(const IPSubnet& subnet);
  void AddTargets(const std::vector<std::uint64_t>& ids, NotificationTargets& targets);

  TimeInterval expirationPeriod_;
  std::atomic<std::uint64_t> ownComputerID_{0};
  std::atomic<RegistrationWatcher*> watcher_{nullptr};
  // Every registration and every question about the list takes it: a plain
  // (recursive) mutex, which sleeps in the kernel only when it is contended,
  // instead of a lock that keeps its owner under a condition variable.
  std::recursive_mutex lock_;
  RegistrationMap registrations_;
  // The registrations by address, in step with registrations_ (changed
  // only under lock_), with a lock of its own for the lookups.
  RegistrationAddressIndex index_;
  RegistrationMap pending_;
  std::uint32_t permanentExpirationDays_ = 0;
  FileLocation database_;
  // Held by a commit from taking pending to the end of its write, and by a
  // deletion: the two never interleave.
  std::mutex databaseWriteMutex_;
  // The tunnel file's rows: the computers it holds one for, and the rows
  // still to write (none: to delete). Under databaseWriteMutex_, or in the
  // constructor.
  struct TunnelRow {
    IPAddress address;
    std::int64_t seconds = 0;
    IPAddress tunnel;
  };
  std::set<std::uint64_t> tunnelRowsStored_;
  std::map<std::uint64_t, std::optional<TunnelRow>> tunnelPending_;
};

// Moves the old registration list text file into the database (once: the
// file is removed afterwards) after bringing the database to the current
// schema. Entries that cannot be written are logged and skipped.
void MigrateRegistrationListFile();
