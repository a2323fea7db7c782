#include "relay/subsystems/DMZTunnelStartup.h"

#include "http/client/DMZConfiguration.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/tunnel/DMZTakeOver.h"
#include "http/tunnel/Plumber.h"
#include "relay/RelayObjects.h"
#include "relay/tasks/TaskScheduler.h"

void BuildDMZTunnelEnds(RelayObjects& objects) {
  const DMZConfiguration& dmz = GetDMZConfiguration();
  if (objects.parentRequester)
    objects.parentRequester->SetDMZTunnelFactory(
        [](std::unique_ptr<PooledSender> connection, std::uint16_t localPort) -> std::unique_ptr<DMZTunnelEnd> {
          return std::make_unique<Plumber>(std::move(connection), localPort);
        });
  if (dmz.childEnabled) objects.dmzTakeOver = std::make_unique<DMZTakeOver>(dmz.httpPort, dmz.plumberServerPort);
}

void RegisterDMZTunnelTasks(TaskScheduler& scheduler, RelayObjects& objects) {
  if (!objects.dmzTakeOver) return;
  PeriodicTaskBuilder(scheduler, "VLTRelay", "DMZ", "CleanupSeconds")
      .SetSettingUnit(TaskScheduler::Seconds)
      .SetDefaultInterval(60 * TaskScheduler::Seconds)
      .SetAction(MakeRef("PlumberServerGarbageCollect"))
      .Schedule([takeOver = objects.dmzTakeOver.get()](const Event&) { takeOver->Collect(); });
}
