// The registration list in memory, its routes, and its database: schema
// versions, migration, write-back, deletion and the old text file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "database/SQLite.h"
#include "http/server/HTTPHeaderMap.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/RegistrationRequest.h"
#include "registration/RelayRegistrationList.h"
#include "relay/RelayTestSupport.h"

namespace {

constexpr std::int64_t Day = 86'400'000'000LL;
std::int64_t clockNow = 1'700'000'000'000'000LL;
std::int64_t TestClock() { return clockNow; }

class RegistrationListTest : public ::testing::Test {
 protected:
  RegistrationListTest() {
    RelayRegistrationList::SetClockForTesting(&TestClock);
    clockNow = 1'700'000'000'000'000LL;
    database_ = FileLocation(MakeRef(root_ / "registrationlist.db"));
  }
  ~RegistrationListTest() override { RelayRegistrationList::SetClockForTesting(nullptr); }

  std::unique_ptr<RelayRegistrationList> OpenList(TimeInterval expiration = Day) {
    RelayRegistrationList::CreateOrMigrateSchema(database_);
    return std::make_unique<RelayRegistrationList>(database_, expiration);
  }

  static RegistrationRequest Request(std::uint64_t id, std::uint64_t parent = 0, bool relay = false,
                                     const std::string& extra = "") {
    RegistrationRequest r =
        ParseRegistrationRequest(MakeRef("Body=" + std::to_string(id) + "&ClientVersion=11.0.1" + extra),
                                 HTTPHeaderMap());
    r.ParentID = parent;
    r.IsRelay = relay;
    return r;
  }

  static void RegisterAt(RelayRegistrationList& list, std::uint64_t id, bool relay, const IPAddress& at,
                         const std::optional<IPAddress>& through) {
    RegistrationRequest r = Request(id, 0, relay);
    r.DMZTunnel = through;
    list.Register(r, at);
  }

