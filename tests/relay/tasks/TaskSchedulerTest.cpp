#include "relay/tasks/TaskScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "relay/RelayTestSupport.h"
#include "foundation/errors/Exceptions.h"
#include "platform/threads/Thread.h"

namespace {

using relaytest::Eventually;
using relaytest::RelaySettingSection;

// Tests count intervals in milliseconds so that they run quickly.
constexpr std::int64_t Milliseconds = 1000;
constexpr std::int64_t AnHour = 3600 * 1000000LL;

std::string ThreadNameWithoutId() {
  const std::string name(AsStringView(GetCurrentThreadName()));
  return name.substr(0, name.find(" ("));
}

class TaskSchedulerTest : public ::testing::Test {
 protected:
  TaskSchedulerTest() { root_.WriteRelayConfig({}); }

  void SetInterval(const std::string& key, const std::string& value) {
    root_.WriteRelayConfig({{RelaySettingSection("VLTRelay", "Test", key), {{"value", value}}}});
  }

  relaytest::PrivateRoot root_;
};

TEST_F(TaskSchedulerTest, IntervalComesFromTheSettingWhenItIsAnUnsignedDecimalNumber) {
  constexpr std::int64_t Second = TaskScheduler::Seconds;
  struct Case {
    const char* setting;  // null: absent
    std::int64_t expected;
  };
  const Case cases[] = {
      {nullptr, 20 * Second}, {"7", 7 * Second},   {"10m", 20 * Second},        {"-5", 20 * Second},
      {"", 20 * Second},      {"1", 1 * Second},   {"4294967296", 20 * Second},
  };
  for (const Case& c : cases) {
    if (c.setting != nullptr) {
      SetInterval("Interval", c.setting);
    } else {
      root_.WriteRelayConfig({});
    }
    PeriodicTask task;
    task.application = CopiedUString<UTF8>(MakeRef("VLTRelay"));
    task.section = CopiedUString<UTF8>(MakeRef("Test"));
    task.key = CopiedUString<UTF8>(MakeRef("Interval"));
    task.unit = Second;
    task.defaultInterval = 20 * Second;
    EXPECT_EQ(task.CurrentInterval(), c.expected) << (c.setting ? c.setting : "(absent)");

    task.ScheduleNext(1000);
    EXPECT_EQ(task.due, 1000 + c.expected);
  }
}

TEST_F(TaskSchedulerTest, AnIntervalBelowOneSecondIsOneSecondWithOneCriticalLineNamingTheSetting) {
  relaytest::CapturedLog log;
  PeriodicTask task;
  task.application = CopiedUString<UTF8>(MakeRef("VLTRelay"));
  task.section = CopiedUString<UTF8>(MakeRef("SiteClean"));
  task.key = CopiedUString<UTF8>(MakeRef("IntervalHours"));
  task.name = CopiedUString<UTF8>(MakeRef("SiteClean"));
  task.unit = TaskScheduler::Hours;
  task.defaultInterval = 24 * TaskScheduler::Hours;
  root_.WriteRelayConfig({{RelaySettingSection("VLTRelay", "SiteClean", "IntervalHours"), {{"value", "0"}}}});
  for (std::int64_t now : {0, 1000000, 2000000}) {
    task.ScheduleNext(now);
    EXPECT_EQ(task.due, now + TaskScheduler::Seconds);
  }
  const std::string line =
      "critical: The interval setting _VLTRelay_SiteClean_IntervalHours is below one second; task SiteClean runs "
      "once a second";
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);

  // Mended and broken again: said again.
  root_.WriteRelayConfig({});
  EXPECT_EQ(task.CurrentInterval(), 24 * TaskScheduler::Hours);
  root_.WriteRelayConfig({{RelaySettingSection("VLTRelay", "SiteClean", "IntervalHours"), {{"value", "0"}}}});
  EXPECT_EQ(task.CurrentInterval(), TaskScheduler::Seconds);
  const auto after = log.Lines();
  EXPECT_EQ(std::count(after.begin(), after.end(), line), 2);
}

TEST_F(TaskSchedulerTest, InitialDelayAppliesToTheFirstRunOnlyAndHugeIntervalsSaturate) {
  SetInterval("Interval", "4294967295");
  PeriodicTask task;
  task.application = CopiedUString<UTF8>(MakeRef("VLTRelay"));
  task.section = CopiedUString<UTF8>(MakeRef("Test"));
  task.key = CopiedUString<UTF8>(MakeRef("Interval"));
  task.unit = TaskScheduler::Hours;
  task.initialDelay = 5;
  task.ScheduleNext(100);
  EXPECT_EQ(task.due, 105);
  task.ScheduleNext(100);
  EXPECT_EQ(task.due, std::numeric_limits<std::int64_t>::max());
}

