// Delivery of client messages: datagrams received on loopback sockets that
// stand for registered clients, the persistent-connection offer, local-only
// messages and repetitions.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "notifications/ClientMessageDatagram.h"
#include "notifications/NotificationTestSupport.h"
#include "notifications/UDPMessageSender.h"
#include "platform/net/SocketSystem.h"
#include "support/TestSupport.h"

namespace {

using notifytest::Bytes;
using notifytest::Receiver;

class HeldConnections : public PersistentClientDelivery {
 public:
  bool enabled = true;
  std::vector<std::uint64_t> holders;  // computers whose connection takes datagrams
  std::vector<Bytes> taken;
  bool IsEnabled() override { return enabled; }
  bool Send(const std::uint8_t* bytes, std::size_t length, std::uint32_t, std::uint64_t computerID) override {
    for (const std::uint64_t id : holders) {
      if (id == computerID) {
        taken.emplace_back(bytes, bytes + length);
        return true;
      }
    }
    return false;
  }
};

class UDPMessageSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SocketSystem::Initialize();
    // Two clients share the notification port on their own addresses; a
    // third address is bound to see that nothing reaches it.
    auto clients = notifytest::BindClients({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    ASSERT_EQ(clients.size(), 3u) << "no common port for the loopback clients";
    clientA_ = std::move(clients[0]);
    clientB_ = std::move(clients[1]);
    stranger_ = std::move(clients[2]);
    list_ = notifytest::OpenRegistrationList(scratch_.Path(), OwnID);
    Register(11, "127.0.0.2");
    Register(12, "127.0.0.3");
    Register(OwnID, "127.0.0.3");
  }

  void Register(std::uint64_t id, const char* peer) { notifytest::RegisterComputer(*list_, id, 0, peer); }

  static constexpr std::uint64_t OwnID = 1000;
  testsupport::ScratchDirectory scratch_;
  std::unique_ptr<Receiver> clientA_, clientB_, stranger_;
  std::unique_ptr<RelayRegistrationList> list_;
};

ClientMessage Gather(std::uint32_t version, std::uint32_t url) {
  ClientMessage m;
  m.command = 16;
  m.arg1 = version;
  m.arg2 = url;
  return m;
}

TEST_F(UDPMessageSenderTest, RepetitionsCarryOneSequenceNumberToTheRegisteredAddressOnly) {
  UDPMessageSender sender(clientA_->Port(), 3);
  EXPECT_TRUE(sender.Send(Gather(5, 6), 11, false, *list_, nullptr));
  std::vector<Bytes> got;
  for (int i = 0; i < 3; ++i) got.push_back(clientA_->Next());
  clientA_->Mark();
  EXPECT_EQ(clientA_->Next(), Bytes({'E', 'N', 'D'})) << "exactly three datagrams";
  ASSERT_EQ(got[0].size(), 25u);
  EXPECT_EQ(Bytes(got[0].begin(), got[0].begin() + 5), Bytes({'V', 'L', 'T', '1', '1'}));
  EXPECT_EQ(Bytes(got[0].begin() + 9, got[0].end()),
            Bytes({0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 6, 'D', 'O', 'N', 'E'}));
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[2], got[0]);

  // one more message: another sequence number, and nobody else heard anything
  UDPMessageSender second(clientA_->Port(), 1);
  EXPECT_TRUE(second.Send(Gather(5, 6), 12, false, *list_, nullptr));
  EXPECT_EQ(clientB_->Next().size(), 25u);
  for (Receiver* r : {clientB_.get(), stranger_.get()}) {
    r->Mark();
    EXPECT_EQ(r->Next(), Bytes({'E', 'N', 'D'}));
  }
}

// The numbers are drawn in stocks: across several refills every message of
// one sender still carries a number of its own, each repetition the same.
TEST_F(UDPMessageSenderTest, EveryMessageOfALongRunCarriesItsOwnSequenceNumber) {
  UDPMessageSender sender(clientA_->Port(), 2);
  const std::size_t messages = 2 * UDPMessageSender::SequenceStock + 3;
  std::set<Bytes> sequences;
  for (std::size_t i = 0; i < messages; ++i) {
    ASSERT_TRUE(sender.Send(Gather(5, 6), 11, false, *list_, nullptr));
    const Bytes first = clientA_->Next();
    const Bytes second = clientA_->Next();
    ASSERT_EQ(first.size(), 25u);
    EXPECT_EQ(second, first);
    sequences.insert(Bytes(first.begin() + 5, first.begin() + 9));
  }
  EXPECT_EQ(sequences.size(), messages);
}

TEST_F(UDPMessageSenderTest, NothingGoesOutWithoutARegistrationOrRepetition) {
  UDPMessageSender none(clientA_->Port(), static_cast<std::uint8_t>(256));
  EXPECT_FALSE(none.Send(Gather(1, 2), 11, false, *list_, nullptr));
  UDPMessageSender unknown(clientA_->Port(), 2);
  EXPECT_FALSE(unknown.Send(Gather(1, 2), 99, false, *list_, nullptr));
  EXPECT_FALSE(unknown.Socket().IsOpen()) << "opened only for a datagram that goes out";
  ClientMessage wake;
  wake.command = 20;
  EXPECT_FALSE(unknown.Send(wake, 11, false, *list_, nullptr));

  Register(13, "255.255.255.255");
  EXPECT_FALSE(unknown.Send(Gather(1, 2), 13, false, *list_, nullptr));
  for (Receiver* r : {clientA_.get(), clientB_.get(), stranger_.get()}) {
    r->Mark();
    EXPECT_EQ(r->Next(), Bytes({'E', 'N', 'D'}));
  }
}

TEST_F(UDPMessageSenderTest, PersistentConnectionsAndLocalOnlyMessages) {
  HeldConnections held;
  held.holders = {11};
  UDPMessageSender sender(clientA_->Port(), 1);
  EXPECT_TRUE(sender.Send(Gather(7, 8), 11, true, *list_, &held));
  ASSERT_EQ(held.taken.size(), 1u);
  EXPECT_EQ(held.taken[0].size(), 25u);
  EXPECT_FALSE(sender.Socket().IsOpen());

  EXPECT_FALSE(sender.Send(Gather(7, 8), 12, true, *list_, &held)) << "local-only, another computer, no connection";
  EXPECT_TRUE(sender.Send(Gather(7, 8), OwnID, true, *list_, &held)) << "the relay's own computer goes by UDP";
  EXPECT_EQ(clientB_->Next().size(), 25u);

  held.enabled = false;
  EXPECT_TRUE(sender.Send(Gather(7, 8), 11, false, *list_, &held));
  EXPECT_EQ(clientA_->Next().size(), 25u);
  EXPECT_EQ(held.taken.size(), 1u);
  clientA_->Mark();
  EXPECT_EQ(clientA_->Next(), Bytes({'E', 'N', 'D'}));
  clientB_->Mark();
  EXPECT_EQ(clientB_->Next(), Bytes({'E', 'N', 'D'}));
}

}  // namespace
