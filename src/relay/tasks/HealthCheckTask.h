#pragma once
// The periodic task "HealthCheck": off unless ("VLTRelay", "HealthCheck",
// "Enable") is set; its interval is HealthCheckIntervalMinutes, read before
// every run and counted in seconds (IntervalMinutes, read once, otherwise).
//
//   ScheduleHealthCheck(scheduler, objects);   // needs the gather state and the mailbox
class TaskScheduler;
struct RelayObjects;

void ScheduleHealthCheck(TaskScheduler& scheduler, RelayObjects& objects);
