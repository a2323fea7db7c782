// The relay requester's tasks on the scheduler: the persistent connection is
// asked for as soon as the scheduler starts, and only when switched on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "formats/XercesSAX.h"
#include "http/client/RelayHTTPRequester.h"
#include "relay/ParentRequesterTasks.h"
#include "relay/TaskScheduler.h"

namespace {

using relaytest::CapturedLog;
using relaytest::PrivateRoot;
using relaytest::RelaySettingSection;

constexpr const char* ControlServer = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1";

// Counts lines, not occurrences: each line adds 0 or 1, so a line holding the text twice still
// counts once.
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
  // Both passes share one parent and one config root, and each pass rewrites the settings. "0"
  // expects no request, "1" expects exactly one.
  for (const char* open : {"0", "1"}) {
    SCOPED_TRACE(open);
    root.WriteRelayConfig({{ControlServer, {{"value", parent.URL()}}},
                           {RelaySettingSection("VLTRelay", "PersistentConnection", "OpenParent"), {{"value", open}}},
                           {RelaySettingSection("VLTRelay", "PersistentConnection", "RetryLimit"), {{"value", "0"}}}});
    // Must follow the write and precede the requester, so that the second pass runs with
    // OpenParent "1" and not the first pass's "0".
    ResetConfigFilesForTesting();
    CapturedLog log;
    Event stop;
    // The factory lambda holds this by reference, so it is declared before the requester and
    // outlives it.
    int built = 0;
    RelayHTTPRequester requester(stop, 3, [&built](std::unique_ptr<PooledSender>, std::uint64_t, Event&, Event&,
                                                   std::uint32_t) {
      ++built;
      return std::make_unique<RecordedHandler>();
    });
    {
      // The inner scope destroys the scheduler before the requester its tasks were registered
      // with.
      TaskScheduler scheduler;
      RegisterParentRequesterTasks(scheduler, requester);
      scheduler.Start();
      if (std::string(open) == "1") {
        // The https form of the parent's URL: the plain stand-in refuses the
        // handshake, so the single attempt fails and the task stops.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Running out of time does not fail here; the count checked below shows whether the
        // request was logged.
        while (Count(log, "Stopping to request Relay persistent connection") == 0 &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      stop.Signal();
      scheduler.Stop();
    }
    const std::string target = "Request Relay persistent connection to https://127.0.0.1:" + std::to_string(parent.Port());
    // Exactly one also proves that RetryLimit 0 allows no second attempt.
    EXPECT_EQ(Count(log, target), std::string(open) == "1" ? 1u : 0u);
    // The handler factory is not reached in either pass: one makes no request, the other fails in
    // the handshake.
    EXPECT_EQ(built, 0);
  }
}

}  // namespace
