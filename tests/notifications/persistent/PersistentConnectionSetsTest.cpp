#include "notifications/persistent/PersistentConnectionSets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PersistentTestSupport.h"
#include "notifications/ClientMessageDatagram.h"
#include "notifications/NotificationTestSupport.h"
#include "notifications/persistent/PersistentRelayFrames.h"
#include "support/TestSupport.h"

namespace persistent_connection_sets_test {

namespace {

using persisttest::Bytes;
using persisttest::Peer;
using persisttest::RegisterWithPersistent;

constexpr std::uint64_t OwnID = 1;

PersistentConnectionSettings Settings(std::uint32_t perSubnet = 3, std::uint32_t max = 1000, bool enabled = true) {
  PersistentConnectionSettings settings;
  settings.enabled = enabled;
  settings.numberPerSubnet = perSubnet;
  settings.maxNumber = max;
  settings.keepAliveSeconds = 42;
  return settings;
}

Bytes Datagram(std::uint32_t command) {
  ClientMessage message;
  message.command = command;
  message.arg1 = 5;
  std::uint8_t buffer[ClientDatagramCapacity];
  std::uint8_t* position = buffer;
  EXPECT_TRUE(EncodeClientMessage(position, buffer + sizeof buffer, message, 77));
  return Bytes(buffer, position);
}

std::uint32_t BigEndianAt(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

class PersistentSets : public ::testing::Test {
 protected:
  PersistentSets() : list_(notifytest::OpenRegistrationList(folder_.Path(), OwnID)) {
    // 100 and 101 share a persistent subnet; 102 has none; 103 is a relay.
    RegisterWithPersistent(*list_, 100, "10.0.0.5", "10.0.0.5", "10.0.0.0/24");
    RegisterWithPersistent(*list_, 101, "10.0.0.6", "10.0.0.6", "10.0.0.0/24");
    RegisterWithPersistent(*list_, 102, "10.0.0.7", "", "");
    RegisterWithPersistent(*list_, 103, "10.0.0.8", "", "", true);
  }

  testsupport::ScratchDirectory folder_;
  std::unique_ptr<RelayRegistrationList> list_;
};

TEST_F(PersistentSets, AdmissionFollowsTheSubnetAndRelayLimits) {
  struct Case {
    const char* name;
    PersistentConnectionSettings settings;
    std::uint64_t computer;
    int code;
  };
  const Case cases[] = {
      {"eligible", Settings(), 100, PersistentEligibility::Eligible},
      {"disabled", Settings(3, 1000, false), 100, PersistentEligibility::Disabled},
      {"not registered", Settings(), 999, PersistentEligibility::NoSubnet},
      {"no persistent subnet", Settings(), 102, PersistentEligibility::NoSubnet},
      {"no room per subnet", Settings(0), 100, PersistentEligibility::ServedBySubnet},
      {"relay full", Settings(3, 0), 100, PersistentEligibility::RelayFull},
  };
  for (const Case& c : cases) {
    PersistentClientRelayConnections clients(*list_, c.settings);
    std::vector<std::uint64_t> told;
    clients.SetEligibleNoticeForTesting([&told](std::uint64_t id) { told.push_back(id); });
    EXPECT_EQ(clients.AdmissionCode(c.computer, IPAddress::ParseText(MakeRef("10.0.0.5"))), c.code) << c.name;
    EXPECT_EQ(clients.CheckEligibility(c.computer, IPAddress::ParseText(MakeRef("10.0.0.5"))), c.code) << c.name;
    EXPECT_EQ(told.size(), c.code == PersistentEligibility::Eligible ? 1u : 0u) << c.name;
  }
  // A live connection of the subnet counts against the next one.
  PersistentClientRelayConnections clients(*list_, Settings(1));
  Peer first("10.0.0.5");
  ASSERT_TRUE(clients.AddConnection(first.TakeHeld(), 100));
  EXPECT_EQ(clients.AdmissionCode(101, IPAddress::ParseText(MakeRef("10.0.0.6"))), PersistentEligibility::ServedBySubnet);
  // Once it is dead, it is swept and no longer counts.
  first.Close();
  EXPECT_EQ(clients.AdmissionCode(101, IPAddress::ParseText(MakeRef("10.0.0.6"))), PersistentEligibility::Eligible);
  EXPECT_EQ(clients.GetConnectionCount(), 0u);
}

TEST_F(PersistentSets, AClientsDatagramGoesToItsOwnConnectionElseWrappedToASubnetNeighbour) {
  PersistentClientRelayConnections clients(*list_, Settings());
  Peer own("10.0.0.5");
  ASSERT_TRUE(clients.AddConnection(own.TakeHeld(), 100));
  const Bytes datagram = Datagram(12);

  EXPECT_TRUE(clients.Send(datagram.data(), datagram.size(), 77, 100));
  EXPECT_EQ(own.Read(datagram.size()), datagram);

  // 101 holds no connection: the datagram goes through 100's, wrapped.
  EXPECT_TRUE(clients.Send(datagram.data(), datagram.size(), 77, 101));
  const std::string address = "10.0.0.6";
  const Bytes wrapped = own.Read(21 + address.size() + datagram.size());
  ASSERT_EQ(wrapped.size(), 21 + address.size() + datagram.size());
  EXPECT_EQ(std::string(wrapped.begin(), wrapped.begin() + 5), "VLT13");
  EXPECT_EQ(BigEndianAt(wrapped, 9), 26u);
  EXPECT_EQ(BigEndianAt(wrapped, 13), address.size());
  EXPECT_EQ(BigEndianAt(wrapped, 17), datagram.size() - 4);
  EXPECT_EQ(std::string(wrapped.begin() + 21, wrapped.begin() + 21 + static_cast<std::ptrdiff_t>(address.size())), address);
  EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), wrapped.end() - static_cast<std::ptrdiff_t>(datagram.size())));

