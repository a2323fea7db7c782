#include "relay/ParentRequesterTasks.h"

#include "http/client/RelayHTTPRequester.h"
#include "relay/TaskScheduler.h"

void RegisterParentRequesterTasks(TaskScheduler& scheduler, RelayHTTPRequester& requester) {
  if (requester.ParentConnectionPoolEnabled()) {
    PeriodicTaskBuilder(scheduler, "VLTRelay", "HTTPRequester", "ParentConnectionCleanupIntervalSeconds")
        .SetSettingUnit(TaskScheduler::Seconds)
        .SetDefaultInterval(60 * TaskScheduler::Seconds)
        .SetAction(MakeRef("GarbageCollectParentConnections"))
        .Schedule([&requester](const Event&) { requester.CleanupIdleSenders(); });
  }
  if (requester.OpensParentPersistentConnection()) {
    EventTaskBuilder(scheduler, requester.PersistentRequestEvent())
        .SetAction(MakeRef("OpenRelayPersistentConnectionTask"))
        .Schedule([&requester](const Event&) { requester.PersistentConnectionTask(); });
    requester.PersistentRequestEvent().Signal();
  }
}
