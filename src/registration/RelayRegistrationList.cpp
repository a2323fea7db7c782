/*
 * Keeps the latest registration of each computer in a map, with a second map of entries waiting to
 * be committed to the database and an index that answers some lookups without the list's lock.
 * Register feeds all three; the destructor commits what is still waiting. Expiry is judged on
 * reading, against a cutoff computed from the current time, so an expired entry can still be in
 * the map and some methods deliberately count it. The route methods follow ParentID from entry to
 * entry to find which direct child leads to a computer.
 */
#include "registration/RelayRegistrationList.h"

#include <cstring>

#include "crypto/setup/CurrentTime.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/RegistrationRequest.h"
#include "settings/TypedSettings.h"

namespace {

// Null means the real clock. It is atomic because it is shared by all lists and may be read on
// several threads.
std::atomic<std::int64_t (*)()> testClock{nullptr};

std::int64_t Now() { return RelayRegistrationList::CurrentTime(); }

[[noreturn]] void NotOnTheRelay(std::uint32_t line) { ThrowRequirementFailure("c/RelayRegistrationList", line, "false"); }

std::optional<CopiedUString<UTF8>> TextIfAny(const CopiedUString<UTF8>& text) {
  if (text.IsEmpty()) return std::nullopt;
  return text;
}

// Whether the entry's registration came from the address (an IPv4 address
// and its mapped form alike), as the index places it: its persistent address
// is only where it is reached.
bool RegisteredAt(const ClientRegistration& entry, const IPAddress& address) {
  IPAddress from = entry.Address;
  IPAddress asked = address;
  from.UnmapIPv4();
  asked.UnmapIPv4();
  return from.IsIdentical(asked);
}

// Puts the node's entry into the map; an entry already there under its key
// takes the new value and its old one goes back in the node. The entry as
// placed.
ClientRegistration& PlaceNode(RelayRegistrationList::RegistrationMap& map,
                              RelayRegistrationList::RegistrationMap::node_type& node) {
  // On success the caller's node is left empty, which is how Register tells a new computer from a
  // known one. If the key exists, insert changes nothing and hands the node back, so the values
  // are swapped and the node then carries the old entry out.
  auto placed = map.insert(std::move(node));
  if (placed.inserted) return placed.position->second;
  std::swap(placed.position->second, placed.node.mapped());
  node = std::move(placed.node);
  return placed.position->second;
}

}  // namespace

// Both parts must agree: two subnets with the same network address but prefix lengths 8 and 16 are
// different.
bool SameSubnet(const IPSubnet& a, const IPSubnet& b) {
  return a.PrefixLength() == b.PrefixLength() && a.Network().IsIdentical(b.Network());
}

ClientRegistration ClientRegistration::FromRequest(const RegistrationRequest& request, const IPAddress& client,
                                                   std::int64_t time) {
  ClientRegistration r;
  r.ComputerID = request.ComputerID;
  r.ParentID = request.ParentID;
  r.IsRelay = request.IsRelay;
  r.SequenceNumber = request.SequenceNumber;
  r.ClientVersion = request.ClientVersion;
  r.RelayVersion = request.RelayVersion;
  r.HardwareTypeFlag = request.HardwareTypeFlag;
  r.IsProxyDevice = request.RequiresProxy;
  r.UseCustomCA = request.UseCustomCA;
  // Only a relay is marked with its tunnel: a stream of a tunnel is taken
  // for a relay registered through it, never for a client, and a DMZ relay
  // registers its clients by the thousand. A far end that could not be read
  // names no tunnel (every such one would share one mark): the relay is then
  // taken for no stream of any tunnel, as one registered directly.
  if (request.IsRelay && request.DMZTunnel && request.DMZTunnel->IsValid()) r.DMZTunnel = request.DMZTunnel;
  // The address the request came from is stored as it is, possibly in IPv4-mapped form;
  // RegisteredAt therefore unmaps copies before it compares.
  r.Address = client;
  r.RegistrationTime = time;
  // Only the first adapter counts; without one the forwarder mark, subnet and MAC address keep
  // their defaults.
  if (const auto adapter = request.FirstAdapter()) {
    r.IsWakeOnLANForwarder = adapter->StatusFlag();
    r.Subnet = adapter->Subnet();
    r.MACAddress = adapter->MAC();
  }
  r.MacListText = TextIfAny(request.MacListText);
  r.HardwareInfoText = TextIfAny(request.HardwareInfoText);
  r.ADIDText = TextIfAny(request.ADIDText);
  // The persistent subnet is considered only when an address text was sent. An address that does
  // not parse leaves PersistentIPAddress unset, but the subnet is still read.
  if (!request.PersistentAddressText.IsEmpty()) {
    IPAddress persistent(request.PersistentAddressText.Ref());
    if (persistent.IsValid()) {
      persistent.UnmapIPv4();
      r.PersistentIPAddress = persistent;
    }
    if (!request.PersistentSubnetText.IsEmpty()) {
      try {
        r.PersistentSubnet = IPSubnet::Parse(request.PersistentSubnetText.Ref());
      } catch (const std::exception&) {
        if (IsLogCategoryEnabled("debug"))
          LogMessage("debug") << "Discarding the subnet override value for persistent connection to client "
                              << std::to_string(r.ComputerID).c_str() << " because is invalid.";
      }
    }
    // The subnet sent as text has precedence; the first persistent adapter's subnet fills in when
    // that text was empty or did not parse.
    if (!r.PersistentSubnet) {
      if (const auto adapter = request.FirstPersistentAdapter()) r.PersistentSubnet = adapter->Subnet();
    }
  }
  return r;
}

