#pragma once
// BackgroundWorker: the base of a long-running job that does one piece of
// work at a time on a detached thread of its own. After each piece the job
// says how long to wait before the next. The owner can pause, resume and stop
// it from any thread and wait a bounded number of seconds for the worker to
// acknowledge.
//
//   class Uploader : public BackgroundWorker {
//     std::int32_t DoWork() override { UploadOneChunk(); return 250; }
//   };
//   uploader.Start();
//   { BackgroundWorkerPause pause(uploader, 30); ChangeSettings(); }
//   uploader.Stop(30);
//
// Worker and owner talk only through one-byte flags, which the worker polls
// every 100 ms: a piece that asks for n ms runs again after n ms rounded up to
// the next 100 ms, plus the piece's own time.
//
// The worker thread starts only with Start, once the object is whole: a thread
// started inside a base constructor could call DoWork on an object whose
// derived part does not exist yet. Before Start nothing runs: Stop answers at
// once, and a pause or resume is only noted, for the loop to act on once it
// starts.
//
// Caveat: the subclass must not be destroyed while the worker thread runs;
// its most-derived destructor stops the worker first (Stop) and keeps what the
// worker uses alive when that times out. A stop left to a base destructor
// comes too late: the derived part is gone while DoWork may still run on it.
#include <atomic>
#include <cstdint>

#include "foundation/errors/Exceptions.h"

// Thrown by DoWork to end the current piece early (a stop or pause was
// requested); the next piece comes on the next pass.
VLT_DECLARE_EXCEPTION(InterruptWorkException, DebuggableException);

class BackgroundWorker {
 public:
  explicit BackgroundWorker(bool startPaused);
  virtual ~BackgroundWorker() = default;
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Asks the worker to stop, calls OnStop, and waits up to `seconds` seconds
  // (one 1,000 ms sleep per second) for the loop to end. True when it ended
  // or never started.
  virtual bool Stop(std::uint32_t seconds);
  // Asks the worker to pause, calls OnPause, and waits the same way for the
  // acknowledgement. True when the worker has acknowledged a pause (this one or
  // an earlier one: acknowledgements are never cleared). A worker not started
  // yet cannot acknowledge: the request waits for it and the call returns at
  // once.
  virtual bool Pause(std::uint32_t seconds);
  // Asks the worker to resume and waits the same way for the acknowledgement
  // (at once, unacknowledged, before Start).
  bool Resume(std::uint32_t seconds);

  // Runs the worker loop on a new detached thread; ThreadPoolError when the
  // thread cannot be started (the worker then counts as never started). Called
  // once, after construction; a second call does nothing.
  void Start();

 protected:
  // One piece of work; returns the milliseconds to wait before the next.
  virtual std::int32_t DoWork() = 0;
  virtual void OnStop() {}
  virtual void OnPause() {}
  // Called on the worker thread to enter or leave the paused state.
  virtual void SetPaused(bool paused) { paused_.store(paused); }

  bool IsStopRequested() const { return stopRequested_.load(); }
  bool IsPauseRequested() const { return pauseRequested_.load(); }
  bool IsPaused() const { return paused_.load(); }

 private:
  static void WorkerMain(void* worker);
  void Loop();
  // Writes the critical log line for the exception being handled (it left a
  // piece). Called inside a catch clause only.
  static void ReportUnexpectedFailure() noexcept;
  // Waits up to `seconds` one-second sleeps for the flag; 0 only reads it.
  static bool WaitForFlag(const std::atomic<bool>& flag, std::uint32_t seconds);
  // The wait for an acknowledgement: none while no loop runs to give one.
  std::uint32_t WaitSeconds(std::uint32_t seconds) const { return started_.load() ? seconds : 0; }

  // Set by the owner when the loop's thread exists.
  std::atomic<bool> started_{false};
  // Each flag is written by one side and read by the other.
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> pauseRequested_{false};
  std::atomic<bool> pauseDone_{false};
  std::atomic<bool> resumeRequested_{false};
  std::atomic<bool> resumeDone_{false};
  const bool startPaused_;
  std::atomic<bool> paused_;
};

// Pauses a worker for its lifetime: Pause on construction, Resume with the
// same limit on destruction.
class BackgroundWorkerPause {
 public:
  BackgroundWorkerPause(BackgroundWorker& worker, std::uint32_t seconds) : worker_(worker), seconds_(seconds) {
    worker_.Pause(seconds_);
  }
  ~BackgroundWorkerPause() { worker_.Resume(seconds_); }
  BackgroundWorkerPause(const BackgroundWorkerPause&) = delete;
  BackgroundWorkerPause& operator=(const BackgroundWorkerPause&) = delete;

 private:
  BackgroundWorker& worker_;
  std::uint32_t seconds_;
};
