#include "relay/tasks/HealthCheckTask.h"

#include <memory>

#include "health/RelayHealthCheck.h"
#include "mailbox/MailboxState.h"
#include "relay/SystemService.h"
#include "relay/subsystems/MailboxStartup.h"
#include "relay/RelayObjects.h"
#include "relay/tasks/TaskScheduler.h"

void ScheduleHealthCheck(TaskScheduler& scheduler, RelayObjects& objects) {
  const HealthCheckSchedule schedule = ReadHealthCheckSchedule();
  if (!schedule.enabled) return;
  if (!objects.gatherState || !objects.mailbox) return;
  auto check = std::make_shared<RelayHealthCheck>(*objects.gatherState, *objects.mailbox->state, ProcessStopEvent);
  PeriodicTaskBuilder builder(scheduler, "VLTRelay", "HealthCheck", "HealthCheckIntervalMinutes");
  builder.SetSettingUnit(TaskScheduler::Seconds)
      .SetDefaultInterval(schedule.intervalMinutes * TaskScheduler::Minutes)
      .SetAction(MakeRef("HealthCheck"));
  if (schedule.firstRunMinutes) builder.SetInitialDelay(*schedule.firstRunMinutes * TaskScheduler::Minutes);
  builder.Schedule([check](const Event&) { check->Run(); });
}
