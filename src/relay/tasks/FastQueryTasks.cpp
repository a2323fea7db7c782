#include "relay/tasks/FastQueryTasks.h"

#include "crypto/setup/CurrentTime.h"
#include "forwarding/queries/FastQueryStore.h"
#include "relay/tasks/TaskScheduler.h"

void ScheduleRemovalTask(TaskScheduler& scheduler) {
  PeriodicTaskBuilder(scheduler, "VLTRelay", "Query", "RemovalTask")
      .SetSettingUnit(TaskScheduler::Minutes)
      .SetDefaultInterval(10 * TaskScheduler::Minutes)
      .SetAction(MakeRef("RemovalTask"))
      .Schedule([](const Event&) { GetFastQueryStore().RemoveExpiredAt(CurrentLocalTimePoint()); });
}
