#include "relay/tasks/TaskScheduler.h"

#include <algorithm>
#include <string>

#include "foundation/system/Clock.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "settings/TypedSettings.h"

namespace {

constexpr std::int64_t MaxTime = std::numeric_limits<std::int64_t>::max();

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) { return b > MaxTime - a ? MaxTime : a + b; }

// Orders the heap so that the task due soonest is at the front.
bool DueLater(const PeriodicTask& a, const PeriodicTask& b) { return a.due > b.due; }

}  // namespace

std::int64_t PeriodicTask::CurrentInterval() {
  std::int64_t interval = defaultInterval;
  if (unit > 0) {
    std::uint32_t value = static_cast<std::uint32_t>(defaultInterval / unit);
    ReadSettingNumber(2, application.Ref(), section.Ref(), key.Ref(), value);
    interval = value != 0 && unit > MaxTime / static_cast<std::int64_t>(value) ? MaxTime
                                                                               : static_cast<std::int64_t>(value) * unit;
  }
  if (interval >= ShortestInterval) {
    raisedToShortest = false;
    return interval;
  }
  if (!raisedToShortest && IsLogCategoryEnabled("critical")) {
    LogMessage("critical") << "The interval setting _" << application.Ref() << "_" << section.Ref() << "_" << key.Ref()
                           << " is below one second; task " << name.Ref() << " runs once a second";
  }
  raisedToShortest = true;
  return ShortestInterval;
}

void PeriodicTask::ScheduleNext() { ScheduleNext(MonotonicMicroseconds()); }

void PeriodicTask::ScheduleNext(std::int64_t now) {
  const std::int64_t wait = (first && initialDelay != NoInitialDelay) ? std::max<std::int64_t>(initialDelay, 0)
                                                                       : CurrentInterval();
  due = SaturatingAdd(now, wait);
  first = false;
}

TaskScheduler::~TaskScheduler() {
  try {
    Stop();
  } catch (...) {
  }
}

void TaskScheduler::AddPeriodicTask(const PeriodicTask& task) {
  periodic_.push_back(task);
  std::push_heap(periodic_.begin(), periodic_.end(), DueLater);
}

void TaskScheduler::AddEventTask(const EventTask& task) { eventTasks_.push_back(task); }

void TaskScheduler::Start() {
  stop_.Reset();
  for (std::size_t task = 0; task < eventTasks_.size(); ++task) {
    for (std::uint32_t index = 1; index <= eventTasks_[task].threadCount; ++index) {
      threads_.RunInNewThread([this, task, index] { EventLoop(task, index); });
    }
  }
  if (!periodic_.empty()) threads_.RunInNewThread([this] { Loop(); });
}

void TaskScheduler::Stop() {
  stop_.Signal();
  threads_.JoinAll();
}

void TaskScheduler::Loop() {
  SetCurrentThreadName("PeriodicTasks");
  for (;;) {
    std::pop_heap(periodic_.begin(), periodic_.end(), DueLater);
    PeriodicTask task = std::move(periodic_.back());
    periodic_.pop_back();

    // Waits longer than an event wait can express are taken in steps.
    bool stopped = false;
    for (;;) {
      const std::int64_t remaining = std::max<std::int64_t>(task.due - MonotonicMicroseconds(), 0);
      if (remaining > UnlimitedWaitAbove) {
        if ((stopped = stop_.Wait(UnlimitedWaitAbove))) break;
        continue;
      }
      stopped = stop_.Wait(remaining);
      break;
    }
    if (stopped) {
      // The task keeps its place for a later Start.
      AddPeriodicTask(task);
      return;
    }

    RunTask(task.function, task.name);
    task.ScheduleNext();
    AddPeriodicTask(task);
  }
}

void TaskScheduler::EventLoop(std::size_t taskIndex, std::uint32_t threadIndex) {
  const EventTask& task = eventTasks_[taskIndex];
  std::string threadName(AsStringView(task.name.Ref()));
  if (task.threadCount != 1) threadName += std::to_string(threadIndex);
  SetCurrentThreadName(threadName.c_str());
  for (;;) {
    // The stop event is registered first, so it wins when both are signalled.
    Event* woken = Event::WaitForEither(stop_, *task.event, MaxTime);
    if (woken == &stop_ || woken == nullptr) return;
    RunTask(task.function, task.name);
  }
}

void TaskScheduler::RunTask(const TaskFunction& function, const CopiedUString<UTF8>& name) {
  try {
    function(stop_);  // an empty function throws boost::bad_function_call
  } catch (...) {
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Error running task " << name.Ref() << ": " << CurrentExceptionMessage().Ref();
    }
  }
}

PeriodicTaskBuilder::PeriodicTaskBuilder(TaskScheduler& scheduler, const char* application, const char* section,
                                         const char* key)
    : scheduler_(scheduler) {
  task_.application = CopiedUString<UTF8>(MakeRef(application));
  task_.section = CopiedUString<UTF8>(MakeRef(section));
  task_.key = CopiedUString<UTF8>(MakeRef(key));
}

PeriodicTaskBuilder& PeriodicTaskBuilder::SetSettingUnit(std::int64_t microsecondsPerUnit) {
  task_.unit = microsecondsPerUnit;
  return *this;
}

PeriodicTaskBuilder& PeriodicTaskBuilder::SetDefaultInterval(std::int64_t microseconds) {
  task_.defaultInterval = microseconds;
  return *this;
}

PeriodicTaskBuilder& PeriodicTaskBuilder::SetAction(UStringRef<UTF8> name) {
  task_.name = CopiedUString<UTF8>(name);
  return *this;
}

PeriodicTaskBuilder& PeriodicTaskBuilder::SetInitialDelay(std::int64_t microseconds) {
  task_.initialDelay = microseconds;
  return *this;
}

void PeriodicTaskBuilder::Schedule(const TaskFunction& function) {
  task_.function = function;
  task_.ScheduleNext();
  scheduler_.AddPeriodicTask(task_);
}

EventTaskBuilder::EventTaskBuilder(TaskScheduler& scheduler, Event& event) : scheduler_(scheduler) {
  task_.event = &event;
}

EventTaskBuilder& EventTaskBuilder::SetAction(UStringRef<UTF8> name) {
  task_.name = CopiedUString<UTF8>(name);
  return *this;
}

EventTaskBuilder& EventTaskBuilder::SetThreadCount(std::uint32_t count) {
  task_.threadCount = count;
  return *this;
}

void EventTaskBuilder::Schedule(const TaskFunction& function) {
  task_.function = function;
  scheduler_.AddEventTask(task_);
}