  // Rows of a query, each row's columns joined by '|' (NULL as "NULL").
  std::vector<std::string> Rows(const std::string& sql, const char* file = "registrationlist.db") {
    sqlite3* db = nullptr;
    sqlite3_open((root_ / file).c_str(), &db);
    std::vector<std::string> rows;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int n, char** values, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) row += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    return rows;
  }
  // The tunnel file's marks: computer, address, tunnel.
  std::vector<std::string> TunnelRows() {
    return Rows("select ComputerID, IPAddress, TunnelAddress from TUNNEL_REGISTRATIONS order by ComputerID",
                "registrationtunnels.db");
  }
  void Exec(const std::string& sql, const char* file = "registrationlist.db") {
    sqlite3* db = nullptr;
    sqlite3_open((root_ / file).c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  relaytest::PrivateRoot root_;
  FileLocation database_;
  const IPAddress peer_{MakeRef("192.0.2.10")};
};

TEST_F(RegistrationListTest, RegisterReplacesTheEntryAndExpiryOnlyHidesIt) {
  auto list = OpenList();
  list->Register(Request(5, 0, false, "&AdapterInfo=00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_1"), peer_);
  ClientRegistration e;
  ASSERT_TRUE(list->GetRegistration(5, e));
  EXPECT_TRUE(e.Subnet && e.MACAddress && e.IsWakeOnLANForwarder);
  list->Register(Request(5), peer_);
  ASSERT_TRUE(list->GetRegistration(5, e));
  EXPECT_FALSE(e.Subnet || e.MACAddress);
  EXPECT_EQ(list->PendingCount(), 1u);
  // The newer registration is also the one written back.
  list->CommitPendingRegistrations();
  EXPECT_EQ(Rows("select Subnet, MACAddress from COMPUTER_REGISTRATIONS where ComputerID = 5"),
            std::vector<std::string>({"NULL|NULL"}));
  EXPECT_FALSE(list->IsChildOf(99, 0));

  clockNow += 2 * Day;
  IPAddress address;
  EXPECT_FALSE(list->IsRegistered(5));
  EXPECT_TRUE(list->HasRegistration(5));
  EXPECT_TRUE(list->GetRegistration(5, e));
  EXPECT_FALSE(list->GetAddress(5, address, false));
  EXPECT_TRUE(list->FilterUnknown({5, 6, 6}) == std::vector<std::uint64_t>({6, 6}));
}

TEST_F(RegistrationListTest, PersistentAddressesFromTheRequestHeaders) {
  auto list = OpenList();
  struct Case {
    const char* address;
    const char* subnet;
    const char* expectAddress;  // "" = none
    const char* expectSubnet;   // "" = none
  } cases[] = {{"::ffff:192.0.2.7", "", "192.0.2.7", "192.168.1.0/24"},
               {"not an address", "", "", "192.168.1.0/24"},
               {"10.0.0.9", "10.0.0.0/33", "10.0.0.9", "192.168.1.0/24"},
               {"10.0.0.9", "10.0.0.0/8", "10.0.0.9", "10.0.0.0/8"}};
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    HTTPHeaderMap headers;
    headers.Add(MakeRef("x-vlt-persistent-address"), MakeRef(c.address));
    if (*c.subnet) headers.Add(MakeRef("x-vlt-persistent-subnet"), MakeRef(c.subnet));
    RegistrationRequest r = ParseRegistrationRequest(
        MakeRef("Body=" + std::to_string(++id) + "&AdapterInfo=00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_1"),
        headers);
    list->Register(r, peer_);
    ClientRegistration e;
    ASSERT_TRUE(list->GetRegistration(id, e));
    EXPECT_EQ(e.PersistentIPAddress ? std::string(e.PersistentIPAddress->ToText().View()) : "",
              c.expectAddress) << c.address;
    EXPECT_EQ(e.PersistentSubnet ? std::string(e.PersistentSubnet->ToText().View()) : "", c.expectSubnet)
        << c.subnet;
  }
  EXPECT_EQ(list->FindComputerByPersistentAddress(IPAddress(MakeRef("192.0.2.7"))), 101u);
}

// A computer is found at the address its registration came from, which is
// where it sends from. Its persistent address ("x-vlt-persistent-address",
// its own word) says where it can be reached and earns whoever sends from
// there nothing: a registration as a relay from D naming C makes D a relay
// below, never C, nor after the list is loaded again. Clients registered
// through a relay below share its address (a bulk registration records them
// at the relay's), and a lower ID comes first: a relay is looked for among
// the relays. An address is the same in its IPv4-mapped form.
TEST_F(RegistrationListTest, AComputerIsFoundByTheAddressItRegisteredFromNotByItsPersistentAddress) {
  const IPAddress tunnel(MakeRef("198.51.100.4"));
  const auto registerAll = [&](RelayRegistrationList& list) {
    HTTPHeaderMap headers;
    headers.Add(MakeRef("x-vlt-persistent-address"), MakeRef("198.51.100.7"));
    RegistrationRequest relay = ParseRegistrationRequest(MakeRef("Body=21&ClientVersion=11.0.1&IsRelay=1"), headers);
    relay.ParentID = 1;
    list.Register(relay, peer_);
    list.Register(Request(25, 21), peer_);  // a client of relay 21
    list.Register(Request(22), IPAddress(MakeRef("192.0.2.11")));
    list.Register(Request(23, 0, true), IPAddress(MakeRef("192.0.2.11")));
    list.Register(Request(24), IPAddress(MakeRef("192.0.2.12")));
  };
  struct Case {
    const char* address;
    std::uint64_t computer;
    std::uint64_t relay;
    std::vector<std::uint64_t> through;  // of 21 to 25, those the relay at the address stands for
  } cases[] = {{"192.0.2.10", 21, 21, {21, 25}},
               {"::ffff:192.0.2.10", 21, 21, {21, 25}},
               {"198.51.100.7", 0, 0, {}},
               {"::ffff:198.51.100.7", 0, 0, {}},
               {"192.0.2.11", 22, 23, {23}},
               {"192.0.2.12", 24, 0, {}},
               {"192.0.2.13", 0, 0, {}},
               {"127.0.0.1", 0, 0, {}}};
  const auto check = [&](RelayRegistrationList& list) {
    list.SetComputerID(1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.address);
      const IPAddress address(MakeRef(c.address));
      EXPECT_EQ(list.FindComputerByAddress(address), c.computer);
      EXPECT_EQ(list.FindRelayByAddress(address), c.relay);
      EXPECT_EQ(list.HasRelayOutsideTunnel(address, tunnel), c.relay != 0);
      EXPECT_EQ(list.FilterRegisteredThroughRelayAt(address, {21, 22, 23, 24, 25}), c.through);
    }
    // Where the relay is reached is still known by that address.
    EXPECT_EQ(list.FindComputerByPersistentAddress(IPAddress(MakeRef("198.51.100.7"))), 21u);
  };
  {
    auto list = OpenList();
    registerAll(*list);
    check(*list);
  }
  {
    SCOPED_TRACE("loaded again");
    auto list = OpenList();
    check(*list);
    clockNow += 2 * Day;
    EXPECT_EQ(list->FindComputerByAddress(peer_), 0u) << "an expired registration is no longer found";
    EXPECT_EQ(list->FindRelayByAddress(peer_), 0u) << "an expired registration is no longer found";
  }
}

