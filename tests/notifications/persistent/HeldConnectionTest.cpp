#include "notifications/persistent/HeldConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "PersistentTestSupport.h"

namespace held_connection_test {

namespace {

using persisttest::Bytes;
using persisttest::Peer;

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST(HeldConnection, AWriteToASlowReaderArrivesWholeAndInOrder) {
  Peer peer;
  peer.ShrinkBuffers(4096);
  const auto held = peer.TakeHeld();
  const Bytes sent = Pattern(64 * 1024);
  Bytes received;
  // The peer takes one byte per read, so the relay's writes come out partly
  // again and again.
  std::thread reader([&] {
    while (received.size() < sent.size()) {
      const Bytes one = peer.Read(1);
      if (one.empty()) break;
      received.push_back(one[0]);
    }
  });
  EXPECT_TRUE(held->WriteAll(sent.data(), sent.size()));
  reader.join();
  EXPECT_TRUE(received == sent);
}

TEST(HeldConnection, APeerThatStopsReadingOrVanishesFailsTheWrite) {
  struct Case {
    const char* name;
    bool closePeer;
  };
  for (const Case c : {Case{"stops reading", false}, Case{"vanishes", true}}) {
    Peer peer;
    peer.ShrinkBuffers(4096);
    const auto held = peer.TakeHeld();
    if (c.closePeer) peer.Close();
    const Bytes sent = Pattern(1 << 20);
    EXPECT_FALSE(held->WriteAll(sent.data(), sent.size(), 20'000)) << c.name;
    EXPECT_FALSE(held->IsAlive()) << c.name << ": unusable after a failed write";
  }
}

TEST(HeldConnection, LivenessDropsWhatThePeerSentAndSeesItsClose) {
  Peer peer;
  const auto held = peer.TakeHeld();
  EXPECT_TRUE(held->IsAlive());
  peer.Write("ping");
  EXPECT_TRUE(held->IsAlive());
  // The bytes were taken: a peer that then closes reads as closed at once.
  peer.Close();
  EXPECT_FALSE(held->IsAlive());
  EXPECT_FALSE(held->WriteAll(reinterpret_cast<const std::uint8_t*>("x"), 1));
}

}  // namespace

}  // namespace held_connection_test
