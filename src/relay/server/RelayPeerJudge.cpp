/*
 * Ranks peer addresses from lists held in memory, which a thread owned by the judge renews. Loop
 * sleeps on wake_ until the interval passes, a refresh is asked for or the judge stops. Refresh
 * then gathers new lists without the lock and swaps them in under lock_. The queries hold the lock
 * only while they search, so a slow name lookup delays newer lists but not the caller.
 */
#include "relay/server/RelayPeerJudge.h"

#include <ifaddrs.h>

#include <algorithm>

#include "foundation/errors/LogSeam.h"

namespace {

bool Holds(const std::vector<IPAddress>& list, const IPAddress& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

}  // namespace

std::vector<IPAddress> ListInterfaceAddresses() {
  std::vector<IPAddress> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const IPAddress address = IPAddress::FromSocketAddress(entry->ifa_addr);
    // An address set on two interfaces is listed once.
    if (address.IsValid() && !Holds(found, address)) found.push_back(address);
  }
  ::freeifaddrs(list);
  return found;
}

RelayPeerJudge::RelayPeerJudge(AddressCheck relayBelow, AddressList parentAddresses,
                               std::vector<IPAddress> ownAddresses, AddressList aboveAddresses,
                               TunnelCheck relayOutsideTunnel)
    : relayBelow_(std::move(relayBelow)),
      parentAddresses_(std::move(parentAddresses)),
      ownAddresses_(std::move(ownAddresses)),
      aboveAddresses_(std::move(aboveAddresses)),
      relayOutsideTunnel_(std::move(relayOutsideTunnel)) {
  // The first lists are made on the judge's thread too: a resolver that
  // hangs must not hold up the relay's start. Until they are in place only
  // the loopback addresses, the listeners' and the relays below are known.
  refreshAsked_ = true;
  // Started last, when every member Loop uses has been built.
  thread_ = std::thread([this] { Loop(); });
}

RelayPeerJudge::~RelayPeerJudge() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  // A refresh under way is not cut short: the join waits until its lookups return.
  thread_.join();
}

void RelayPeerJudge::RefreshNow() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    refreshAsked_ = true;
  }
  wake_.notify_all();
}

void RelayPeerJudge::Loop() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_) {
    (void)wake_.wait_for(hold, RefreshInterval, [this] { return stop_ || refreshAsked_; });
    if (stop_) return;
    // Cleared before the refresh, not after, so a RefreshNow that arrives during the lookups still
    // brings another pass at once.
    refreshAsked_ = false;
    hold.unlock();
    Refresh();
    hold.lock();
  }
}

void RelayPeerJudge::Refresh() {
  std::vector<IPAddress> interfaces = ListInterfaceAddresses();
  // A list that cannot be had now keeps the addresses it had.
  const auto fetch = [this](const AddressList& source, const std::vector<IPAddress>& had) {
    try {
      if (source) return source();
    } catch (...) {
      const std::lock_guard<std::mutex> hold(lock_);
      return had;
    }
    return std::vector<IPAddress>();
  };
  // Only this thread writes parent_ and above_, so it may read them here without the lock.
  std::vector<IPAddress> parent = fetch(parentAddresses_, parent_);
  std::vector<IPAddress> above = fetch(aboveAddresses_, above_);
  {
    const std::lock_guard<std::mutex> hold(lock_);
    interfaces_ = std::move(interfaces);
    parent_ = std::move(parent);
    above_ = std::move(above);
    // Raised under the same lock as the swap, so whoever sees a count above 0 also finds the lists
    // in place.
    ++refreshes_;
  }
  refreshed_.notify_all();
}

bool RelayPeerJudge::WaitForFirstRefresh(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(lock_);
  return refreshed_.wait_for(hold, limit, [this] { return refreshes_ > 0; });
}

bool RelayPeerJudge::HasFirstLists() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return refreshes_ > 0;
}

bool RelayPeerJudge::IsThisMachine(const IPAddress& address) const {
  static const IPAddress v4Loopback(MakeRef("127.0.0.1"));
  static const IPAddress v6Loopback(MakeRef("::1"));
  if (address == v4Loopback || address == v6Loopback || Holds(ownAddresses_, address)) return true;
  const std::lock_guard<std::mutex> hold(lock_);
  return Holds(interfaces_, address);
}

bool RelayPeerJudge::IsParent(const IPAddress& address) const {
  const std::lock_guard<std::mutex> hold(lock_);
  return Holds(parent_, address);
}

bool RelayPeerJudge::IsAbove(const IPAddress& address) const {
  const std::lock_guard<std::mutex> hold(lock_);
  // One hold covers both searches, so they see the lists of the same refresh.
  return Holds(parent_, address) || Holds(above_, address);
}

PeerRank RelayPeerJudge::Rank(const IPAddress& address) const {
  // Own is tested first: a parent that is also registered below ranks Own, not RelayBelow. No lock
  // is held here, as both calls take lock_ themselves and the mutex is not recursive.
  if (IsThisMachine(address) || IsParent(address)) return PeerRank::Own;
  return relayBelow_ && relayBelow_(address) ? PeerRank::RelayBelow : PeerRank::Stranger;
}

bool RelayPeerJudge::TunnelMayName(const IPAddress& named, const IPAddress& tunnel) const {
  if (named.IsLoopback() || IsThisMachine(named) || IsAbove(named)) return false;
  // A relay registered directly at the named address makes the check true, so the name is refused;
  // with no check given it is accepted.
  return !relayOutsideTunnel_ || !relayOutsideTunnel_(named, tunnel);
}