// Unreachable computers are left out without notice, so the result can hold fewer targets than
// there were ids.
NotificationTargets ClientRegistrationList::GetTargetsFor(const std::set<std::uint32_t>& ids) {
  NotificationTargets targets;
  for (const std::uint32_t id : ids) {
    const auto [route, via] = GetRoute(id);
    if (route == RegistrationRoute::Direct)
      targets.DirectTargets.push_back(via);
    else if (route != RegistrationRoute::Unreachable)
      targets.RoutedTargets.emplace_back(route, via);
  }
  return targets;
}

RelayRegistrationList::RelayRegistrationList(const FileLocation& database, TimeInterval expirationPeriod)
    : expirationPeriod_(expirationPeriod), database_(database) {
  // Loading comes last, when the period and the database location are already in place.
  LoadRegistrations();
}

RelayRegistrationList::RelayRegistrationList(const FileLocation& database)
    : RelayRegistrationList(database, ClientRegisterSettings().GetRegistrationExpirationPeriod()) {}

RelayRegistrationList::~RelayRegistrationList() {
  // An exception leaving a destructor would end the process, so everything is caught here. The log
  // call has its own try block because it can throw as well.
  try {
    CommitPendingRegistrations();
  } catch (const std::exception& e) {
    try {
      if (IsLogCategoryEnabled("critical"))
        LogMessage("critical") << "Failed to commit pending registrations: " << e.what();
    } catch (...) {
    }
  } catch (...) {
  }
}

void RelayRegistrationList::SetClockForTesting(std::int64_t (*clock)()) { testClock.store(clock); }

std::int64_t RelayRegistrationList::CurrentTime() {
  // The pointer is read once into a local, so a clock reset to null by another thread cannot slip
  // in between the test and the call.
  std::int64_t (*clock)() = testClock.load();
  return clock != nullptr ? clock() : CurrentLocalTimePoint();
}

std::int64_t RelayRegistrationList::ExpiryCutoff() const {
  // The integer division drops the part of the period below 1'000'000: with a period of 2'500'000
  // and a time of 10'000'000 the cutoff is 8'000'000, not 7'500'000.
  return Now() - (expirationPeriod_ / 1'000'000) * 1'000'000;
}

bool RelayRegistrationList::IsExpired(const ClientRegistration& entry) const {
  // An entry exactly at the cutoff is still valid; only an older one is expired.
  return entry.RegistrationTime < ExpiryCutoff();
}

// The caller must hold the lock and may use the pointer only while holding it, since a later
// Register can swap the value behind it. Expired entries are found too; callers that care must ask
// IsExpired.
const ClientRegistration* RelayRegistrationList::Find(std::uint64_t computerID) const {
  const auto found = registrations_.find(computerID);
  return found == registrations_.end() ? nullptr : &found->second;
}

