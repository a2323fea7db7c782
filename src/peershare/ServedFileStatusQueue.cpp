/*
 * One mutex and one condition variable link posting threads, the worker and idle waiters, with the
 * lock released while a list is being applied.
 */
#include "peershare/ServedFileStatusQueue.h"

#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "peershare/SkeinRequestManager.h"

// The worker starts here, so worker_ must stay the last declared member: Run uses the others at
// once.
ServedFileStatusQueue::ServedFileStatusQueue(SkeinRequestManager& requests)
    : requests_(requests), worker_([this] { Run(); }) {}

ServedFileStatusQueue::~ServedFileStatusQueue() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void ServedFileStatusQueue::Post(ServedFileEvent event, const ServedFileList& files) {
  if (files.empty()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    pending_.emplace_back(event, files);
  }
  changed_.notify_all();
}

void ServedFileStatusQueue::WaitUntilIdle() {
  std::unique_lock<std::mutex> hold(lock_);
  // An empty queue is not enough, since the worker removes a list before applying it; busy_ covers
  // that gap.
  changed_.wait(hold, [this] { return pending_.empty() && !busy_; });
}

void ServedFileStatusQueue::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return stopping_ || !pending_.empty(); });
    // Reached only when stopping; with two lists left, both are applied first.
    if (pending_.empty()) return;
    std::pair<ServedFileEvent, ServedFileList> next = std::move(pending_.front());
    pending_.pop_front();
    busy_ = true;
    // Post can append during a slow database call.
    hold.unlock();
    try {
      switch (next.first) {
        case ServedFileEvent::Started: requests_.OnFileDownloadStarted(next.second); break;
        case ServedFileEvent::Failed: requests_.OnFileDownloadFailed(next.second); break;
        case ServedFileEvent::Completed: requests_.OnFileDownloadCompleted(next.second); break;
      }
    } catch (...) {
      // An escaping exception would terminate the process; the failed list is not retried.
      LogLine("critical", "Served file status not recorded: " +
                              std::string(AsStringView(CurrentExceptionMessage().Ref())));
    }
    hold.lock();
    busy_ = false;
    changed_.notify_all();
  }
}
