#pragma once
// TaskScheduler: the relay's background work that is not tied to a request.
//
// - Periodic tasks repeat at an interval read from a relay setting (scope 2,
//   application / section / key) every time the task is scheduled, so an
//   edited setting changes the gap after the task's next run without a
//   restart. An interval is never shorter than one second: a setting of 0
//   would turn the task into a busy loop, so it gets one critical line
//   naming the setting and the task runs once a second. All periodic tasks of a scheduler run one after another on its
//   one "PeriodicTasks" thread: a task's period is its run time plus its
//   interval, and a long task delays the others, which then run once each.
// - Event tasks run whenever their component's Event is signalled, each on
//   its own thread(s). The scheduler never resets a task's event: the owner
//   resets it when the task takes the queued work, so the task keeps running
//   for as long as the event stays signalled.
//
// Tasks are registered through the builders before Start, never after:
//
//   PeriodicTaskBuilder(scheduler, "Keystone Server", "ClientRegister", "RegistrationListWritePeriod")
//       .SetSettingUnit(TaskScheduler::Seconds)
//       .SetDefaultInterval(10 * TaskScheduler::Seconds)
//       .SetAction(MakeRef("CommitUpdatedRegistrations"))
//       .Schedule([&list](const Event& stop) { list.Commit(stop); });
//   EventTaskBuilder(scheduler, queue.WorkEvent())
//       .SetAction(MakeRef("ClientNotifier"))
//       .Schedule([&queue](const Event& stop) { queue.Drain(stop); });
//   scheduler.Start();
//   ...
//   scheduler.Stop();   // waits for a running task to return
//
// Every task function gets the scheduler's stop event; a long task may test
// it and return early. An exception from a task is logged ("critical")
// as "Error running task {name}: {message}" and the schedule goes on.
//
// Due times run on the monotonic clock, so setting the system clock neither
// stalls nor bunches the tasks.
#include <boost/function.hpp>
#include <cstdint>
#include <limits>
#include <vector>

#include "foundation/text/UString.h"
#include "platform/threads/Event.h"
#include "platform/threads/ThreadList.h"

using TaskFunction = boost::function<void(const Event&)>;

struct PeriodicTask {
  static constexpr std::int64_t NoInitialDelay = std::numeric_limits<std::int64_t>::max();
  static constexpr std::int64_t ShortestInterval = 1000000;

  // The interval setting.
  CopiedUString<UTF8> application;
  CopiedUString<UTF8> section;
  CopiedUString<UTF8> key;
  std::int64_t unit = 0;             // microseconds per unit of the setting's value
  std::int64_t defaultInterval = 0;  // microseconds, when the setting is absent or unusable
  CopiedUString<UTF8> name;
  std::int64_t initialDelay = NoInitialDelay;  // before the first run only
  bool first = true;
  bool raisedToShortest = false;  // the critical line is written once per lapse
  TaskFunction function;
  std::int64_t due = 0;  // on the MonotonicMicroseconds clock

  // Reads the interval setting and sets the next due time, counted from now.
  void ScheduleNext();
  // The same, counted from `now`.
  void ScheduleNext(std::int64_t now);
  // The interval the setting gives now, in microseconds (the default when it
  // is absent, not a decimal number, or out of range; saturated on overflow),
  // at least ShortestInterval.
  std::int64_t CurrentInterval();
};

struct EventTask {
  Event* event = nullptr;  // not owned; outlives the scheduler's threads
  CopiedUString<UTF8> name;
  std::uint32_t threadCount = 1;
  TaskFunction function;
};

class TaskScheduler {
 public:
  static constexpr std::int64_t Seconds = 1000000;
  static constexpr std::int64_t Minutes = 60 * Seconds;
  static constexpr std::int64_t Hours = 60 * Minutes;

  TaskScheduler() = default;
  // Stops the loops and joins them.
  ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Resets the stop event, starts the threads of every event task in order
  // of registration, then the "PeriodicTasks" thread when a periodic task is
  // registered. ThreadError when a thread cannot be started; the threads
  // already started run until Stop.
  void Start();
  // Signals the stop event and waits until every loop has ended; a task
  // that is running is waited for, and no further task starts.
  void Stop();

 private:
  friend class PeriodicTaskBuilder;
  friend class EventTaskBuilder;

  void AddPeriodicTask(const PeriodicTask& task);
  void AddEventTask(const EventTask& task);

  void Loop();
  void EventLoop(std::size_t taskIndex, std::uint32_t threadIndex);
  void RunTask(const TaskFunction& function, const CopiedUString<UTF8>& name);

  std::vector<EventTask> eventTasks_;
  std::vector<PeriodicTask> periodic_;  // a min-heap by due time; only the loop thread touches it after Start
  Event stop_;
  ThreadList threads_;
};

// Fills in one periodic task; Schedule hands it to the scheduler. The calls
// come in the order shown in the example above (SetInitialDelay is optional).
class PeriodicTaskBuilder {
 public:
  PeriodicTaskBuilder(TaskScheduler& scheduler, const char* application, const char* section, const char* key);
  PeriodicTaskBuilder& SetSettingUnit(std::int64_t microsecondsPerUnit);
  PeriodicTaskBuilder& SetDefaultInterval(std::int64_t microseconds);
  PeriodicTaskBuilder& SetAction(UStringRef<UTF8> name);
  // Microseconds before the first run; PeriodicTask::NoInitialDelay for none
  // (the first run then comes one interval after registration).
  PeriodicTaskBuilder& SetInitialDelay(std::int64_t microseconds);
  // Stores the function, computes the first due time and registers the task.
  void Schedule(const TaskFunction& function);

 private:
  TaskScheduler& scheduler_;
  PeriodicTask task_;
};

class EventTaskBuilder {
 public:
  EventTaskBuilder(TaskScheduler& scheduler, Event& event);
  EventTaskBuilder& SetAction(UStringRef<UTF8> name);
  // Threads that run the task at the same time (default 1; 0: it never runs).
  EventTaskBuilder& SetThreadCount(std::uint32_t count);
  void Schedule(const TaskFunction& function);

 private:
  TaskScheduler& scheduler_;
  EventTask task_;
};
