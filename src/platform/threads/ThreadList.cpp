#include "platform/threads/ThreadList.h"

#include <condition_variable>
#include <deque>
#include <mutex>

void CallableFunction::Run() {
  try {
    function_();  // an empty function throws boost::bad_function_call
  } catch (...) {
    // Jobs report their own failures; the thread just ends.
  }
}

// What a list that keeps idle threads shares with them. Jobs handed over
// wait in `handed`, never more of them than threads wait in `idle`, so each
// is taken at once.
struct ThreadList::Recycling {
  std::size_t keepIdle;
  std::chrono::milliseconds idleTimeout;
  std::mutex mutex;
  std::condition_variable wake;
  std::size_t idle = 0;
  std::deque<boost::function<void()>> handed;
  bool closing = false;
};

// Runs its first job, then the jobs handed to it while it waits idle, until
// it has waited idle for the timeout, the list is closing or enough other
// threads wait already.
class ThreadList::RecyclingWorker : public Callable<void (*)()> {
 public:
  RecyclingWorker(std::shared_ptr<Recycling> shared, const boost::function<void()>& job)
      : shared_(std::move(shared)), job_(job) {}

  void Run() override {
    boost::function<void()> job = job_;
    job_.clear();
    for (;;) {
      CallableFunction(job).Run();
      job.clear();
      std::unique_lock<std::mutex> hold(shared_->mutex);
      if (shared_->closing || shared_->idle >= shared_->keepIdle) return;
      ++shared_->idle;
      shared_->wake.wait_for(hold, shared_->idleTimeout,
                             [this] { return !shared_->handed.empty() || shared_->closing; });
      --shared_->idle;
      // A job handed over is taken even when the list is closing: it was
      // promised a thread.
      if (shared_->handed.empty()) return;
      job = std::move(shared_->handed.front());
      shared_->handed.pop_front();
    }
  }

 private:
  std::shared_ptr<Recycling> shared_;
  boost::function<void()> job_;
};

// Runs a job's Callable, then tells the list that the thread is about to
// end, so that the list's reaping looks at this thread alone.
class ThreadList::EndReporter : public Callable<void (*)()> {
 public:
  EndReporter(std::unique_ptr<Callable<void (*)()>> job, ThreadList& list, std::list<Entry>::iterator entry)
      : job_(std::move(job)), list_(list), entry_(entry) {}

  void Run() override {
    job_->Run();
    std::lock_guard<std::mutex> hold(list_.endedLock_);
    if (!list_.scanAll_) list_.ended_.push_back(entry_);
  }

 private:
  std::unique_ptr<Callable<void (*)()>> job_;
  ThreadList& list_;  // outlives the thread: the list joins before it goes
  std::list<Entry>::iterator entry_;
};

ThreadList::ThreadList(std::size_t keepIdle, std::chrono::milliseconds idleTimeout) {
  if (keepIdle == 0) return;
  recycling_ = std::make_shared<Recycling>();
  recycling_->keepIdle = keepIdle;
  recycling_->idleTimeout = idleTimeout;
}

bool ThreadList::HandToIdleThread(const boost::function<void()>& job) {
  {
    std::lock_guard<std::mutex> hold(recycling_->mutex);
    if (recycling_->idle <= recycling_->handed.size()) return false;
    recycling_->handed.push_back(job);
  }
  recycling_->wake.notify_one();
  return true;
}

std::size_t ThreadList::IdleThreads() const {
  if (!recycling_) return 0;
  std::lock_guard<std::mutex> hold(recycling_->mutex);
  return recycling_->idle - recycling_->handed.size();
}

ThreadList::~ThreadList() {
  try {
    JoinAll();
  } catch (...) {
  }
}

void ThreadList::RunInNewThread(const boost::function<void()>& job) {
  ReapFinished();
  std::unique_ptr<Callable<void (*)()>> callable;
  if (recycling_) {
    if (HandToIdleThread(job)) return;
    callable = std::make_unique<RecyclingWorker>(recycling_, job);
  } else {
    callable = std::make_unique<CallableFunction>(job);
  }
  StartThread(callable);
}

void ThreadList::StartThread(std::unique_ptr<Callable<void (*)()>>& callable) {
  // The entry is in place before the thread can report its end.
  entries_.emplace_back();
  const auto entry = std::prev(entries_.end());
  try {
    SharingPtr<Callable<void (*)()>> job(new EndReporter(std::move(callable), *this, entry));
    entry->thread = Thread(*job);  // on failure the job is released with `job`
    entry->job = job;
  } catch (...) {
    entries_.erase(entry);
    throw;
  }
}

void ThreadList::ReapFinished() {
  if (scanAll_) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->thread.TryJoin()) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return;
  }
  {
    std::lock_guard<std::mutex> hold(endedLock_);
    if (ended_.empty() && reapLater_.empty()) return;
    reapLater_.insert(reapLater_.end(), ended_.begin(), ended_.end());
    ended_.clear();
  }
  std::size_t kept = 0;
  for (const auto entry : reapLater_) {
    if (entry->thread.TryJoin()) {
      entries_.erase(entry);
    } else {
      reapLater_[kept++] = entry;
    }
  }
  reapLater_.resize(kept);
}

void ThreadList::JoinAll() {
  if (recycling_) {
    {
      std::lock_guard<std::mutex> hold(recycling_->mutex);
      recycling_->closing = true;
    }
    recycling_->wake.notify_all();
  }
  try {
    while (!entries_.empty()) {
      entries_.front().thread.Join();
      entries_.pop_front();
    }
  } catch (...) {
    // The reports may name entries that are gone now: from here on every
    // reaping looks at every thread, as the reports cannot be trusted.
    std::lock_guard<std::mutex> hold(endedLock_);
    scanAll_ = true;
    ended_.clear();
    reapLater_.clear();
    throw;
  }
  // Every thread has reported its end by now, and every entry is gone.
  {
    std::lock_guard<std::mutex> hold(endedLock_);
    ended_.clear();
  }
  reapLater_.clear();
  if (recycling_) {
    std::lock_guard<std::mutex> hold(recycling_->mutex);
    recycling_->closing = false;
  }
}
