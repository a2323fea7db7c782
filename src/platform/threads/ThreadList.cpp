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
  SharingPtr<Callable<void (*)()>> job(callable.release());
  Thread thread(*job);  // on failure the job is released with `job`
  entries_.push_back(Entry{thread, job});
}

void ThreadList::ReapFinished() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->thread.TryJoin()) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadList::JoinAll() {
  if (recycling_) {
    {
      std::lock_guard<std::mutex> hold(recycling_->mutex);
      recycling_->closing = true;
    }
    recycling_->wake.notify_all();
  }
  while (!entries_.empty()) {
    entries_.front().thread.Join();
    entries_.pop_front();
  }
  if (recycling_) {
    std::lock_guard<std::mutex> hold(recycling_->mutex);
    recycling_->closing = false;
  }
}