TEST_F(RegistrationListTest, RoutesThroughTheTree) {
  auto list = OpenList();
  list->SetComputerID(1);
  list->Register(Request(10, 0, true), peer_);   // child relay
  list->Register(Request(11, 10), peer_);        // client under it
  list->Register(Request(12, 1), peer_);         // direct client
  RegistrationRequest proxy = Request(13);
  proxy.RequiresProxy = true;
  list->Register(proxy, peer_);
  RegistrationRequest proxy2 = Request(14);
  proxy2.RequiresProxy = true;
  list->Register(proxy2, peer_);
  list->Register(Request(20, 99), peer_);        // parent unknown
  list->Register(Request(21, 22), peer_);        // a loop
  list->Register(Request(22, 21), peer_);
  list->Register(Request(30, 12), peer_);        // below a non-relay child

  using R = RegistrationRoute;
  EXPECT_EQ(list->GetRoute(1), std::make_pair(R::Direct, std::uint64_t{1}));
  EXPECT_EQ(list->GetRoute(11), std::make_pair(R::ViaChildRelay, std::uint64_t{10}));
  EXPECT_EQ(list->GetRoute(12), std::make_pair(R::Direct, std::uint64_t{12}));
  EXPECT_EQ(list->GetRoute(13), std::make_pair(R::ViaProxy, std::uint64_t{0}));
  EXPECT_EQ(list->GetRoute(20), std::make_pair(R::Unreachable, std::uint64_t{0}));
  EXPECT_EQ(list->GetRoute(21), std::make_pair(R::Unreachable, std::uint64_t{0}));
  EXPECT_EQ(list->GetRoute(30), std::make_pair(R::ViaChildRelay, std::uint64_t{12}));

  const NotificationTargets all = list->GetNotifyAllTargets();
  EXPECT_EQ(all.DirectTargets, std::vector<std::uint64_t>({12}));
  ASSERT_EQ(all.RoutedTargets.size(), 2u);
  EXPECT_EQ(all.RoutedTargets[0], std::make_pair(R::ViaChildRelay, std::uint64_t{10}));
  EXPECT_EQ(all.RoutedTargets[1], std::make_pair(R::ViaProxy, std::uint64_t{0}));

  const RouteGroups groups = list->GroupByRoute({{11, ManyVersion{1}}, {12, ManyVersion{2}}, {20, ManyVersion{3}}});
  EXPECT_EQ(groups.DirectEntries.size(), 1u);
  ASSERT_EQ(groups.Groups.size(), 1u);
  EXPECT_EQ(groups.Groups.begin()->second.size(), 1u);
}

