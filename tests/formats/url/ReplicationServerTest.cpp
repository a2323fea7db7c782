/*
 * Checks how a ReplicationServer gets its host and port from its URL. The constructor and
 * TakeHostAndPortFromURL are run on the same URLs and must agree, the second one starting from an
 * entry that already holds other values. The failure tests also pin down what such an entry holds
 * after the exception.
 */
#include "formats/url/ReplicationServer.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/url/URLInfo.h"

namespace replication_server_test {

namespace {

std::string S(UStringRef<UTF8> t) { return std::string(AsStringView(t)); }

// An entry as the list reader leaves it: host and port from the file, which
// the URL must override.
ReplicationServer FromListFile(const char* url) {
  ReplicationServer s;
  s.ServerURL.Assign(MakeRef(url));
  s.ServerName.Assign(MakeRef("name-from-file"));
  s.ServerPort = 1234;
  return s;
}

TEST(ReplicationServer, HostAndPortComeFromTheURL) {
  struct Case {
    const char* url;
    const char* host;
    std::uint32_t port;
  };
  const Case cases[] = {
      {"http://relay.example:52311/", "relay.example", 52311},
      {"http://relay.example/", "relay.example", 80},
      {"https://relay.example/", "relay.example", 80},  // no default port by scheme
      {"https://relay.example:443/", "relay.example", 443},
      {"http://relay.example:/", "relay.example", 80},  // a lone ':' is no port
      {"http://relay.example", "relay.example", 80},
      {"http://[::1]:52311/", "[::1]", 52311},
      {"http://[::1]/", "[::1]", 80},
      {"http://user@10.0.0.7:8080/x", "10.0.0.7", 8080},
      {"http://relay.example:4294967295/", "relay.example", 4294967295u},  // no limit of 65535
  };
  for (const Case& c : cases) {
    // Only the URL matters here; the ID of 9 and the zeros are filler.
    ReplicationServer built(9, MakeRef(c.url), 0, 0, 0);
    EXPECT_EQ(S(built.ServerName), c.host) << c.url;
    EXPECT_EQ(built.ServerPort, c.port) << c.url;

    // The old name and port 1234 must both be gone afterwards, also when the URL names no port and
    // 80 is used.
    ReplicationServer read = FromListFile(c.url);
    read.TakeHostAndPortFromURL();
    EXPECT_EQ(S(read.ServerName), c.host) << c.url;
    EXPECT_EQ(read.ServerPort, c.port) << c.url;
  }
}

TEST(ReplicationServer, TheConstructorKeepsItsValuesAndMakesAConnectedEntry) {
  const TimeInterval interval = 3 * OneHour;
  ReplicationServer s(7, MakeRef("http://parent.example:52311/"), interval, 1700000000000000, 4);
  EXPECT_EQ(s.ServerID, 7u);
  EXPECT_EQ(S(s.ServerURL), "http://parent.example:52311/");
  EXPECT_EQ(s.RefreshInterval, interval);
  EXPECT_EQ(s.LastUpdateTime, 1700000000000000);
  EXPECT_EQ(s.LastUpdateServerID, 4u);
  EXPECT_TRUE(s.Connected);
}

TEST(ReplicationServer, ABadPortReplacesTheHostButKeepsTheOldPort) {
  // The three ports fail differently: no digits, a number above 32 bits, and a sign. The host is
  // stored before the port is parsed, so a caller that catches the exception holds the new host
  // with the old port.
  for (const char* url : {"http://new.example:port/", "http://new.example:99999999999/", "http://new.example:-1/"}) {
    ReplicationServer s = FromListFile(url);
    EXPECT_THROW(s.TakeHostAndPortFromURL(), InvalidPortNumber) << url;
    EXPECT_EQ(S(s.ServerName), "new.example") << url;
    EXPECT_EQ(s.ServerPort, 1234u) << url;

    EXPECT_THROW(ReplicationServer(1, MakeRef(url), 0, 0, 0), InvalidPortNumber) << url;
  }
}

TEST(ReplicationServer, AURLWithoutAnAuthorityChangesNothing) {
  // None of these has a "//" authority; "relay.example:52311" has a colon but still names no host.
  // The check comes before anything is stored, so the entry stays as it was, unlike after a bad
  // port.
  for (const char* url : {"/relay/", "relay.example:52311", "mailto:relay@example", ""}) {
    ReplicationServer s = FromListFile(url);
    EXPECT_THROW(s.TakeHostAndPortFromURL(), NoHostError) << url;
    EXPECT_EQ(S(s.ServerName), "name-from-file") << url;
    EXPECT_EQ(s.ServerPort, 1234u) << url;

    EXPECT_THROW(ReplicationServer(1, MakeRef(url), 0, 0, 0), NoHostError) << url;
  }
}

}  // namespace

}  // namespace replication_server_test
