// Computers behind one address (an office NAT, a VPN concentrator) on the
// real VLTRelay: three hundred of them registering, posting reports, asking
// "mailbox-request" and downloading a megabyte at once, beside five hundred
// idle kept-alive connections of the same address, are all answered; a
// stranger beside them that trickles its bodies and leaves connections
// waiting holds only its part, and this machine is answered throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ComputersBehindOneAddress.h"
#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"

namespace crowd_end_to_end_test {

using namespace relaytest;

constexpr const char* Office = "127.0.0.5";
constexpr const char* Stranger = "127.0.0.9";
constexpr const char* RegistrationPath = "/cgi-bin/zodudiveve/clientregister.exe";
constexpr std::size_t Computers = 300;
constexpr std::size_t IdleConnections = 500;
// The relay's defaults: one address holds 512 connections that wait for it
// (a quarter of MaxConnections 2048), and 63 of a plug-in's 250 threads
// waiting for bodies.
constexpr std::size_t ConnectionPart = 512;
constexpr std::size_t ThreadPart = 63;

// How many of the connections the relay has answered or closed by now.
std::size_t Readable(const std::vector<std::unique_ptr<KeptAlive>>& connections) {
  std::size_t readable = 0;
  for (const auto& connection : connections) readable += connection->Readable() ? 1 : 0;
  return readable;
}

class CrowdBehindOneAddress : public RelayProcessTest {
 protected:
  CrowdBehindOneAddress() {
    address_ = RelayAddress(0);
    WriteMasthead();
    WriteCrowdSite(Storage());
    WriteConfig(Setting("Keystone Server", "ClientRegister", "ParentRelayURL", parent_.URL(RegistrationPath)) +
                Setting("VLTRelay", "PostResults", "ParentRelayURL",
                        parent_.URL("/cgi-bin/zodudiveve/PostResults.exe")) +
                "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " +
                parent_.URL("/") + "\n");
    // A busy parent: each registration is answered after half a second, so
    // that a round's registrations all run at once.
    parent_.AddResponder([](const standin::RecordedRequest& request) -> std::optional<standin::ScriptedAnswer> {
      if (request.path == RegistrationPath) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return std::nullopt;
    });
  }

  // This machine asks its relay for its mailbox.
  int OwnMailboxRequest() {
    return Exchange(Address(),
                    "POST /mailbox-request HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(CrowdMailboxBody.size()) + "\r\n\r\n" + CrowdMailboxBody,
                    false, "", "", "127.0.0.1")
        .status;
  }

  PrivateEnvironment environment_{root_};
  standin::StandInParent parent_{"", "", "", "", 0, kRootAddress};
};

TEST_F(CrowdBehindOneAddress, EveryComputerIsAnsweredWhileAStrangerHoldsOnlyItsPart) {
  Start();
  // The office's idle kept-alive connections, each left after one answer.
  std::vector<std::unique_ptr<KeptAlive>> idle;
  for (std::size_t i = 0; i < IdleConnections; ++i) {
    idle.push_back(std::make_unique<KeptAlive>(Address(), Office));
    ASSERT_EQ(idle.back()->Ask("GET /vxsites/site/small.txt HTTP/1.1\r\nHost: relay\r\n\r\n").status, 200)
        << "idle connection " << i << "\n"
        << Log();
  }

  // The stranger: kept-alive connections left idle; mailbox requests whose
  // bodies stop after their first bytes hold its part of the plug-in's
  // threads, and the others are turned away at once; then connections that
  // send nothing fill its part of the connections, its idle ones making way,
  // and the ones past it are closed.
  std::vector<std::unique_ptr<KeptAlive>> strangersIdle;
  for (int i = 0; i < 50; ++i) {
    strangersIdle.push_back(std::make_unique<KeptAlive>(Address(), Stranger));
    ASSERT_EQ(strangersIdle.back()->Ask("GET /vxsites/site/small.txt HTTP/1.1\r\nHost: relay\r\n\r\n").status, 200);
  }
  std::vector<std::unique_ptr<KeptAlive>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<KeptAlive>(Address(), Stranger));
    slow.back()->Send("POST /mailbox-request HTTP/1.1\r\nHost: relay\r\nContent-Length: 100000\r\n\r\n" +
                      CrowdMailboxBody.substr(0, 20));
  }
  ASSERT_TRUE(EventuallyTrue([&] { return Readable(slow) >= 100 - ThreadPart; })) << Log();
  std::size_t refused = 0;
  for (const auto& post : slow) {
    if (!post->Readable()) continue;
    EXPECT_EQ(post->Read().status, 503);
    ++refused;
  }
  EXPECT_EQ(refused, 100 - ThreadPart) << "the stranger's trickling bodies hold its part of the threads";
  std::vector<std::unique_ptr<KeptAlive>> waiting;
  for (int i = 0; i < 600; ++i) waiting.push_back(std::make_unique<KeptAlive>(Address(), Stranger));
  const std::size_t held = ConnectionPart - ThreadPart;
  EXPECT_TRUE(EventuallyTrue([&] { return Readable(waiting) >= waiting.size() - held; })) << Log();
  EXPECT_EQ(OwnMailboxRequest(), 200) << "this machine beside the stranger";
  EXPECT_EQ(Readable(waiting), waiting.size() - held) << "the stranger holds its part of the connections";
  EXPECT_EQ(Readable(strangersIdle), strangersIdle.size()) << "its idle connections made way for its new ones";

  // The office's computers, each on a connection of its own, in four
  // rounds; this machine asks in each round too.
  std::vector<std::unique_ptr<KeptAlive>> computers;
  for (std::size_t i = 0; i < Computers; ++i) computers.push_back(std::make_unique<KeptAlive>(Address(), Office));
  std::barrier rounds(static_cast<std::ptrdiff_t>(Computers + 1));
  std::atomic<std::size_t> unanswered{0};
  std::mutex examplesLock;
  std::string examples;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < Computers; ++i) {
    threads.emplace_back([&, i] {
      for (std::size_t round = 0; round < 4; ++round) {
        rounds.arrive_and_wait();
        const HTTPAnswer answer = computers[i]->Ask(CrowdRequest(i, round));
        if (CrowdAnswered(i, round, answer)) continue;
        if (unanswered++ < 5) {
          const std::lock_guard<std::mutex> hold(examplesLock);
          examples += "computer " + std::to_string(i) + " round " + std::to_string(round) + ": " +
                      (answer.received ? answer.head.substr(0, answer.head.find("\r\n")) : "no answer") + "\n";
        }
      }
    });
  }
  std::vector<int> own;
  for (std::size_t round = 0; round < 4; ++round) {
    rounds.arrive_and_wait();
    own.push_back(OwnMailboxRequest());
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unanswered.load(), 0u) << examples;
  EXPECT_EQ(own, std::vector<int>(4, 200)) << "this machine in each round";

  // Between their requests the computers' connections wait for them too:
  // the office keeps its part of its connections, those idle longest having
  // made way.
  const std::size_t madeWay = Computers + IdleConnections - ConnectionPart;
  EXPECT_TRUE(EventuallyTrue([&] { return Readable(idle) >= madeWay; }));
  EXPECT_EQ(Readable(idle), madeWay);
  EXPECT_EQ(computers.front()->Ask(CrowdRequest(0, 1)).status, 200) << "a computer's connection goes on";
  // (Its connections that never send a head are closed by the head's
  // time-out in the end.)
  EXPECT_GE(Readable(waiting), waiting.size() - held) << "the stranger still holds its part, no more";
  EXPECT_EQ(Stop(), 0) << Log();
}

}  // namespace crowd_end_to_end_test
