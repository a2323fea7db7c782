// The relay requester's tasks on the scheduler: the persistent connection is
// asked for as soon as the scheduler starts, and only when switched on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "relay/RelayTestSupport.h"
#include "StandInParent.h"
#include "formats/xml/XercesSAX.h"
#include "http/client/DMZConfiguration.h"
#include "http/client/RelayHTTPRequester.h"
#include "relay/tasks/ParentRequesterTasks.h"
#include "relay/tasks/TaskScheduler.h"
#include "support/TestPKI.h"

namespace {

using relaytest::CapturedLog;
using relaytest::PrivateRoot;
using relaytest::RelaySettingSection;

constexpr const char* ControlServer = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1";

std::size_t Count(CapturedLog& log, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : log.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

class RecordedHandler : public PersistentConnectionHandler {};

TEST(ParentRequesterTasksTest, PersistentConnectionIsRequestedWhenTheSchedulerStarts) {
  PrivateRoot root;
  XercesInitializer xml;
  standin::StandInParent parent;
  for (const char* open : {"0", "1"}) {
    SCOPED_TRACE(open);
    root.WriteRelayConfig({{ControlServer, {{"value", parent.URL()}}},
                           {RelaySettingSection("VLTRelay", "PersistentConnection", "OpenParent"), {{"value", open}}},
                           {RelaySettingSection("VLTRelay", "PersistentConnection", "RetryLimit"), {{"value", "0"}}}});
    ResetConfigFilesForTesting();
    CapturedLog log;
    Event stop;
    int built = 0;
    RelayHTTPRequester requester(stop, 3, [&built](std::unique_ptr<PooledSender>, std::uint64_t, Event&, Event&,
                                                   std::uint32_t) {
      ++built;
      return std::make_unique<RecordedHandler>();
    });
    {
      TaskScheduler scheduler;
      RegisterParentRequesterTasks(scheduler, requester);
      scheduler.Start();
      if (std::string(open) == "1") {
        // The https form of the parent's URL: the plain stand-in refuses the
        // handshake, so the single attempt fails and the task stops.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Count(log, "Stopping to request Relay persistent connection") == 0 &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      stop.Signal();
      scheduler.Stop();
    }
    const std::string target = "Request Relay persistent connection to https://127.0.0.1:" + std::to_string(parent.Port());
    EXPECT_EQ(Count(log, target), std::string(open) == "1" ? 1u : 0u);
    EXPECT_EQ(built, 0);
  }
}

// On an inner DMZ relay with tunnel code, the scheduler asks each child relay
// for a connection every OpenChildIntervalSeconds.
TEST(ParentRequesterTasksTest, ChildRelaysAreAskedForDMZConnections) {
  PrivateRoot root;
  XercesInitializer xml;
  std::filesystem::create_directories(root.Path() + "/pki");
  testsupport::TestPKI pki(root.Path() + "/pki");
  const auto server = pki.Issue("child");
  standin::StandInParent child("", server.certificate, server.key, pki.Root().certificate);
  standin::StandInParent parent;
  child.AnswerEverything(standin::ScriptedAnswer{.status = 503});
  root.WriteRelayConfig({{ControlServer, {{"value", parent.URL()}}},
                         {RelaySettingSection("VLTRelay", "DMZ", "ParentEnable"), {{"value", "1"}}},
                         {RelaySettingSection("VLTRelay", "DMZ", "ChildRelayHosts"), {{"value", "localhost"}}},
                         {RelaySettingSection("VLTRelay", "DMZ", "OpenChildIntervalSeconds"), {{"value", "1"}}},
                         {RelaySettingSection("VLTRelay", "HTTPServer", "PortNumber"),
                          {{"value", std::to_string(child.Port())}}}});
  ResetConfigFilesForTesting();
  ReloadDMZConfigurationForTesting();
  Event stop;
  RelayHTTPRequester requester(stop, 3);
  requester.SetDMZCAFileForTesting(FileLocation(MakeRef(pki.Root().certificate)));
  requester.SetDMZTunnelFactory([](std::unique_ptr<PooledSender>, std::uint16_t) { return nullptr; });
  {
    TaskScheduler scheduler;
    RegisterParentRequesterTasks(scheduler, requester);
    scheduler.Start();
    EXPECT_TRUE(child.WaitForRequests(1));
    stop.Signal();
    scheduler.Stop();
  }
  ASSERT_FALSE(child.Requests().empty());
  EXPECT_EQ(child.Requests()[0].Header("x-vlt-dmz-persistent-header"), "1");
  EXPECT_TRUE(parent.Requests().empty());
  ReloadDMZConfigurationForTesting();
}

}  // namespace
