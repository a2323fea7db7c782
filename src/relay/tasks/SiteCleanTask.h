#pragma once
// "SiteClean": the periodic task that drops the sites clients have stopped
// asking for, so their mirrored copies do not stay on disk for ever. Thin:
// it reads its settings, logs, and hands the work to the gather state.
//
//   RelaySiteClean clean(gatherState);
//   clean.Schedule(scheduler);   // VLTRelay/SiteClean/Enable (1), IntervalHours (24)
//
// The task holds the gather state, which must outlive the scheduler's run,
// not this object.
class Event;
class GatherState;
class TaskScheduler;

class RelaySiteClean {
 public:
  explicit RelaySiteClean(GatherState& state) : state_(state) {}

  // Registers the task unless VLTRelay/SiteClean/Enable is 0. Its first run
  // comes one interval after start-up.
  void Schedule(TaskScheduler& scheduler);
  // One pass: sites failing to poll whose last request is older than
  // VLTRelay/SiteClean/SiteNotGatheringDays (7; a stored 0 is replaced by
  // 7) are dropped with their mirror directories.
  void Run(const Event& stop);

 private:
  GatherState& state_;
};
