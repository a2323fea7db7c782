#include "relay/tasks/DownloadCacheTasks.h"

#include "downloads/cache/DownloadCache.h"
#include "platform/threads/Event.h"
#include "relay/tasks/TaskScheduler.h"

namespace {
constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;

// The scheduler hands its stop event as const; the cache only waits on it
// with a zero time-out, which does not change it.
Event& StopEvent(const Event& stop) { return const_cast<Event&>(stop); }
}  // namespace

void ScheduleDownloadCacheTasks(TaskScheduler& scheduler, DownloadCache& cache) {
  PeriodicTaskBuilder(scheduler, "VLTGather", "Download", "CacheSynchronizeIntervalSeconds")
      .SetSettingUnit(kSecond)
      .SetDefaultInterval(30 * kSecond)
      .SetAction(MakeRef("DownloadCacheSynchronize"))
      .Schedule([&cache](const Event& stop) { cache.SynchronizeTask(StopEvent(stop)); });
  PeriodicTaskBuilder(scheduler, "VLTGather", "Download", "CacheCleanupIntervalMinutes")
      .SetSettingUnit(kMinute)
      .SetDefaultInterval(60 * kMinute)
      .SetAction(MakeRef("DownloadCacheCleanup"))
      .Schedule([&cache](const Event& stop) { cache.CleanupTask(StopEvent(stop)); });
  PeriodicTaskBuilder(scheduler, "VLTGather", "Download", "CacheCommitIntervalMinutes")
      .SetSettingUnit(kMinute)
      .SetDefaultInterval(kMinute)
      .SetAction(MakeRef("DownloadCacheCommit"))
      .Schedule([&cache](const Event& stop) { cache.WriteIndex(StopEvent(stop)); });
}
