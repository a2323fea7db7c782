#include "relay/tasks/FastQueryTasks.h"

#include <gtest/gtest.h>

#include "relay/RelayTestSupport.h"
#include "crypto/setup/CurrentTime.h"
#include "forwarding/queries/FastQueryStore.h"
#include "platform/threads/Event.h"
#include "relay/tasks/TaskScheduler.h"

namespace {

using relaytest::RelaySettingSection;

TEST(FastQueryTasksTest, TheRemovalTaskRunsAtItsSettingAndDropsOldQueries) {
  relaytest::PrivateRoot root;
  // Interval 0: the task runs back to back.
  root.WriteRelayConfig({
      {RelaySettingSection("VLTRelay", "Query", "RemovalTask"), {{"value", "0"}}},
      {RelaySettingSection("VLTRelay", "Query", "MinTime"), {{"value", "1"}}},
  });
  FastQueryStore& store = GetFastQueryStore();
  const TimePoint now = CurrentLocalTimePoint();
  FastQuery old;
  old.queryId = 1;
  old.queryBody = CopiedUString<UTF8>(MakeRef("two minutes old"));
  ASSERT_TRUE(store.AddAt(old, now - 120 * 1000000LL));
  FastQuery recent = old;
  recent.queryId = 2;
  recent.queryBody = CopiedUString<UTF8>(MakeRef("just in"));
  ASSERT_TRUE(store.AddAt(recent, now + 3600 * 1000000LL));

  TaskScheduler scheduler;
  ScheduleRemovalTask(scheduler);
  scheduler.Start();
  Event never;
  for (int i = 0; i < 3000 && !store.GetBody(1).IsEmpty(); ++i) (void)never.Wait(10'000);
  scheduler.Stop();
  EXPECT_TRUE(store.GetBody(1).IsEmpty());
  EXPECT_EQ(AsStringView(store.GetBody(2).Ref()), "just in");
}

}  // namespace