// This and the next three methods of the interface have no meaning on a relay and throw when
// called; each passes its own line so that the failure shows which one it was.
std::uint32_t RelayRegistrationList::GetReplicationServerID() { NotOnTheRelay(__LINE__); }
std::uint32_t RelayRegistrationList::CountChildren(std::uint64_t, std::uint32_t) { NotOnTheRelay(__LINE__); }
std::uint32_t RelayRegistrationList::CountChildRelays(std::uint64_t) { NotOnTheRelay(__LINE__); }
void RelayRegistrationList::ApplyReplicationServerList() { NotOnTheRelay(__LINE__); }

std::uint64_t RelayRegistrationList::Register(const RegistrationRequest& request, const IPAddress& client) {
  // Every registration passes through the list's lock, so the entries and
  // the map nodes holding them are made before it is taken, and the copies
  // they replace are freed after it is let go: under the lock only nodes
  // are linked and values swapped.
  RegistrationMap listed;
  listed.emplace(request.ComputerID, ClientRegistration::FromRequest(request, client, Now()));
  // Each map needs a node of its own, so the entry is copied for the pending map; extracting the
  // nodes then lets them be moved into the real maps without an allocation.
  RegistrationMap queued(listed);
  RegistrationMap::node_type listedNode = listed.extract(listed.begin());
  RegistrationMap::node_type queuedNode = queued.extract(queued.begin());
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const ClientRegistration& placed = PlaceNode(registrations_, listedNode);
    // After PlaceNode the node holds the replaced entry, or is empty for a new computer. Computer
    // 42's first registration passes null here, its second passes the first entry, so the index
    // can drop the old one. Updating under the list's lock keeps index and map in the same order
    // when two registrations race.
    index_.Replace(listedNode.empty() ? nullptr : &listedNode.mapped(), placed);
    // A computer that registers again before the commit replaces its waiting entry, so only the
    // latest is written.
    PlaceNode(pending_, queuedNode);
  }
  // A registration from the relay's own client tells the relay its computer ID, which
  // GetComputerID needs for the routes.
  if (request.FromLoopbackClient) SetComputerID(request.ComputerID);
  // Read once, so the pointer tested is the pointer called even if SetWatcher runs meanwhile.
  if (RegistrationWatcher* watcher = watcher_.load())
    watcher->ComputerRegistered(request.ComputerID, request.IsRelay, client);
  return request.ComputerID;
}

bool RelayRegistrationList::HasRegistration(std::uint64_t computerID) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Expired entries count here, unlike in IsRegistered.
  return Find(computerID) != nullptr;
}

bool RelayRegistrationList::IsRelay(std::uint64_t computerID) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const ClientRegistration* e = Find(computerID);
  // Expiry is not considered: a relay that has been silent for long is still reported as a relay.
  return e != nullptr && e->IsRelay;
}

bool RelayRegistrationList::IsChildOf(std::uint64_t computerID, std::uint64_t parentID) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const ClientRegistration* e = Find(computerID);
  return e != nullptr && e->ParentID == parentID;
}

bool RelayRegistrationList::IsRegistered(std::uint64_t computerID) {
  // From the index, without the list's lock: the server's client check asks
  // this on its thread, and the list's lock may be held through the
  // permanent expiry's database work.
  return index_.IsRegistered(computerID, ExpiryCutoff());
}

std::vector<std::uint64_t> RelayRegistrationList::GetRegisteredComputerIDs() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, e] : registrations_)
    if (!IsExpired(e)) ids.push_back(id);
  return ids;
}

std::set<std::uint64_t> RelayRegistrationList::FilterRegistered(const std::vector<std::uint64_t>& ids) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The set folds repeated ids into one; unknown and expired computers are both missing from it.
  std::set<std::uint64_t> out;
  for (const std::uint64_t id : ids) {
    const ClientRegistration* e = Find(id);
    if (e != nullptr && !IsExpired(*e)) out.insert(id);
  }
  return out;
}

std::vector<std::uint64_t> RelayRegistrationList::FilterUnknown(const std::vector<std::uint64_t>& ids) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<std::uint64_t> out;
  for (const std::uint64_t id : ids)
    if (Find(id) == nullptr) out.push_back(id);
  return out;
}

