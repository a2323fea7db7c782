// The loopback server stands in for the relay's peers in the client tests;
// these cases hold it to what those tests rely on.
#include "support/LoopbackHTTPServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

namespace {

using testsupport::LoopbackHTTPServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool SendText(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until the received bytes end with `end`; false if the server closes first.
bool ReceiveThrough(int fd, const std::string& end) {
  std::string received;
  char buffer[256];
  while (received.size() < end.size() || received.compare(received.size() - end.size(), end.size(), end) != 0) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes a client sends back after the answer count until the client closes,
// even when the server is stopped meanwhile: the client's last bytes may
// still be on their way when a test ends its server, and a capture cut short
// there loses them.
TEST(LoopbackHTTPServerTest, ACaptureReadsOnUntilTheClientCloses) {
  std::string captured;
  std::optional<LoopbackHTTPServer> server;
  server.emplace([&](const RecordedRequest& q) {
    ScriptedResponse s = LoopbackHTTPServer::Answer(200, "OK", "!");
    if (q.target == "/capture") s.captureAfter = &captured;
    return s;
  });
  // Connected in this order, a server that shut every connection down as it
  // stopped would reach the capturing one before the idle one tells the
  // client that the server is stopping.
  const int capturing = ConnectTo(server->Port());
  const int idle = ConnectTo(server->Port());
  ASSERT_GE(capturing, 0);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(SendText(idle, "GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(ReceiveThrough(idle, "\r\n\r\n!"));
  ASSERT_TRUE(SendText(capturing, "GET /capture HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(ReceiveThrough(capturing, "\r\n\r\n!"));
  ASSERT_TRUE(SendText(capturing, "before;"));

  std::thread stopping([&] { server.reset(); });
  // The idle kept-alive connection is closed by the stopping server: from
  // then on what the client sends arrives at a server on its way down.
  char byte;
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0);
  const bool sentLate = SendText(capturing, "after;");
  close(capturing);
  stopping.join();
  close(idle);

  EXPECT_TRUE(sentLate);
  EXPECT_EQ(captured, "before;after;");
}

}  // namespace
