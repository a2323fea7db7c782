#include "downloads/upstream/DownloadTargetStatus.h"

#include <sys/stat.h>

#include "crypto/setup/CurrentTime.h"
#include "downloads/upstream/TargetAvailability.h"
#include "platform/files/FileStats.h"

DownloadTargetStatus::DownloadTargetStatus() {
  Status.time = CurrentLocalTimePoint();
}

DownloadTargetStatus::DownloadTargetStatus(const DownloadRequestTarget& target, const DownloadStateRow& status,
                                           bool available, std::optional<std::uint64_t> bytesDownloaded,
                                           std::optional<std::uint64_t> totalBytes,
                                           std::optional<std::int32_t> minutesToNextRetry, std::uint32_t retryLimit)
    : Target(target),
      Status(status),
      Available(available),
      BytesDownloaded(bytesDownloaded),
      TotalBytes(totalBytes),
      MinutesToNextRetry(minutesToNextRetry),
      RetryLimit(retryLimit) {}

DownloadTargetStatus MakeDownloadTargetStatus(const DownloadRequestTarget& target, const DownloadStateRow& row,
                                              DownloadState& state, DownloadCache& cache,
                                              const DownloadTargetStatusInputs& inputs) {
  std::optional<std::uint64_t> total;
  if (target.IsDynamic()) {
    total = target.Size();
  } else if (target.IsIndexed()) {
    total = target.Size() ? target.Size()
                          : state.GetIndexedContentLength(*target.ActionID(), *target.DownloadIndex());
  }
  const bool available = IsTargetAvailable(target, state, cache);
  std::optional<std::uint64_t> held;
  std::optional<std::int32_t> minutes;
  if (available) {
    held = total;
  } else if (row.status == DownloadStatusValue::DOWNLOADING) {
    FileStats stats;
    held = FileStats::Query(stats, inputs.activeFile) == 0 && stats.Exists()
               ? static_cast<std::uint64_t>(stats.Target().st_size)
               : 0;
  } else if (row.status == DownloadStatusValue::FAILED && row.retryCount < inputs.retryLimit) {
    const std::int64_t interval = static_cast<std::int64_t>(inputs.retryMinutes) * 60'000'000;
    const std::int64_t quotient = (interval - (inputs.now - row.time)) / 60'000'000;
    minutes = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(quotient + 1)));
  }
  return DownloadTargetStatus(target, row, available, held, total, minutes, inputs.retryLimit);
}
