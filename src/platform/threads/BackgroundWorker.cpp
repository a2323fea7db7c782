#include "platform/threads/BackgroundWorker.h"

#include "foundation/errors/LogSeam.h"
#include "foundation/system/SystemUtilities.h"
#include "platform/threads/DetachedThread.h"

namespace {

// The worker looks at its flags once per pass.
constexpr std::int32_t kPassMilliseconds = 100;

// After a piece fails unexpectedly the worker waits this long before the next,
// so a fault that repeats on every piece costs one log line a second, not ten.
constexpr std::int32_t kPauseAfterFailureMilliseconds = 1000;

}  // namespace

BackgroundWorker::BackgroundWorker(bool startPaused) : startPaused_(startPaused), paused_(startPaused) {}

void BackgroundWorker::Start() {
  if (started_.exchange(true)) return;
  try {
    ThreadPool::Run(&BackgroundWorker::WorkerMain, this);
  } catch (...) {
    started_.store(false);
    throw;
  }
}

bool BackgroundWorker::WaitForFlag(const std::atomic<bool>& flag, std::uint32_t seconds) {
  for (std::uint32_t i = 0; i < seconds && !flag.load(); ++i) SleepMilliseconds(1000);
  return flag.load();
}

bool BackgroundWorker::Stop(std::uint32_t seconds) {
  stopRequested_.store(true);
  OnStop();
  if (!started_.load()) return true;
  return WaitForFlag(stopped_, seconds);
}

bool BackgroundWorker::Pause(std::uint32_t seconds) {
  pauseRequested_.store(true);
  OnPause();
  return WaitForFlag(pauseDone_, WaitSeconds(seconds));
}

bool BackgroundWorker::Resume(std::uint32_t seconds) {
  resumeRequested_.store(true);
  return WaitForFlag(resumeDone_, WaitSeconds(seconds));
}

void BackgroundWorker::ReportUnexpectedFailure() noexcept {
  try {
    if (!IsLogCategoryEnabled("critical")) return;
    LogMessage line("critical");
    line << "Background worker: unexpected failure in a piece of work, next piece in "
         << kPauseAfterFailureMilliseconds << " ms: ";
    try {
      throw;
    } catch (const DebuggableException& e) {
      line << e.Description();
    } catch (const std::exception& e) {
      line << e.what();
    } catch (...) {
      line << "No diagnostic message available";
    }
  } catch (...) {
    // Logging must not end the worker either.
  }
}

void BackgroundWorker::WorkerMain(void* worker) { static_cast<BackgroundWorker*>(worker)->Loop(); }

void BackgroundWorker::Loop() {
  std::int32_t countdown = 0;
  bool started = false;
  while (!stopRequested_.load()) {
    try {
      if (!started) {
        SetPaused(startPaused_);
        started = true;
      }
      if (pauseRequested_.load()) {
        SetPaused(true);
        pauseDone_.store(true);
        pauseRequested_.store(false);
      } else if (resumeRequested_.load()) {
        SetPaused(false);
        resumeDone_.store(true);
        resumeRequested_.store(false);
      }
      if (countdown == 0 && !paused_.load()) countdown = DoWork();
    } catch (const InterruptWorkException&) {
      countdown = 0;
    } catch (...) {
      // An unexpected failure must not end the worker silently: that would
      // stop its job for the rest of the run. Report it and go on.
      ReportUnexpectedFailure();
      countdown = kPauseAfterFailureMilliseconds;
    }
    countdown = countdown < kPassMilliseconds ? 0 : countdown - kPassMilliseconds;
    SleepMilliseconds(kPassMilliseconds);
  }
  // Clear the request before acknowledging: once stopped_ is set the owner
  // may destroy this object, so it must be the loop's last touch of it.
  stopRequested_.store(false);
  stopped_.store(true);
}
