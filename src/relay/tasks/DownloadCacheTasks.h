#pragma once
// The download cache's three periodic tasks, registered with the relay's
// task scheduler: "DownloadCacheSynchronize" (every
// _VLTGather_Download_CacheSynchronizeIntervalSeconds, 30 s),
// "DownloadCacheCleanup" (_VLTGather_Download_CacheCleanupIntervalMinutes,
// 60 min) and "DownloadCacheCommit"
// (_VLTGather_Download_CacheCommitIntervalMinutes, 1 min). The cache must
// outlive the scheduler's run.
class DownloadCache;
class TaskScheduler;

void ScheduleDownloadCacheTasks(TaskScheduler& scheduler, DownloadCache& cache);
