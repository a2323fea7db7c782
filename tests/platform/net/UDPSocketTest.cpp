// The datagram socket opened on first use for a family.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cerrno>

#include "platform/net/SocketSystem.h"
#include "platform/net/UDPSocket.h"

namespace {

TEST(UDPSocketTest, OpensForTheFamilyAndSendsNothingWhileClosed) {
  SocketSystem::Initialize();
  UDPSocket socket(UDPSocketOptions().SetTimeout(0).SetType(SOCK_DGRAM, 0).SetDualStack(false));
  EXPECT_FALSE(socket.IsOpen());
  sockaddr_in in{};
  in.sin_family = AF_INET;
  EXPECT_EQ(socket.SendTo("x", 1, 0, reinterpret_cast<sockaddr*>(&in), sizeof in), -1);
  EXPECT_EQ(socket.LastError(), EBADF);
  EXPECT_TRUE(socket.EnsureFamily(AF_INET));
  EXPECT_EQ(socket.Family(), AF_INET);
  socket.Close();
  EXPECT_FALSE(socket.IsOpen());
}

}  // namespace
