#include "http/tunnel/DMZTakeOver.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/tunnel/TunnelTestSupport.h"

namespace dmz_take_over_test {

namespace {

using namespace tunneltest;
using namespace std::chrono_literals;

TEST(DMZTakeOver, OnlyListedPeersMayOpenATunnel) {
  const std::vector<CopiedUString<UTF8>> none;
  const std::vector<CopiedUString<UTF8>> two = {CopiedUString<UTF8>(MakeRef("192.0.2.5")),
                                                CopiedUString<UTF8>(MakeRef("192.0.2.6"))};
  struct Case {
    const std::vector<CopiedUString<UTF8>>* list;
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {&none, "127.0.0.1", false},  // an empty list lets nobody in
      {&none, "", false},           {&two, "192.0.2.6", true},  {&two, "192.0.2.5", true},
      {&two, "192.0.2.7", false},   {&two, "192.0.2.6 ", false}, {&two, "192.0.2.60", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsListedTunnelPeer(*c.list, c.address), c.allowed) << "'" << c.address << "'";
}

// One tunnel end at a time: the same parent replaces its tunnel, another
// parent waits until the current one has died.
TEST(DMZTakeOver, OneParentAtATime) {
  RecordedState state;
  DMZTakeOver takeOver(1, 0, Quiet, state);
  int answers = 0;
  const auto answer = [&answers] { ++answers; };

  auto [firstPeer, first] = TcpPair();
  ASSERT_TRUE(takeOver.TakeOver("192.0.2.5", answer, first, nullptr));
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(takeOver.HasRunningEnd());

  auto [otherPeer, other] = TcpPair();
  EXPECT_FALSE(takeOver.Accepts("192.0.2.9"));
  EXPECT_FALSE(takeOver.TakeOver("192.0.2.9", answer, other, nullptr));
  EXPECT_EQ(answers, 1) << "a refused request is not answered here";
  EXPECT_EQ(ReadExactly(otherPeer, 1), "") << "its connection was closed";

  auto [secondPeer, second] = TcpPair();
  ASSERT_TRUE(takeOver.TakeOver("192.0.2.5", answer, second, nullptr));
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(ReadExactly(firstPeer, 1), "") << "the replaced tunnel was shut";
  EXPECT_TRUE(takeOver.HasRunningEnd());

  ::close(secondPeer);
  ASSERT_TRUE(WaitFor([&] { return !takeOver.HasRunningEnd(); }));
  EXPECT_TRUE(takeOver.Accepts("192.0.2.9")) << "a dead tunnel no longer holds the relay";
  takeOver.Collect();
  EXPECT_FALSE(takeOver.HasRunningEnd());
  ::close(firstPeer);
  ::close(otherPeer);
}

// When the local tunnel port cannot be bound, the parent is not told "200".
TEST(DMZTakeOver, NoAnswerWithoutATunnelEnd) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor taken(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  RecordedState state;
  DMZTakeOver takeOver(1, taken.local_endpoint().port(), Quiet, state);
  bool answered = false;
  auto [peer, mine] = TcpPair();
  try {
    takeOver.TakeOver("192.0.2.5", [&answered] { answered = true; }, mine, nullptr);
    FAIL() << "the end was built on a taken port";
  } catch (const boost::system::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("bind"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(answered);
  EXPECT_FALSE(takeOver.HasRunningEnd());
  EXPECT_EQ(ReadExactly(peer, 1), "");
  ::close(peer);
}

}  // namespace

}  // namespace dmz_take_over_test
