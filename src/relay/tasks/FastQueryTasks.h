#pragma once
// The periodic task "RemovalTask": every RemovalTask minutes (("VLTRelay",
// "Query"), default 10) the fast-query store drops the queries older than
// MinTime minutes and trims itself to MemoryLimit.
//
//   ScheduleRemovalTask(scheduler);   // once, before the scheduler starts
class TaskScheduler;

void ScheduleRemovalTask(TaskScheduler& scheduler);
