#pragma once
// RelayPeerJudge: ranks the peers of the limits requests share
// (FairShareLimit). Only what the relay knows by itself is its own and takes
// from the whole room:
// - this machine: 127.0.0.1, ::1, the addresses of its own interfaces and
//   the addresses the server listens on;
// - the parent, by the addresses its name (from the relay's own settings)
//   resolves to.
// A relay registered below is one by its own say (its registration's flag),
// so it earns a relay's part and no more. Every other peer (clients
// included) is a stranger: it still gets its fair part of every limit, only
// not the room kept for the relays below, this machine and the parent.
//
// It also knows the relays above this one as far as the settings name them
// (IsAbove): the parent, and the hosts of the other parent settings and of
// the root server. A request that comes from below (a DMZ tunnel's stream)
// may name a client, but never one of these, nor a relay registered below
// other than through that tunnel (TunnelMayName): every local process at the
// DMZ relay's host can write into its tunnel, and would otherwise take the
// standing of a relay registered directly here.
//
// Asked on the server thread, so it answers from memory: the names are
// resolved and the interfaces are listed by a thread of its own, at start
// and every RefreshInterval after, and the registration list answers from
// its records.
//
//   RelayPeerJudge judge([&list](const IPAddress& a) { return list.FindRelayByAddress(a) != 0; },
//                        ResolveParentAddresses, listeners, ResolveAboveAddresses,
//                        [&list](const IPAddress& a, const IPAddress& tunnel) {
//                          return list.HasRelayOutsideTunnel(a, tunnel);
//                        });
//   server.SetPeerJudge(&judge);
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/net/FairShares.h"
#include "foundation/net/IPAddress.h"

class RelayPeerJudge : public PeerJudge {
 public:
  using AddressCheck = std::function<bool(const IPAddress&)>;
  using AddressList = std::function<std::vector<IPAddress>()>;
  // Whether a relay is registered below at the address other than through
  // the DMZ tunnel whose far end is the second address.
  using TunnelCheck = std::function<bool(const IPAddress& address, const IPAddress& tunnel)>;

  static constexpr std::chrono::seconds RefreshInterval{30};

  // `relayBelow`: whether a relay registered below is at the address.
  // `parentAddresses`: the parent's addresses now (may resolve a name and
  // wait for it; called on the judge's own thread only). `ownAddresses`:
  // addresses of this machine besides its interfaces' (the listeners').
  // `aboveAddresses`: addresses of relays above besides the parent's, got
  // like the parent's (empty: none known). `relayOutsideTunnel`: see
  // TunnelCheck (empty: no relay below is).
  RelayPeerJudge(AddressCheck relayBelow, AddressList parentAddresses, std::vector<IPAddress> ownAddresses,
                 AddressList aboveAddresses, TunnelCheck relayOutsideTunnel = nullptr);
  ~RelayPeerJudge() override;
  RelayPeerJudge(const RelayPeerJudge&) = delete;
  RelayPeerJudge& operator=(const RelayPeerJudge&) = delete;

  PeerRank Rank(const IPAddress& address) const override;
  bool IsThisMachine(const IPAddress& address) const;
  bool IsParent(const IPAddress& address) const;
  // The parent or another relay above, as far as the settings name them.
  bool IsAbove(const IPAddress& address) const;
  // Whether a stream of the DMZ tunnel whose far end is `tunnel` may be
  // taken for the address it names: not for this machine, the parent or a
  // relay above, nor for a relay registered below other than through this
  // tunnel; a relay that registered through it, and any other address, it
  // may. The caller checks HasFirstLists first.
  bool TunnelMayName(const IPAddress& named, const IPAddress& tunnel) const;

  // Resolves and lists again now (tests; a changed parent setting).
  void RefreshNow();
  // Waits until the first lists are in place; false past `limit`.
  bool WaitForFirstRefresh(std::chrono::milliseconds limit) const;
  // Whether the first lists are in place. Until then IsParent and IsAbove
  // know nothing, and an address named from below cannot be told apart
  // from the parent's.
  bool HasFirstLists() const;

 private:
  void Loop();
  void Refresh();

  AddressCheck relayBelow_;
  AddressList parentAddresses_;
  const std::vector<IPAddress> ownAddresses_;
  AddressList aboveAddresses_;
  TunnelCheck relayOutsideTunnel_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  mutable std::condition_variable refreshed_;
  std::uint64_t refreshes_ = 0;
  bool stop_ = false;
  bool refreshAsked_ = false;
  std::vector<IPAddress> interfaces_;
  std::vector<IPAddress> parent_;
  std::vector<IPAddress> above_;
  std::thread thread_;
};

// The addresses of this machine's interfaces (getifaddrs).
std::vector<IPAddress> ListInterfaceAddresses();