std::vector<ClientRegistration> RelayRegistrationList::GetAllRegistrations() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The entries are copied, so the caller can work on them after the lock is released while
  // registrations go on.
  std::vector<ClientRegistration> out;
  for (const auto& [id, e] : registrations_)
    if (!IsExpired(e)) out.push_back(e);
  return out;
}

bool RelayRegistrationList::GetRegistration(std::uint64_t computerID, ClientRegistration& out) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const ClientRegistration* e = Find(computerID);
  // On false the caller's entry is left untouched. An expired entry is still delivered.
  if (e == nullptr) return false;
  out = *e;
  return true;
}

bool ClientRegistrationList::GetSubnets(std::uint64_t computerID, std::optional<IPSubnet>& subnet,
                                        std::optional<IPSubnet>& persistentSubnet) {
  ClientRegistration entry;
  // Works for any list through GetRegistration, at the price of copying the whole entry.
  if (!GetRegistration(computerID, entry)) return false;
  subnet = entry.Subnet;
  persistentSubnet = entry.PersistentSubnet;
  return true;
}

bool RelayRegistrationList::GetSubnets(std::uint64_t computerID, std::optional<IPSubnet>& subnet,
                                       std::optional<IPSubnet>& persistentSubnet) {
  // Reads the two subnets in place under the lock and so avoids the full copy made by the base
  // class. Both outputs are overwritten, with none where the entry has none.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const ClientRegistration* e = Find(computerID);
  if (e == nullptr) return false;
  subnet = e->Subnet;
  persistentSubnet = e->PersistentSubnet;
  return true;
}

bool RelayRegistrationList::GetAddresses(std::uint64_t computerID, IPAddress& address,
                                         std::optional<IPAddress>& persistent,
                                         std::optional<IPSubnet>& persistentSubnet) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const ClientRegistration* e = Find(computerID);
  if (e == nullptr) return false;
  address = e->Address;
  // The two persistent outputs are written only when the entry has a value, so a caller should
  // pass them in empty or it will read what was there before.
  if (e->PersistentIPAddress) persistent = e->PersistentIPAddress;
  if (e->PersistentSubnet) persistentSubnet = e->PersistentSubnet;
  return true;
}

bool RelayRegistrationList::GetAddress(std::uint64_t computerID, IPAddress& address, bool preferPersistent) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const ClientRegistration* e = Find(computerID);
  // An expired entry gives no address here, whereas GetAddresses still reports it.
  if (e == nullptr || IsExpired(*e)) return false;
  // The persistent address is a preference, not a condition: a computer without one is answered
  // with the address it registered from.
  address = preferPersistent && e->PersistentIPAddress ? *e->PersistentIPAddress : e->Address;
  return true;
}

bool RelayRegistrationList::GetAddressAndCustomCA(std::uint64_t computerID, IPAddress& address, bool& useCustomCA) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const ClientRegistration* e = Find(computerID);
  if (e == nullptr || IsExpired(*e)) return false;
  address = e->Address;
  useCustomCA = e->UseCustomCA;
  return true;
}

// The relay names no notification host; the output text is left as it was.
bool RelayRegistrationList::GetNotificationHost(std::uint8_t, CopiedUString<UTF8>&) { return false; }

std::uint64_t RelayRegistrationList::FindComputerByPersistentAddress(const IPAddress& address) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Walks the whole list under the lock. The address is compared as given, while FromRequest
  // stores the unmapped form, so an IPv4 address should be passed unmapped. 0 means that no
  // current registration matches.
  for (const auto& [id, e] : registrations_)
    if (e.PersistentIPAddress && e.PersistentIPAddress->IsIdentical(address) && !IsExpired(e)) return id;
  return 0;
}

std::uint64_t RelayRegistrationList::FindComputerByAddress(const IPAddress& address) {
  return FindByAddress(address, false);
}

std::uint64_t RelayRegistrationList::FindRelayByAddress(const IPAddress& address) {
  return FindByAddress(address, true);
}

std::uint64_t RelayRegistrationList::FindByAddress(const IPAddress& address, bool relaysOnly) {
  // From the index alone, without the list's lock: asked on the server's
  // thread, it must not wait for a walk of the list elsewhere.
  return index_.Find(address, relaysOnly, ExpiryCutoff());
}

