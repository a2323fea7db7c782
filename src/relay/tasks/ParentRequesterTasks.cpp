#include "relay/tasks/ParentRequesterTasks.h"

#include "http/client/RelayHTTPRequester.h"
#include "relay/tasks/TaskScheduler.h"

void RegisterParentRequesterTasks(TaskScheduler& scheduler, RelayHTTPRequester& requester) {
  if (requester.ParentConnectionPoolEnabled()) {
    PeriodicTaskBuilder(scheduler, "VLTRelay", "HTTPRequester", "ParentConnectionCleanupIntervalSeconds")
        .SetSettingUnit(TaskScheduler::Seconds)
        .SetDefaultInterval(60 * TaskScheduler::Seconds)
        .SetAction(MakeRef("GarbageCollectParentConnections"))
        .Schedule([&requester](const Event&) { requester.CleanupIdleSenders(); });
  }
  if (requester.OpensChildDMZConnections()) {
    PeriodicTaskBuilder(scheduler, "VLTRelay", "DMZ", "OpenChildIntervalSeconds")
        .SetSettingUnit(TaskScheduler::Seconds)
        .SetDefaultInterval(60 * TaskScheduler::Seconds)
        .SetAction(MakeRef("ChildDmzOpener"))
        .Schedule([&requester](const Event&) { requester.OpenChildDMZConnections(); });
    PeriodicTaskBuilder(scheduler, "VLTRelay", "DMZ", "CleanupSeconds")
        .SetSettingUnit(TaskScheduler::Seconds)
        .SetDefaultInterval(60 * TaskScheduler::Seconds)
        .SetAction(MakeRef("PlumberGarbageCollect"))
        .Schedule([&requester](const Event&) { requester.CollectStoppedPlumbers(); });
  }
  if (requester.OpensParentPersistentConnection()) {
    EventTaskBuilder(scheduler, requester.PersistentRequestEvent())
        .SetAction(MakeRef("OpenRelayPersistentConnectionTask"))
        .Schedule([&requester](const Event&) { requester.PersistentConnectionTask(); });
    requester.PersistentRequestEvent().Signal();
  }
}