// A relay below stands for itself and the computers registered through
// it, all of which come from its address with their chains of parents
// ending at it; a computer registered as a relay on its own word stands for
// no other relay's. Relay 10's relay 8 has the lower ID at the same
// address, and is found first among the relays there.
TEST_F(RegistrationListTest, ARelayStandsForTheComputersRegisteredThroughIt) {
  auto list = OpenList();
  list->SetComputerID(1);
  const IPAddress relay(MakeRef("192.0.2.20"));
  const IPAddress impostor(MakeRef("192.0.2.40"));
  HTTPHeaderMap headers;
  headers.Add(MakeRef("x-vlt-persistent-address"), MakeRef("198.51.100.20"));
  RegistrationRequest child = ParseRegistrationRequest(MakeRef("Body=10&ClientVersion=11.0.1&IsRelay=1"), headers);
  child.ParentID = 1;
  list->Register(child, relay);
  list->Register(Request(11, 10), relay);       // a client of relay 10
  list->Register(Request(8, 10, true), relay);  // a relay below relay 10
  list->Register(Request(9, 8), relay);         // a client of relay 8
  list->Register(Request(12, 1), relay);        // a client of this relay behind the same address
  list->Register(Request(40, 1, true), impostor);
  list->Register(Request(41, 40), impostor);
  list->Register(Request(50, 51), relay);       // a broken chain
  const std::vector<std::uint64_t> named = {1, 8, 9, 10, 11, 12, 40, 41, 50, 99};
  struct Case {
    const char* address;
    std::vector<std::uint64_t> through;
  } cases[] = {{"192.0.2.20", {8, 9, 10, 11}},
               {"198.51.100.20", {}},  // relay 10's persistent address, where it is reached
               {"192.0.2.40", {40, 41}},
               {"192.0.2.41", {}},
               {"127.0.0.1", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(list->FilterRegisteredThroughRelayAt(IPAddress(MakeRef(c.address)), named), c.through);
  }
  ASSERT_EQ(list->FindRelayByAddress(relay), 8u);
  clockNow += 2 * Day;
  list->Register(Request(9, 8), relay);
  EXPECT_EQ(list->FilterRegisteredThroughRelayAt(relay, named), std::vector<std::uint64_t>())
      << "relay 10's registration expired";
}

// The lookups by address answer from an index kept beside the list. After
// every kind of change (a new computer, a new address or persistent address,
// a relay that is no longer one, expiry, deletion, permanent expiry, a
// restart that loads the file) they give what a walk of every registration
// gives: the computer registered last from the address (a persistent address
// places nobody), unexpired; of those registered at one moment, the lowest
// ID.
TEST_F(RegistrationListTest, TheAddressLookupsFollowEveryChange) {
  root_.WriteRelayConfig(
      {{"Software\\Veltro\\Keystone Server\\GlobalOptions", {{"StoragePath", root_ / "storage"}}},
       {relaytest::RelaySettingSection("Keystone Server", "ClientRegister", "PermanentExpirationPeriodDays"),
        {{"value", "30"}}}});
  // Registrations expire for the lookups after 40 days; permanent expiry
  // removes them after 30, while the lookups still see them.
  constexpr TimeInterval Expiration = 40 * Day;
  const char* const A = "192.0.2.1";
  const char* const B = "192.0.2.2";
  const char* const P = "198.51.100.9";
  const char* const probes[] = {A, B, P, "203.0.113.5"};
  enum Op { Add, Advance, Delete, Expire, Restart };
  struct Step {
    const char* name;
    Op op;
    std::uint64_t id = 0;
    const char* address = "";
    bool relay = false;
    const char* persistent = "";
    int days = 0;
  };
  const Step steps[] = {
      {"a client at A", Add, 1, A},
      {"a relay at A", Add, 2, A, true},
      {"a relay at B, naming P as its persistent address", Add, 3, B, true, P},
      {"a day later", Advance, 0, "", false, "", 1},
      {"the client again at A", Add, 1, A},
      {"a relay at A at the same moment, with a higher ID", Add, 5, A, true},
      {"the relay moves from A to B", Add, 2, B, true},
      {"the relay at B, naming P, is no relay any more", Add, 3, B},
      {"a client at P as its own address", Add, 4, P},
      {"a restart loads the file", Restart},
      {"31 days on", Advance, 0, "", false, "", 31},
      {"the client at A registers again", Add, 1, A},
      {"permanent expiry removes the others, which the lookups still saw", Expire},
      {"the relay that was at A registers again, now at B", Add, 5, B, true},
      {"the client at A deleted", Delete, 1},
      {"41 days on: every registration has expired for the lookups", Advance, 0, "", false, "", 41},
      {"a relay registers at P, with A as its persistent address", Add, 6, P, true, A},
      {"a restart, whose load removes what is older than 30 days", Restart},
  };
  std::unique_ptr<RelayRegistrationList> list = OpenList(Expiration);
  // What a walk of every registration there is gives.
  const auto walked = [&](const IPAddress& address, bool relaysOnly) {
    const std::int64_t cutoff = clockNow - Expiration;
    std::uint64_t found = 0;
    std::int64_t foundTime = 0;
    for (std::uint64_t id = 1; id <= 6; ++id) {
      ClientRegistration e;
      if (!list->GetRegistration(id, e) || e.RegistrationTime < cutoff || (relaysOnly && !e.IsRelay)) continue;
      if (!e.Address.IsIdentical(address)) continue;
      if (found == 0 || e.RegistrationTime > foundTime) {
        found = id;
        foundTime = e.RegistrationTime;
      }
    }
    return found;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.op) {
      case Add: {
        HTTPHeaderMap headers;
        if (*step.persistent) headers.Add(MakeRef("x-vlt-persistent-address"), MakeRef(step.persistent));
        RegistrationRequest r = ParseRegistrationRequest(
            MakeRef("Body=" + std::to_string(step.id) + "&ClientVersion=11.0.1"), headers);
        r.IsRelay = step.relay;
        list->Register(r, IPAddress(MakeRef(step.address)));
        break;
      }
      case Advance:
        clockNow += step.days * Day;
        break;
      case Delete:
        list->DeleteRegistration(step.id);
        break;
      case Expire:
        list->RemoveExpiredRegistrations();
        break;
      case Restart:
        list.reset();
        list = OpenList(Expiration);
        break;
    }
    for (const char* probe : probes) {
      SCOPED_TRACE(probe);
      const IPAddress address(MakeRef(probe));
      EXPECT_EQ(list->FindComputerByAddress(address), walked(address, false));
      EXPECT_EQ(list->FindRelayByAddress(address), walked(address, true));
    }
    // "Registered" (what an authenticating server asks of a certificate's
    // computer) is answered from the index too, and follows the same changes.
    for (std::uint64_t id = 1; id <= 6; ++id) {
      ClientRegistration e;
      const bool current = list->GetRegistration(id, e) && e.RegistrationTime >= clockNow - Expiration;
      EXPECT_EQ(list->IsRegistered(id), current) << id;
    }
  }
}

