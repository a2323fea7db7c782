#include "platform/threads/DetachedThread.h"

#include <cstdio>
#include <memory>

#include "platform/threads/Thread.h"

namespace {

// What the new thread is handed: the job and the record it must free.
struct StartBlock {
  DetachedJobFunction function;
  void* argument;
  DetachedThread* record;
};

void* DetachedThreadEntry(void* raw) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(raw));
  std::unique_ptr<DetachedThread> record(block->record);
  try {
    block->function(block->argument);
  } catch (...) {
    // A detached job has nobody to report to; jobs that must report do so themselves.
  }
  return nullptr;
}

bool Fails(int rc, const char* call) {
  if (rc == 0) return false;
  // Standard error only: a job thread may be started before or after the log exists.
  std::fprintf(stderr, "Unable to %s (%d)\n", call, rc);
  return true;
}

}  // namespace

bool DetachedThread::Start() {
  if (!notStarted) return true;
  notStarted = false;
  pthread_attr_t attributes;
  if (Fails(pthread_attr_init(&attributes), "pthread_attr_init")) return false;
  struct AttributeOwner {
    pthread_attr_t& a;
    ~AttributeOwner() { pthread_attr_destroy(&a); }
  } owner{attributes};
  if (Fails(pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED), "pthread_attr_setdetachstate")) {
    return false;
  }
  std::size_t size = 0;
  if (Fails(pthread_attr_getstacksize(&attributes, &size), "pthread_attr_getstacksize")) return false;
  if (size < MinimumThreadStackSize &&
      Fails(pthread_attr_setstacksize(&attributes, MinimumThreadStackSize), "pthread_attr_setstacksize")) {
    return false;
  }
  auto block = std::make_unique<StartBlock>(StartBlock{function, argument, this});
  // The identifier stays local: the record may already be freed by the job
  // thread by the time pthread_create returns.
  pthread_t thread;
  if (Fails(pthread_create(&thread, &attributes, &DetachedThreadEntry, block.get()), "pthread_create")) {
    return false;
  }
  block.release();  // the thread's now
  return true;
}

bool StartDetachedThread(DetachedJobFunction function, void* argument) {
  if (function == nullptr) return false;
  auto record = std::make_unique<DetachedThread>();
  record->function = function;
  record->argument = argument;
  if (!record->Start()) return false;
  record.release();  // the thread frees it after the job
  return true;
}

namespace {

struct ThreadPoolJob {
  DetachedJobFunction function;
  void* argument;
};

}  // namespace

void ThreadPool::Run(DetachedJobFunction function, void* argument) {
  auto job = std::make_unique<ThreadPoolJob>(ThreadPoolJob{function, argument});
  if (!StartDetachedThread(&ThreadPool::JobMain, job.get())) throw ThreadPoolError();
  job.release();  // the job thread's now
}

void ThreadPool::JobMain(void* raw) {
  std::unique_ptr<ThreadPoolJob> job(static_cast<ThreadPoolJob*>(raw));
  try {
    job->function(job->argument);
  } catch (...) {
    // Nothing of a job's outcome comes back to the caller.
  }
}
