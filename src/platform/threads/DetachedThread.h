#pragma once
// Fire-and-forget job threads. StartDetachedThread runs one function with one
// argument on a new detached thread (stack of at least 512 KiB), discards
// whatever the function throws, and frees its bookkeeping when the function
// returns. Nobody joins such a thread; a job's end shows only in what the job
// itself does.
//
//   if (!StartDetachedThread(&Uploader::Main, uploader)) { ...not started... }
//   ThreadPool::Run(&Uploader::Main, uploader);   // the same, throwing on failure
//
// Caveat: the argument must stay valid for as long as the job uses it; an
// owner that must not be destroyed while its job runs arranges that through
// state it shares with the job.
#include <pthread.h>

#include "foundation/errors/Exceptions.h"

using DetachedJobFunction = void (*)(void*);

// The bookkeeping record of one job thread. The new thread owns it once the
// start succeeded and frees it after the job.
struct DetachedThread {
  DetachedJobFunction function;
  void* argument;
  bool notStarted = true;

  // True when started now or earlier; false when a start step failed (one
  // line with the call's error number then went to standard error).
  bool Start();
};

// True when the thread was started and will call function(argument) exactly
// once; false, with nothing started, for a null function or when a start step
// failed.
bool StartDetachedThread(DetachedJobFunction function, void* argument);

// The job could not be started; the job function will never be called.
VLT_DECLARE_EXCEPTION(ThreadPoolError, DebuggableException);

// Starts one job on a new detached thread; there is no pool, queue or limit.
class ThreadPool {
 public:
  ThreadPool() = delete;
  // Returns once the thread exists; ThreadPoolError when it cannot be started.
  static void Run(DetachedJobFunction function, void* argument);

 private:
  static void JobMain(void* job);
};