bool RelayRegistrationList::HasRelayOutsideTunnel(const IPAddress& address, const IPAddress& tunnel) {
  return index_.HasRelayOutside(address, tunnel, ExpiryCutoff());
}

std::vector<std::uint64_t> RelayRegistrationList::FilterRegisteredThroughRelayAt(
    const IPAddress& address, const std::vector<std::uint64_t>& computers) {
  // The relays below forward the registrations of everything below them,
  // each naming the relay it came through as its parent, and they come from
  // the address of the relay directly below this one (bulk ones too): a
  // computer's chain of parents ends at that relay. Computers registered
  // directly from the same address (behind one NAT) are no relay's. The
  // lock is taken for each computer, so that registrations go on between
  // the computers of a long list.
  const std::uint64_t ownID = GetComputerID();
  std::vector<std::uint64_t> through;
  for (const std::uint64_t id : computers) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // With own ID 1, relay 10 under 1, relay 20 under 10 and computer 30 under 20, the chain of 30
    // ends at 10, so the address of 10 decides. Relay 10 itself is included as well, its chain
    // being just itself. Only the expiry of the entry at the end is checked, not that of the
    // computer or the relays between.
    const ClientRegistration* reaching = FindReachingEntry(id, ownID);
    if (reaching != nullptr && reaching->IsRelay && RegisteredAt(*reaching, address) && !IsExpired(*reaching))
      through.push_back(id);
  }
  return through;
}

bool RelayRegistrationList::GetUseCustomCA(std::uint64_t computerID) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const ClientRegistration* e = Find(computerID);
  return e != nullptr && e->UseCustomCA;
}

void RelayRegistrationList::SetUseCustomCA(std::uint64_t computerID, bool useCustomCA) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto found = registrations_.find(computerID);
  // An unchanged value returns early, so that no needless database write is queued.
  if (found == registrations_.end() || found->second.UseCustomCA == useCustomCA) return;
  found->second.UseCustomCA = useCustomCA;
  // The pending map holds full entries, so the whole changed entry is copied, replacing one that
  // may already wait.
  pending_[computerID] = found->second;
}

std::uint64_t RelayRegistrationList::GetComputerID() {
  // The ID noted at run time has precedence over the configured one, and 0 stands for not known at
  // each step. The configured value is read as a 64-bit number first and through the other reader
  // only if that gives 0; the result is not noted, so the settings are asked again next time.
  const std::uint64_t noted = ownComputerID_.load();
  if (noted != 0) return noted;
  const std::uint64_t wide = ConfigurationNumber64(1, "KeystoneClient", "GlobalOptions", "ComputerId", 0).Value();
  if (wide != 0) return wide;
  return ConfigurationNumber(1, "KeystoneClient", "GlobalOptions", "ComputerId", 0).Value();
}

std::uint32_t RelayRegistrationList::PermanentExpirationPeriodDays() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return permanentExpirationDays_;
}

std::size_t RelayRegistrationList::PendingCount() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Counts computers, not registrations: one that registered three times since the last commit
  // counts once.
  return pending_.size();
}

// ---- routes ----------------------------------------------------------------

const ClientRegistration* RelayRegistrationList::FindReachingEntry(std::uint64_t computerID,
                                                                   std::uint64_t ownID) const {
  // The caller must hold the lock, for the walk and for as long as it uses the returned entry.
  const ClientRegistration* e = Find(computerID);
  if (e == nullptr) return nullptr;
  std::set<std::uint64_t> visited;
  // Climbs until the parent is 0 or this relay, and returns the entry reached, which is the
  // computer itself when it is directly below. Expired entries are climbed through like others.
  for (std::uint64_t parent = e->ParentID; parent != 0 && parent != ownID; parent = e->ParentID) {
    // If 5 names 6 as its parent and 6 names 5, the walk from 5 visits 6, then 5, and stops when 6
    // comes up again; without the set it would never end while holding the lock.
    if (!visited.insert(parent).second) return nullptr;  // a loop in the parent chain
    const ClientRegistration* up = Find(parent);
    if (up == nullptr) return nullptr;  // a broken chain
    e = up;
  }
  return e;
}