TEST_F(TaskSchedulerTest, PeriodicTasksRunOnOneThreadAndTheSettingIsReadAgainAfterEachRun) {
  // The default is an hour: the second run can only come soon because the
  // first run shortened the interval in the configuration file (to the
  // shortest interval, a second).
  TaskScheduler scheduler;
  std::atomic<int> runs{0};
  std::mutex mutex;
  std::set<std::string> threads;
  Event secondRun;
  PeriodicTaskBuilder(scheduler, "VLTRelay", "Test", "Interval")
      .SetSettingUnit(Milliseconds)
      .SetDefaultInterval(AnHour)
      .SetAction(MakeRef("Shortened"))
      .SetInitialDelay(0)
      .Schedule([&](const Event&) {
        {
          std::lock_guard<std::mutex> hold(mutex);
          threads.insert(ThreadNameWithoutId());
        }
        if (++runs == 1) SetInterval("Interval", "5");
        if (runs == 2) secondRun.Signal();
      });
  scheduler.Start();
  ASSERT_TRUE(Eventually(secondRun));
  scheduler.Stop();
  EXPECT_EQ(threads, std::set<std::string>{"PeriodicTasks"});
}

TEST_F(TaskSchedulerTest, TasksDueTogetherRunOneAfterTheOtherAndAThrowingTaskIsLoggedAndRunsAgain) {
  relaytest::CapturedLog log;
  TaskScheduler scheduler;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  std::atomic<int> thrown{0};
  std::atomic<int> quiet{0};
  Event enough;
  auto body = [&](std::atomic<int>& counter, bool fail) {
    if (inside.exchange(true)) overlapped = true;
    const int n = ++counter;
    inside = false;
    if (thrown >= 2 && quiet >= 2) enough.Signal();
    if (fail) throw ExceptionPL(MakeRef("disk on fire"));
    (void)n;
  };
  for (const char* name : {"Thrower", "Quiet"}) {
    const bool fail = std::string(name) == "Thrower";
    PeriodicTaskBuilder(scheduler, "VLTRelay", "Test", name)
        .SetSettingUnit(Milliseconds)
        .SetDefaultInterval(1 * Milliseconds)
        .SetAction(MakeRef(name))
        .SetInitialDelay(0)
        .Schedule([&, fail](const Event&) { body(fail ? thrown : quiet, fail); });
  }
  PeriodicTaskBuilder(scheduler, "VLTRelay", "Test", "Empty")
      .SetSettingUnit(Milliseconds)
      .SetDefaultInterval(AnHour)
      .SetAction(MakeRef("Empty"))
      .SetInitialDelay(0)
      .Schedule(TaskFunction());
  scheduler.Start();
  ASSERT_TRUE(Eventually(enough));
  scheduler.Stop();

  EXPECT_FALSE(overlapped.load());
  const auto lines = log.Lines();
  auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_GE(count("critical: Error running task Thrower: disk on fire"), 1);
  EXPECT_EQ(count("critical: Error running task Empty: call to empty boost::function"), 1);
  EXPECT_EQ(count("critical: Error running task Quiet: disk on fire"), 0);
}

TEST_F(TaskSchedulerTest, StopWaitsForTheRunningTaskAndStartsNoOther) {
  TaskScheduler scheduler;
  Event entered;
  std::atomic<bool> returned{false};
  std::atomic<int> runs{0};
  PeriodicTaskBuilder(scheduler, "VLTRelay", "Test", "Long")
      .SetSettingUnit(Milliseconds)
      .SetDefaultInterval(0)
      .SetAction(MakeRef("Long"))
      .Schedule([&](const Event& stop) {
        ++runs;
        entered.Signal();
        (void)const_cast<Event&>(stop).Wait(UnlimitedWaitAbove + 1);  // a long task that honours the stop
        returned = true;
      });
  scheduler.Start();
  ASSERT_TRUE(Eventually(entered));
  scheduler.Stop();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(TaskSchedulerTest, EventTasksRunWhenSignalledOnThreadsNamedAfterTheTask) {
  TaskScheduler scheduler;
  Event work;
  Event secondRun;
  std::atomic<int> runs{0};
  std::atomic<bool> signalWhileRunning{true};
  EventTaskBuilder(scheduler, work).SetAction(MakeRef("ClientNotifier")).Schedule([&](const Event&) {
    work.Reset();  // the owner takes the queued work
    EXPECT_EQ(ThreadNameWithoutId(), "ClientNotifier");
    // New work arriving while the task runs brings one more run.
    if (signalWhileRunning.exchange(false)) work.Signal();
    if (++runs == 2) secondRun.Signal();
  });

  Event allThree;
  std::mutex mutex;
  std::set<std::string> names;
  Event shared;
  EventTaskBuilder(scheduler, shared).SetAction(MakeRef("RelayNotifier")).SetThreadCount(3).Schedule(
      [&](const Event& stop) {
        std::lock_guard<std::mutex> hold(mutex);
        names.insert(ThreadNameWithoutId());
        if (names.size() == 3) allThree.Signal();
        (void)stop;
      });
  // With no thread, a task never runs.
  Event never;
  std::atomic<int> neverRuns{0};
  EventTaskBuilder(scheduler, never).SetAction(MakeRef("Idle")).SetThreadCount(0).Schedule(
      [&](const Event&) { ++neverRuns; });
  never.Signal();

  scheduler.Start();
  work.Signal();
  shared.Signal();
  ASSERT_TRUE(Eventually(allThree));
  shared.Reset();
  ASSERT_TRUE(Eventually(secondRun));
  scheduler.Stop();

  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(names, (std::set<std::string>{"RelayNotifier1", "RelayNotifier2", "RelayNotifier3"}));
  EXPECT_EQ(neverRuns.load(), 0);
}

}  // namespace