  // Neither the relay itself nor a computer without subnet goes this way.
  EXPECT_FALSE(clients.Send(datagram.data(), datagram.size(), 77, OwnID));
  EXPECT_FALSE(clients.Send(datagram.data(), datagram.size(), 77, 102));
  EXPECT_EQ(WrapForwardedMessage(nullptr, 0, 1, IPAddress::ParseText(MakeRef("10.0.0.6"))).size(), 21 + address.size());
  EXPECT_EQ(BigEndianAt(WrapForwardedMessage(nullptr, 0, 1, IPAddress::ParseText(MakeRef("10.0.0.6"))), 17),
            0xFFFFFFFCu);
}

TEST_F(PersistentSets, ADeadOrStuckConnectionIsDroppedSoTheClientFallsBackToUDP) {
  struct Case {
    const char* name;
    bool vanish;
  };
  for (const Case c : {Case{"peer vanished", true}, Case{"peer stopped reading", false}}) {
    PersistentClientRelayConnections clients(*list_, Settings());
    clients.SetWriteDeadlineForTesting(20'000);
    Peer peer("10.0.0.5");
    peer.ShrinkBuffers(4096);
    ASSERT_TRUE(clients.AddConnection(peer.TakeHeld(), 100));
    if (c.vanish) peer.Close();
    const Bytes datagram = Datagram(12);
    // Keep sending until the connection is found unusable; a peer that
    // does not read fills its buffer first.
    bool refused = false;
    for (int i = 0; i < 10000 && !refused; ++i) refused = !clients.Send(datagram.data(), datagram.size(), 77, 100);
    EXPECT_TRUE(refused) << c.name;
    EXPECT_EQ(clients.GetConnectionCount(), 0u) << c.name;
  }
}

TEST_F(PersistentSets, ANewConnectionReplacesTheOldAndKeepAlivesReachEveryConnection) {
  PersistentClientRelayConnections clients(*list_, Settings());
  Peer old("10.0.0.5"), replacement("10.0.0.5"), other("10.0.0.6");
  ASSERT_TRUE(clients.AddConnection(old.TakeHeld(), 100));
  ASSERT_TRUE(clients.AddConnection(replacement.TakeHeld(), 100));
  ASSERT_TRUE(clients.AddConnection(other.TakeHeld(), 101));
  EXPECT_TRUE(old.SeesEnd());
  EXPECT_EQ(clients.GetConnectionCount(), 2u);

  Event stop;
  clients.SendKeepAlives(stop);
  for (Peer* peer : {&replacement, &other}) {
    const Bytes keepAlive = peer->Read(21);
    ASSERT_EQ(keepAlive.size(), 21u);
    EXPECT_EQ(BigEndianAt(keepAlive, 9), 27u);
    EXPECT_EQ(BigEndianAt(keepAlive, 13), 42u);
  }
  stop.Signal();
  clients.SendKeepAlives(stop);
  // What arrives next is the next message, not a keep-alive.
  const Bytes datagram = Datagram(12);
  ASSERT_TRUE(clients.Send(datagram.data(), datagram.size(), 77, 101));
  EXPECT_EQ(other.Read(datagram.size()), datagram) << "a stopped walk sends nothing";
}

TEST_F(PersistentSets, AChildRelayGetsWholeFramesAndHeartbeats) {
  PersistentRelayRelayConnections relays(Settings());
  EXPECT_FALSE(relays.SendNotification(103, "x")) << "no connection yet";
  Peer child("10.0.0.8");
  ASSERT_TRUE(relays.AddConnection(child.TakeHeld(), 103));
  EXPECT_TRUE(relays.SendNotification(103, "packed"));
  EXPECT_EQ(child.Read(14), Bytes({0, 0, 0, 0, 6, 0, 0, 0, 'p', 'a', 'c', 'k', 'e', 'd'}));
  Event stop;
  relays.SendHeartbeats(stop);
  const std::string& heartbeat = PersistentRelayHeartbeatFrame();
  EXPECT_EQ(child.Read(heartbeat.size()), Bytes(heartbeat.begin(), heartbeat.end()));

  child.Close();
  EXPECT_FALSE(relays.SendNotification(103, "packed"));
  EXPECT_EQ(relays.GetConnectionCount(), 0u);
  PersistentRelayRelayConnections disabled(Settings(3, 1000, false));
  Peer refused("10.0.0.8");
  EXPECT_FALSE(disabled.AddConnection(refused.TakeHeld(), 103));
}

// A child is a relay by its registration's own word. One address (an IPv6
// /64) that registered as many relays holds at most half of the relays'
// connections (two of four), whatever IDs it names; a relay at another address is still
// held, a relay that holds a connection replaces it from its own address at
// the part, and one that left gives its place back.
TEST_F(PersistentSets, OneAddressHoldsAtMostHalfOfTheRelaysConnections) {
  PersistentRelayRelayConnections relays(Settings(3, 4));
  const IPAddress claimed = IPAddress::ParseText(MakeRef("2001:db8::3"));
  const IPAddress other = IPAddress::ParseText(MakeRef("10.0.0.8"));
  std::vector<std::unique_ptr<Peer>> peers;
  const auto add = [&](const char* address, std::uint64_t id) {
    peers.push_back(std::make_unique<Peer>(address));
    return relays.AddConnection(peers.back()->TakeHeld(), id);
  };
  const struct {
    const char* name;
    const char* address;
    std::uint64_t id;
    bool held;
  } steps[] = {
      {"a claimed relay", "2001:db8::1", 500, true},
      {"a second one in the same /64", "2001:db8::2", 501, true},
      {"a third one there: past its part", "2001:db8::3", 502, false},
      {"a relay at another address", "10.0.0.8", 103, true},
      {"the first replaces its own connection", "2001:db8::1", 500, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(relays.HasRoomFor(step.id, IPAddress::ParseText(MakeRef(step.address))), step.held);
    EXPECT_EQ(add(step.address, step.id), step.held);
  }
  EXPECT_EQ(relays.GetConnectionCount(), 3u);
  EXPECT_TRUE(relays.HasRoomFor(104, other));
  EXPECT_TRUE(relays.RemoveConnection(501));
  EXPECT_TRUE(relays.HasRoomFor(502, claimed)) << "a place given back is the address's again";
}

// A connection through the DMZ tunnel comes from the tunnel's own end, but
// its take-over is decided for the address the DMZ relay names; the sets
// count it under that address too. Otherwise every tunnel-borne relay would
// share one part, and a child let in by the decision would be refused once
// answered, its old connection already closed. A client held that way
// serves its subnet as it would from its own address.
TEST_F(PersistentSets, AConnectionIsCountedForTheAddressItsTakeOverWasDecidedFor) {
  const std::string tunnelEnd = "127.0.0.1";
  RegisterWithPersistent(*list_, 510, "10.0.1.1", "", "", true);
  RegisterWithPersistent(*list_, 511, "10.0.1.2", "", "", true);
  RegisterWithPersistent(*list_, 512, "10.0.1.3", "", "", true);
  // Four relay connections, so one address holds two; one client per subnet.
  PersistentConnectionSets sets(*list_, Settings(1, 4));
  std::vector<std::unique_ptr<Peer>> tunnel;
  const auto takeOver = [&](std::uint64_t id, const char* named, bool relay) {
    HTTPHeaderMap headers;
    headers.Add(MakeRef("X-VLT-Persistent-Header"), MakeRef("1"));
    headers.Add(MakeRef("x-veltro-zorezazo-computerid"), MakeRef(std::to_string(id)));
    if (relay) headers.Add(MakeRef("x-vlt-persistentrelay-header"), MakeRef("1"));
    const PersistentTakeOver decision = sets.Decide(headers, IPAddress::ParseText(MakeRef(named)), 0);
    if (decision.status != 200) return false;
    // Answered 200: the connection is held, or the child is left with none.
    tunnel.push_back(std::make_unique<Peer>(tunnelEnd));
    EXPECT_TRUE(sets.Hold(tunnel.back()->TakeSocket(), decision));
    return true;
  };
  const struct {
    const char* name;
    std::uint64_t id;
    const char* named;
    bool relay;
    bool answered;  // 200
  } steps[] = {
      {"a relay", 510, "10.0.1.1", true, true},
      {"a second relay", 511, "10.0.1.2", true, true},
      {"a third relay, past the tunnel end's part", 512, "10.0.1.3", true, true},
      {"the first again, replacing its own", 510, "10.0.1.1", true, true},
      {"a client", 100, "10.0.0.5", false, true},
      {"a client of the same subnet, served by the first", 101, "10.0.0.6", false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(takeOver(step.id, step.named, step.relay), step.answered);
  }
  EXPECT_EQ(sets.Relays().GetConnectionCount(), 3u);
  EXPECT_EQ(sets.ConnectionCount(), 4);
}

TEST_F(PersistentSets, ATakeOverIsHeldOnlyForTheComputerTheConnectionBelongsTo) {
  struct Case {
    const char* name;
    std::string headers;  // name: value lines
    std::string peer;
    std::uint64_t certificateID;
    std::int32_t status;
    bool relay;
  };
  const Case cases[] = {
      {"a client from its registered address", "x-veltro-zorezazo-computerid: 100", "10.0.0.5", 0, 200, false},
      {"a client named by its certificate", "x-veltro-zorezazo-computerid: 100", "192.168.1.1", 100, 200, false},
      {"another computer's ID from this address", "x-veltro-zorezazo-computerid: 101", "10.0.0.5", 0, 403, false},
      {"an ID its certificate does not name", "x-veltro-zorezazo-computerid: 100", "10.0.0.5", 101, 403, false},
      {"no computer ID", "", "10.0.0.5", 0, 500, false},
      {"an ID that is no number", "x-veltro-zorezazo-computerid: 1x", "10.0.0.5", 0, 500, false},
      {"a client without subnet", "x-veltro-zorezazo-computerid: 102", "10.0.0.7", 0, 500, false},
      {"a child relay", "x-veltro-zorezazo-computerid: 103\nx-vlt-persistentrelay-header: 1", "10.0.0.8", 0, 200, true},
      {"a client posing as a relay", "x-veltro-zorezazo-computerid: 100\nx-vlt-persistentrelay-header: 1", "10.0.0.5",
       0, 500, true},
  };
  for (const Case& c : cases) {
    PersistentConnectionSets sets(*list_, Settings());
    HTTPHeaderMap headers;
    headers.Add(MakeRef("X-VLT-Persistent-Header"), MakeRef("1"));
    std::size_t at = 0;
    while (at < c.headers.size()) {
      const std::size_t end = std::min(c.headers.find('\n', at), c.headers.size());
      const std::string line = c.headers.substr(at, end - at);
      const std::size_t colon = line.find(": ");
      headers.Add(MakeRef(line.substr(0, colon)), MakeRef(line.substr(colon + 2)));
      at = end + 1;
    }
    ASSERT_TRUE(HasPersistentConnectionHeader(headers));
    const PersistentTakeOver decision =
        sets.Decide(headers, IPAddress::ParseText(MakeRef(c.peer)), c.certificateID);
    EXPECT_EQ(decision.status, c.status) << c.name;
    EXPECT_EQ(decision.relay, c.relay) << c.name;
    if (decision.status != 200) continue;
    Peer peer(c.peer);
    EXPECT_TRUE(sets.Hold(peer.TakeSocket(), decision)) << c.name;
    EXPECT_EQ(sets.ConnectionCount(), 1) << c.name;
  }
}

}  // namespace

}  // namespace persistent_connection_sets_test
