#pragma once
// The retry loop shared by the retried file operations and the retried sync
// of a writing path, and the sleep it uses between attempts (replaceable so
// tests do not wait for real).
#include <cstdint>

#include "platform/files/FileErrors.h"
#include "platform/files/FileRetry.h"

namespace UnixPlatform::internal {

using RetrySleepFunction = void (*)(std::uint32_t milliseconds);
// Installs the sleep of the retry loops; returns the previous one. Tests only.
RetrySleepFunction SetRetrySleepFunction(RetrySleepFunction sleep);
void RetrySleep(std::uint32_t milliseconds);

struct RetrySchedule {
  std::int32_t attempts;      // at most this many attempts
  std::uint32_t firstDelay;   // milliseconds before the second attempt, doubling
  bool emptyLocationIsFinal;  // EmptyFileLocationError is rethrown at once
};

inline constexpr RetrySchedule kFileRetrySchedule{9, 40, true};
inline constexpr RetrySchedule kSyncRetrySchedule{8, 16, false};

template <class Operation>
void RunWithRetry(const RetrySchedule& schedule, UStringRef<UTF8> name, const FileLocation& location,
                  const FileLocation* second, const FileRetryLog& log, Operation&& operation) {
  std::uint32_t delay = schedule.firstDelay;
  for (std::int32_t attempt = 1;; ++attempt) {
    try {
      operation();
      if (attempt > 1) log.RetrySucceeded(name, location, second, attempt);
      return;
    } catch (const EmptyFileLocationError&) {
      if (schedule.emptyLocationIsFinal) throw;
      if (attempt == schedule.attempts) {
        log.RetryFailed(name, location, second, attempt);
        throw;
      }
    } catch (...) {
      if (attempt == schedule.attempts) {
        log.RetryFailed(name, location, second, attempt);
        throw;
      }
    }
    RetrySleep(delay);
    delay *= 2;
  }
}

}  // namespace UnixPlatform::internal