// A lookup looks only at the registrations at the address it asks about:
// with ten thousand computers registered, a stranger's address, a client's
// and a relay's each cost a step or two, never a walk of the list.
TEST_F(RegistrationListTest, AnAddressLookupDoesNotWalkTheList) {
  auto list = OpenList();
  const auto nth = [](int i) {
    return IPAddress(MakeRef("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)));
  };
  for (int i = 0; i < 10000; ++i) list->Register(Request(100 + i, 0, i % 100 == 0), nth(i));
  const struct {
    const char* name;
    IPAddress address;
    std::uint64_t computer;
    std::uint64_t relay;
  } cases[] = {
      {"a stranger", IPAddress(MakeRef("203.0.113.5")), 0, 0},
      {"a client", nth(4321), 4421, 0},
      {"a relay", nth(4300), 4400, 4400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = list->AddressLookupSteps();
    EXPECT_EQ(list->FindComputerByAddress(c.address), c.computer);
    EXPECT_EQ(list->FindRelayByAddress(c.address), c.relay);
    EXPECT_LE(list->AddressLookupSteps() - before, 4u);
  }
}

// A relay that came through a DMZ tunnel is known by that tunnel (its far
// end, zone and all), across restarts: a stream of that tunnel may be taken
// for the relay it registered, never for a relay registered directly or
// through another tunnel. The mark lives in a file of its own, and the
// registration database keeps its one table. Only relays are marked (a
// stream is taken only for a relay, and a DMZ relay registers its clients
// by the thousand); a relay that registers again as none, or directly,
// loses its mark, and so does one whose tunnel's far end could not be read:
// it is taken for no stream of any tunnel. A mark that does not belong to
// the registration the database holds (lost with a write cut short, the
// computer having registered again meanwhile) is no mark of it.
TEST_F(RegistrationListTest, ARelayThatCameThroughATunnelIsKnownByItAcrossRestarts) {
  const IPAddress tunnel(MakeRef("198.51.100.4"));
  const IPAddress otherTunnel(MakeRef("198.51.100.5"));
  // A link-local far end names its link by the zone; without it, it is
  // another tunnel.
  const IPAddress zonedTunnel(MakeRef("fe80::1%lo"));
  const IPAddress unzonedTunnel(MakeRef("fe80::1"));
  // A far end that could not be read.
  const IPAddress unreadTunnel(MakeRef("-"));
  ASSERT_FALSE(unreadTunnel.IsValid());
  const IPAddress zeroTunnel(MakeRef("0.0.0.0"));
  const IPAddress throughTunnel(MakeRef("192.0.2.30"));
  const IPAddress direct(MakeRef("192.0.2.31"));
  const IPAddress throughOther(MakeRef("192.0.2.32"));
  const IPAddress clientThroughTunnel(MakeRef("192.0.2.33"));
  const IPAddress throughZoned(MakeRef("192.0.2.34"));
  const IPAddress throughUnread(MakeRef("192.0.2.35"));
  const IPAddress relayTurnedClient(MakeRef("192.0.2.36"));
  struct Case {
    const char* name;
    const IPAddress* address;
    const IPAddress* tunnel;
    bool outside;
  };
  const auto check = [&](RelayRegistrationList& list, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(list.HasRelayOutsideTunnel(*c.address, *c.tunnel), c.outside);
    }
  };
  const std::vector<Case> marked = {
      {"a relay through its tunnel", &throughTunnel, &tunnel, false},
      {"a relay through another tunnel", &throughTunnel, &otherTunnel, true},
      {"a direct relay", &direct, &tunnel, true},
      {"another tunnel's relay", &throughOther, &tunnel, true},
      {"that relay through its own", &throughOther, &otherTunnel, false},
      {"a client through the tunnel", &clientThroughTunnel, &tunnel, false},
      {"nobody", &peer_, &tunnel, false},
      {"a relay through a link-local tunnel", &throughZoned, &zonedTunnel, false},
      {"that relay through the far end without its zone", &throughZoned, &unzonedTunnel, true},
      {"a relay through an unread far end", &throughUnread, &unreadTunnel, true},
      {"that relay through a tunnel at 0.0.0.0", &throughUnread, &zeroTunnel, true},
      {"a relay about to register as a client", &relayTurnedClient, &tunnel, false},
  };
  const std::vector<std::string> relayMarks = {
      "10|192.0.2.30|198.51.100.4", "12|192.0.2.32|198.51.100.5", "14|192.0.2.34|fe80::1%lo",
      "16|192.0.2.36|198.51.100.4"};
  const std::string copy = root_ / "registrationtunnels.db.copy";
  {
    auto list = OpenList();
    RegisterAt(*list, 10, true, throughTunnel, tunnel);
    RegisterAt(*list, 11, true, direct, std::nullopt);
    RegisterAt(*list, 12, true, throughOther, otherTunnel);
    RegisterAt(*list, 13, false, clientThroughTunnel, tunnel);
    RegisterAt(*list, 14, true, throughZoned, zonedTunnel);
    RegisterAt(*list, 15, true, throughUnread, unreadTunnel);
    RegisterAt(*list, 16, true, relayTurnedClient, tunnel);
    // A DMZ relay's clients.
    for (std::uint64_t id = 100; id < 110; ++id)
      RegisterAt(*list, id, false, IPAddress(MakeRef("10.9.0." + std::to_string(id))), tunnel);
    check(*list, marked);
    list->CommitPendingRegistrations();
    EXPECT_EQ(TunnelRows(), relayMarks);
  }
  // As an older version left it: a mark of a client.
  Exec("insert or replace into TUNNEL_REGISTRATIONS values ( 13, '192.0.2.33', 1700000000, '198.51.100.4' )",
       "registrationtunnels.db");
  {
    SCOPED_TRACE("after a restart");
    auto list = OpenList();
    check(*list, marked);
    EXPECT_EQ(TunnelRows(), relayMarks);
    EXPECT_EQ(Rows("select name from sqlite_master where type = 'table'"),
              std::vector<std::string>({"COMPUTER_REGISTRATIONS"}));
    std::filesystem::copy_file(root_ / "registrationtunnels.db", copy);
    // The relay that came through the tunnel registers directly a day
    // later, and another one through it, as no relay any more.
    clockNow += Day / 2;
    RegisterAt(*list, 10, true, throughTunnel, std::nullopt);
    RegisterAt(*list, 16, false, relayTurnedClient, tunnel);
    EXPECT_TRUE(list->HasRelayOutsideTunnel(throughTunnel, tunnel));
    list->CommitPendingRegistrations();
    EXPECT_EQ(TunnelRows(), std::vector<std::string>({relayMarks[1], relayMarks[2]}));
  }
  // As though the tunnel file's last write had been lost.
  std::filesystem::copy_file(copy, root_ / "registrationtunnels.db", std::filesystem::copy_options::overwrite_existing);
  {
    SCOPED_TRACE("after a restart that found an old mark");
    auto list = OpenList();
    EXPECT_TRUE(list->HasRelayOutsideTunnel(throughTunnel, tunnel));
    EXPECT_TRUE(list->HasRelayOutsideTunnel(direct, tunnel));
    EXPECT_FALSE(list->HasRelayOutsideTunnel(throughOther, otherTunnel));
    EXPECT_FALSE(list->HasRelayOutsideTunnel(throughZoned, zonedTunnel));
    // Expired registrations are no relays below.
    clockNow += 2 * Day;
    EXPECT_FALSE(list->HasRelayOutsideTunnel(direct, tunnel));
  }
}

// The tunnel file is the relay's own: one it cannot read (no database, or
// a table of another form) is removed at the start, its marks lost with
// it, so that the write-backs make it anew instead of failing for ever.
TEST_F(RegistrationListTest, ADamagedTunnelFileIsMadeAnew) {
  const IPAddress tunnel(MakeRef("198.51.100.4"));
  const IPAddress relayAt(MakeRef("192.0.2.30"));
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"no database", [&] { std::ofstream(root_ / "registrationtunnels.db") << std::string(4096, 'x'); }},
      {"a table of another form",
       [&] { Exec("create table TUNNEL_REGISTRATIONS ( Name TEXT )", "registrationtunnels.db"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ / "registrationlist.db");
    std::filesystem::remove(root_ / "registrationtunnels.db");
    c.damage();
    {
      auto list = OpenList();
      RegisterAt(*list, 10, true, relayAt, tunnel);
      list->CommitPendingRegistrations();
    }
    auto list = OpenList();
    EXPECT_FALSE(list->HasRelayOutsideTunnel(relayAt, tunnel));
    EXPECT_EQ(TunnelRows(), std::vector<std::string>({"10|192.0.2.30|198.51.100.4"}));
  }
}

// Damage found partway through the file costs only the marks past it: the
// ones read before are kept, and written into the new file.
TEST_F(RegistrationListTest, ATunnelFileDamagedPartwayKeepsTheMarksReadBeforeTheDamage) {
  const IPAddress tunnel(MakeRef("198.51.100.4"));
  const auto at = [](int i) {
    return IPAddress(MakeRef("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)));
  };
  constexpr int Relays = 400;
  {
    auto list = OpenList();
    for (int i = 0; i < Relays; ++i) RegisterAt(*list, 1000 + i, true, at(i), tunnel);
  }
  // The rows go in by rising ID, so the file's last page holds the marks of
  // the highest IDs; it becomes junk.
  const std::string file = root_ / "registrationtunnels.db";
  const std::uintmax_t size = std::filesystem::file_size(file);
  ASSERT_GE(size, 4u * 4096u);
  {
    std::fstream junk(file, std::ios::in | std::ios::out | std::ios::binary);
    junk.seekp(static_cast<std::streamoff>(size - 4096));
    junk << std::string(4096, '\xff');
  }
  {
    auto list = OpenList();
    EXPECT_FALSE(list->HasRelayOutsideTunnel(at(0), tunnel));
    EXPECT_TRUE(list->HasRelayOutsideTunnel(at(Relays - 1), tunnel));
  }
  auto list = OpenList();
  EXPECT_FALSE(list->HasRelayOutsideTunnel(at(0), tunnel));
  EXPECT_TRUE(list->HasRelayOutsideTunnel(at(Relays - 1), tunnel));
}

// A mark whose write failed waits for the next write-back; the relay
// registering again directly, or its deletion, cancels it like a written
// one.
TEST_F(RegistrationListTest, AMarkNotYetWrittenGoesWithItsRegistration) {
  const IPAddress tunnel(MakeRef("198.51.100.4"));
  const IPAddress reRegistered(MakeRef("192.0.2.30"));
  const IPAddress deleted(MakeRef("192.0.2.31"));
  {
    auto list = OpenList();
    RegisterAt(*list, 10, true, reRegistered, tunnel);
    RegisterAt(*list, 11, true, deleted, tunnel);
    std::ofstream(root_ / "registrationtunnels.db") << std::string(4096, 'x');
    // The registrations are written, their marks not.
    list->CommitPendingRegistrations();
    // At the same moment, so that a mark written now would fit the
    // registration the database holds.
    RegisterAt(*list, 10, true, reRegistered, std::nullopt);
    list->DeleteRegistration(11);
    std::filesystem::remove(root_ / "registrationtunnels.db");
    list->CommitPendingRegistrations();
    EXPECT_EQ(Rows("select count(*) from TUNNEL_REGISTRATIONS", "registrationtunnels.db"),
              std::vector<std::string>({"0"}));
  }
  auto list = OpenList();
  EXPECT_TRUE(list->HasRelayOutsideTunnel(reRegistered, tunnel));
}

TEST_F(RegistrationListTest, WritesBackAtCommitAndAtTheEnd) {
  {
    auto list = OpenList();
    list->Register(Request(7, 0, false, "&AdapterInfo=00-11-22-33-44-55_192.168.1.0/24_192.168.1.7_0"), peer_);
    RegistrationRequest zero = Request(8);
    zero.ClientVersion = VersionNumber();
    list->Register(zero, peer_);
    EXPECT_TRUE(Rows("select ComputerID from COMPUTER_REGISTRATIONS").empty());
    list->CommitPendingRegistrations();
    EXPECT_EQ(Rows("select ComputerID, ParentID, IPAddress, Subnet, MACAddress, ClientVersion, UseCustomCA, "
                   "RegistrationTime from COMPUTER_REGISTRATIONS order by ComputerID"),
              std::vector<std::string>({"7|0|192.0.2.10|192.168.1.0/24|00-11-22-33-44-55|11.0.1|0|1700000000",
                                        "8|0|192.0.2.10|NULL|NULL|NULL|0|1700000000"}));
    list->Register(Request(9), peer_);
  }
  EXPECT_EQ(Rows("select count(*) from COMPUTER_REGISTRATIONS"), std::vector<std::string>({"3"}));
  auto reopened = OpenList();
  ClientRegistration e;
  ASSERT_TRUE(reopened->GetRegistration(7, e));
  EXPECT_EQ(std::string(AsStringView(e.ClientVersion.ToText().Ref())), "11.0.1");
  EXPECT_EQ(reopened->PendingCount(), 0u);
}

TEST_F(RegistrationListTest, DeletionIsNotUndoneByAPendingCopy) {
  auto list = OpenList();
  list->Register(Request(7), peer_);
  list->CommitPendingRegistrations();
  list->Register(Request(7), peer_);
  list->DeleteRegistration(7);
  list->CommitPendingRegistrations();
  EXPECT_TRUE(Rows("select ComputerID from COMPUTER_REGISTRATIONS").empty());
  EXPECT_FALSE(list->HasRegistration(7));
}

TEST_F(RegistrationListTest, AFailedWriteBackKeepsTheEntriesPending) {
  auto list = OpenList();
  list->Register(Request(7), peer_);
  Exec("drop table COMPUTER_REGISTRATIONS");
  EXPECT_ANY_THROW(list->CommitPendingRegistrations());
  EXPECT_EQ(list->PendingCount(), 1u);
  RelayRegistrationList::CreateOrMigrateSchema(database_);
  list->CommitPendingRegistrations();
  EXPECT_EQ(Rows("select ComputerID from COMPUTER_REGISTRATIONS"), std::vector<std::string>({"7"}));
}

TEST_F(RegistrationListTest, MigratesAVersionOneFileKeepingItsRows) {
  Exec("CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER     NOT NULL,     ParentID             "
       "INTEGER     NOT NULL,     IsRelay              INTEGER     NOT NULL,     IsViaRelay           INTEGER     NOT "
       "NULL,     IsProxyDevice        INTEGER     NOT NULL,     IsWakeOnLANForwarder INTEGER     NOT NULL,     "
       "IPAddress            VARCHAR(39) NOT NULL,     Subnet               VARCHAR(43),     MACAddress           "
       "VARCHAR(17),     RegistrationTime     INTEGER     NOT NULL,     PRIMARY KEY ( ComputerID ));");
  Exec("insert into COMPUTER_REGISTRATIONS values (5, 3, 1, 1, 0, 1, '10.0.0.5', '10.0.0.0/8', "
       "'00-11-22-33-44-55', 1600000000)");
  relaytest::CapturedLog log;
  auto list = OpenList();
  EXPECT_EQ(Rows("select ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, IPAddress, Subnet, "
                 "MACAddress, ClientVersion, PersistentIPAddress, UseCustomCA, RegistrationTime from "
                 "COMPUTER_REGISTRATIONS"),
            std::vector<std::string>({"5|3|1|0|1|10.0.0.5|10.0.0.0/8|00-11-22-33-44-55|NULL|NULL|0|1600000000"}));
  int steps = 0;
  for (const std::string& line : log.Lines())
    if (line.find("Migrating computer registation database from version") != std::string::npos) ++steps;
  EXPECT_EQ(steps, 3);
  ClientRegistration e;
  EXPECT_TRUE(list->GetRegistration(5, e));
  EXPECT_TRUE(e.IsRelay);
}

TEST_F(RegistrationListTest, AnUnknownSchemaIsRecreatedAndABadRowIsSkipped) {
  Exec("CREATE TABLE COMPUTER_REGISTRATIONS(ComputerID INTEGER)");
  Exec("insert into COMPUTER_REGISTRATIONS values (1)");
  {
    relaytest::CapturedLog log;
    RelayRegistrationList::CreateOrMigrateSchema(database_);
    bool logged = false;
    for (const std::string& line : log.Lines()) logged |= line.find("Bad computer registration schema:") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  EXPECT_TRUE(Rows("select * from COMPUTER_REGISTRATIONS").empty());
  Exec("insert into COMPUTER_REGISTRATIONS (ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, "
       "IPAddress, RegistrationTime) values (1, 0, 0, 0, 0, 'bogus', 5), (2, 0, 0, 0, 0, '10.0.0.2', 5)");
  auto list = OpenList();
  EXPECT_FALSE(list->HasRegistration(1));
  EXPECT_TRUE(list->HasRegistration(2));
}

TEST_F(RegistrationListTest, PermanentExpiryRemovesOldRegistrationsAndTheirTrackerRows) {
  const std::string storage = root_ / "storage";
  std::filesystem::create_directories(storage + "/SkeinTracker");
  root_.WriteRelayConfig(
      {{"Software\\Veltro\\Keystone Server\\GlobalOptions", {{"StoragePath", storage}}},
       {relaytest::RelaySettingSection("Keystone Server", "ClientRegister", "PermanentExpirationPeriodDays"),
        {{"value", "30"}}}});
  sqlite3* tracker = nullptr;
  sqlite3_open((storage + "/SkeinTracker/ClientsFileTracker.db").c_str(), &tracker);
  sqlite3_exec(tracker, "CREATE TABLE CLIENTS_FILE_TRACKER(ComputerID INTEGER); "
                        "insert into CLIENTS_FILE_TRACKER values (1), (2);",
               nullptr, nullptr, nullptr);
  {
    auto list = OpenList(100 * Day);
    EXPECT_EQ(list->PermanentExpirationPeriodDays(), 30u);
    const std::int64_t now = clockNow;
    clockNow = now - 31 * Day;
    list->Register(Request(1), peer_);
    clockNow = now;
    list->Register(Request(2), peer_);
    list->CommitPendingRegistrations();
    list->RemoveExpiredRegistrations();
    EXPECT_FALSE(list->HasRegistration(1));
    EXPECT_TRUE(list->HasRegistration(2));
  }
  EXPECT_EQ(Rows("select ComputerID from COMPUTER_REGISTRATIONS"), std::vector<std::string>({"2"}));
  std::vector<std::string> left;
  sqlite3_exec(
      tracker, "select ComputerID from CLIENTS_FILE_TRACKER",
      [](void* out, int, char** v, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(v[0]);
        return 0;
      },
      &left, nullptr);
  sqlite3_close(tracker);
  EXPECT_EQ(left, std::vector<std::string>({"2"}));
}

TEST_F(RegistrationListTest, TheOldListFileMovesInOnce) {
  const std::string file = root_ / "data/registrationlist.txt";
  root_.WriteRelayConfig(
      {{"Software\\Veltro\\Keystone Server\\ClientRegister", {{"RegistrationList Location", file}}}});
  std::filesystem::create_directories(root_ / "data");
  testsupport::WriteFileBytes(file, "17\t192.0.2.1\t3\t1600000000\r\n"
                                    "bad line\n"
                                    "\n"
                                    "18\tRelay:10.0.0.5\t0\t5\t\t\t\t1\t17\t\t\t\t\t10.0.0.0/8\t00-11-22-33-44-55\t1\t0\n"
                                    "17\t192.0.2.2\t3\t1600000001\n");
  relaytest::CapturedLog log;
  MigrateRegistrationListFile();
  EXPECT_FALSE(std::filesystem::exists(file));
  const FileLocation database = GetRegistrationListDatabaseLocation();
  EXPECT_EQ(std::string(AsStringView(database.Text().Ref())), root_ / "data/registrationlist.db");
  database_ = database;
  bool invalid = false;
  for (const std::string& line : log.Lines())
    invalid |= line.find("Invalid line in registration list file ") != std::string::npos &&
               line.find(": bad line") != std::string::npos;
  EXPECT_TRUE(invalid);
  sqlite3* db = nullptr;
  sqlite3_open((root_ / "data/registrationlist.db").c_str(), &db);
  std::vector<std::string> rows;
  sqlite3_exec(
      db, "select ComputerID, ParentID, IsRelay, IPAddress, Subnet, MACAddress, RegistrationTime from "
          "COMPUTER_REGISTRATIONS order by ComputerID",
      [](void* out, int n, char** v, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) row += std::string(i ? "|" : "") + (v[i] ? v[i] : "NULL");
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(rows, std::vector<std::string>({"17|0|0|192.0.2.2|NULL|NULL|1600000001",
                                            "18|17|1|10.0.0.5|10.0.0.0/8|00-11-22-33-44-55|5"}));
}

}  // namespace
