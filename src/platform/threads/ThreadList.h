#pragma once
// ThreadList: runs each submitted job on a new thread of its own and keeps
// the threads so that finished ones are joined later and all of them at
// shutdown. No queue, no limit: a job starts at once, on a new thread or, in
// a list made to keep idle threads, on one that finished its last job.
//
//   ThreadList jobs;
//   jobs.RunInNewThread([this] { GatherSite(url); });   // reaps finished threads first
//   ...
//   jobs.JoinAll();                                      // before anything the jobs use goes
//
// A list belongs to one owner thread, which submits, reaps and joins; it has
// no lock. An exception inside a job ends the job quietly (jobs that need a
// report log it themselves).
#include <boost/function.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/containers/SharingPtr.h"
#include "platform/threads/Thread.h"

// The Callable that runs a copy of a function object once on a thread.
// Anything the function throws, the call of an empty function included, is
// dropped, so the thread always ends normally.
class CallableFunction : public Callable<void (*)()> {
 public:
  explicit CallableFunction(const boost::function<void()>& function) : function_(function) {}
  void Run() override;

 private:
  boost::function<void()> function_;
};

class ThreadList {
 public:
  ThreadList() = default;
  // A list whose threads, once their job is done, wait up to `idleTimeout`
  // for the next job instead of ending, at most `keepIdle` of them at a time.
  // A server that starts a job per request then mostly reuses threads, which
  // spares it a thread start (stack mapping, and its unmapping later) per
  // request. A job still starts at once: with no idle thread a new one
  // starts.
  ThreadList(std::size_t keepIdle, std::chrono::milliseconds idleTimeout);
  // Joins what is still running: a job never outlives the list that holds
  // its Callable. Owners call JoinAll first; errors here are swallowed.
  ~ThreadList();
  ThreadList(const ThreadList&) = delete;
  ThreadList& operator=(const ThreadList&) = delete;

  // Reaps the finished threads, then starts a thread running a copy of the
  // job. ThreadError when the thread cannot be started (the list is unchanged).
  void RunInNewThread(const boost::function<void()>& job);
  // Starts a thread running the callable, which the list takes over (the
  // caller's pointer is left empty), and appends it.
  void StartThread(std::unique_ptr<Callable<void (*)()>>& callable);
  // Joins and removes the threads that have finished; running ones keep
  // their place and order. Never waits on a running thread. Its cost grows
  // with the threads that ended since the last call, not with all it holds:
  // a server calls it on every pass with hundreds of threads alive.
  void ReapFinished();
  // Joins every thread, first submitted first, then empties the list.
  void JoinAll();

  // Threads held, running or idle.
  std::uint64_t Count() const { return entries_.size(); }
  // Threads waiting for a job (always 0 in a list that keeps none).
  std::size_t IdleThreads() const;

 private:
  struct Recycling;
  struct IdleSlot;
  class RecyclingWorker;
  // Hands the job to an idle thread; false when none waits.
  bool HandToIdleThread(const boost::function<void()>& job);

  struct Entry {
    Thread thread;
    // The thread only points at its Callable; the entry keeps it alive until
    // the thread has been joined.
    SharingPtr<Callable<void (*)()>> job;
  };
  class EndReporter;
  std::list<Entry> entries_;
  // The entries whose job has returned, as their threads reported them; a
  // thread ends a moment after it reports, so the ones not yet joinable wait
  // in `reapLater_` (the owner's alone) for a later call.
  std::mutex endedLock_;
  std::vector<std::list<Entry>::iterator> ended_;
  std::vector<std::list<Entry>::iterator> reapLater_;
  // Set (under endedLock_) after a join failed: every reaping then walks
  // all threads, as lists did before they kept reports.
  bool scanAll_ = false;
  // Set for a list that keeps idle threads; shared with its threads.
  std::shared_ptr<Recycling> recycling_;
};