std::pair<RegistrationRoute, std::uint64_t> RelayRegistrationList::GetRoute(std::uint64_t computerID) {
  return GetRoute(computerID, GetComputerID());
}

std::pair<RegistrationRoute, std::uint64_t> RelayRegistrationList::GetRoute(std::uint64_t computerID,
                                                                          std::uint64_t ownID) {
  // Answered before the map is consulted, because the relay's own computer is direct even if it
  // has no entry, and its own parent must not be followed.
  if (computerID == ownID) return {RegistrationRoute::Direct, ownID};
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const ClientRegistration* e = FindReachingEntry(computerID, ownID);
  if (e == nullptr) return {RegistrationRoute::Unreachable, 0};
  // The order matters: a relay that is also marked as a proxy device is reached as a relay. A
  // child relay asked for by its own ID gets itself as the way.
  if (e->IsRelay) return {RegistrationRoute::ViaChildRelay, e->ComputerID};
  // Proxy routes carry 0 instead of an ID, so all computers reached this way share one route.
  if (e->IsProxyDevice) return {RegistrationRoute::ViaProxy, 0};
  if (e->ComputerID == computerID) return {RegistrationRoute::Direct, e->ComputerID};
  // The chain ended at another computer that is not marked as a relay. Since a computer below
  // named it as its parent, it is used as a child relay all the same.
  return {RegistrationRoute::ViaChildRelay, e->ComputerID};
}

NotificationTargets RelayRegistrationList::GetNotifyAllTargets() {
  const std::uint64_t ownID = GetComputerID();
  NotificationTargets targets;
  bool proxy = false;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& [id, e] : registrations_) {
    if (IsExpired(e)) continue;
    if (id == ownID) {
      targets.DirectTargets.push_back(id);
    } else if (e.ParentID == 0 || e.ParentID == ownID) {
      if (e.IsRelay)
        targets.RoutedTargets.emplace_back(RegistrationRoute::ViaChildRelay, id);
      else if (e.IsProxyDevice)
        proxy = true;
      else
        targets.DirectTargets.push_back(id);
    }
  }
  // Added once after the walk, however many proxy devices there are, as the proxy route names no
  // single computer.
  if (proxy) targets.RoutedTargets.emplace_back(RegistrationRoute::ViaProxy, 0);
  return targets;
}

std::vector<std::uint64_t> RelayRegistrationList::FindWakeOnLANForwarders(const IPSubnet& subnet) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, e] : registrations_)
    if (e.IsWakeOnLANForwarder && e.Subnet && SameSubnet(*e.Subnet, subnet) && !IsExpired(e)) ids.push_back(id);
  return ids;
}

void RelayRegistrationList::AddTargets(const std::vector<std::uint64_t>& ids, NotificationTargets& targets) {
  // GetRoute takes the lock anew for each id, so registrations can come in between. Routes are not
  // merged: two computers behind relay 10 add the same routed target twice.
  for (const std::uint64_t id : ids) {
    const auto [route, via] = GetRoute(id);
    if (route == RegistrationRoute::Direct)
      targets.DirectTargets.push_back(via);
    else if (route != RegistrationRoute::Unreachable)
      targets.RoutedTargets.emplace_back(route, via);
  }
}

NotificationTargets RelayRegistrationList::GetWakeOnLANForwarderTargets(const IPSubnet& subnet) {
  NotificationTargets targets;
  // The lock is free between the search and the routing, so a forwarder whose parent chain changes
  // meanwhile is routed by the newer state, or left out if it has become unreachable.
  AddTargets(FindWakeOnLANForwarders(subnet), targets);
  return targets;
}

RouteGroups RelayRegistrationList::GroupByRoute(const std::vector<ComputerVersion>& entries) {
  RouteGroups groups;
  for (const ComputerVersion& entry : entries) {
    // The pair of route and relay ID is the key of the group: entries for computers 5 and 6 behind
    // relay 10 land together under it, and those behind the proxy share the key with ID 0. Entries
    // keep their input order within a group, and unreachable ones are dropped.
    const auto route = GetRoute(entry.ComputerID);
    if (route.first == RegistrationRoute::Direct)
      groups.DirectEntries.push_back(entry);
    else if (route.first != RegistrationRoute::Unreachable)
      groups.Groups[route].push_back(entry);
  }
  return groups;
}
