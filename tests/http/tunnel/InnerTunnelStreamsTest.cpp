#include "http/tunnel/InnerTunnelStreams.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>


namespace inner_tunnel_streams_test {

namespace {

// The accepted end of a connection whose connecting end is `client`.
struct AcceptedPair {
  AcceptedPair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    server = address;
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  void Connect() {
    ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server);
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~AcceptedPair() {
    for (const int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
  int listener = -1;
  int client = -1;
  int accepted = -1;
  sockaddr_in server{};
};

// A stream is known from before it connects to after its mark is dropped.
TEST(InnerTunnelStreams, AStreamMarkedBeforeItConnectsIsKnownOnceAccepted) {
  AcceptedPair pair;
  std::optional<InnerTunnelStreams::Mark> mark =
      InnerTunnelStreams::AddBeforeConnect(pair.client, reinterpret_cast<const sockaddr*>(&pair.server), "192.0.2.4");
  ASSERT_TRUE(mark->IsHeld());
  pair.Connect();
  ASSERT_GE(pair.accepted, 0);
  EXPECT_EQ(InnerTunnelStreams::FindAccepted(pair.accepted).value_or("(none)"), "192.0.2.4");
  mark.reset();
  EXPECT_FALSE(InnerTunnelStreams::FindAccepted(pair.accepted));
}

// A port the system chose is free again once its connection is reset,
// though the stream that had it has not closed its socket yet: a new
// stream can have the same two ends. The old stream's mark, dropped later,
// leaves the new stream known.
TEST(InnerTunnelStreams, AnOlderStreamWithTheSameEndsForgetsOnlyItself) {
  AcceptedPair pair;
  pair.Connect();
  ASSERT_GE(pair.accepted, 0);
  std::optional<InnerTunnelStreams::Mark> older = InnerTunnelStreams::Add(pair.client, "192.0.2.4");
  const InnerTunnelStreams::Mark newer = InnerTunnelStreams::Add(pair.client, "192.0.2.5");
  ASSERT_TRUE(older->IsHeld() && newer.IsHeld());
  older.reset();
  EXPECT_EQ(InnerTunnelStreams::FindAccepted(pair.accepted).value_or("(none)"), "192.0.2.5");
}

}  // namespace

}  // namespace inner_tunnel_streams_test
