#include "platform/threads/ThreadList.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>

void CallableFunction::Run() {
  try {
    function_();  // an empty function throws boost::bad_function_call
  } catch (...) {
    // Jobs report their own failures; the thread just ends.
  }
}

namespace {

// The futex word of one idle thread: what the list has for it.
enum : std::uint32_t { NothingYet = 0, JobHanded = 1, ListClosing = 2 };

// Waits while `word` still holds `expected`, at most until `deadline`. Any
// return may be early or spurious: callers look at the word again.
void WaitWhileEquals(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                     std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(seconds.count());
  relative.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative,
                  nullptr, 0);
}

void WakeOne(std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// One idle thread as the list sees it; lives on that thread's stack while
// the thread runs. Under the list's mutex, `state` is NothingYet exactly
// while the slot is in the idle stack.
struct ThreadList::IdleSlot {
  std::atomic<std::uint32_t> state{NothingYet};
  boost::function<void()> job;  // written before `state` turns JobHanded
};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the futex word is a plain 32 bits");

// What a list that keeps idle threads shares with them. A job goes straight
// to one idle thread, which sleeps on a word of its own: the hand-over is a
// single wake-up, where a condition variable costs the woken thread another
// one on its mutex for every job.
struct ThreadList::Recycling {
  std::size_t keepIdle;
  std::chrono::milliseconds idleTimeout;
  std::mutex mutex;
  // Most recently idle last: it takes the next job while its stack and data
  // are still in the caches, and the threads longest idle are left to time
  // out when fewer are needed.
  std::vector<IdleSlot*> idle;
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
    IdleSlot slot;
    for (;;) {
      CallableFunction(job).Run();
      job.clear();
      {
        std::lock_guard<std::mutex> hold(shared_->mutex);
        if (shared_->closing || shared_->idle.size() >= shared_->keepIdle) return;
        slot.state.store(NothingYet, std::memory_order_relaxed);
        shared_->idle.push_back(&slot);
      }
      const auto deadline = std::chrono::steady_clock::now() + shared_->idleTimeout;
      std::uint32_t state = slot.state.load(std::memory_order_acquire);
      while (state == NothingYet && std::chrono::steady_clock::now() < deadline) {
        WaitWhileEquals(slot.state, NothingYet, deadline);
        state = slot.state.load(std::memory_order_acquire);
      }
      if (state == NothingYet) {
        // Timed out, unless a job was handed over just now: the mutex
        // decides which.
        std::lock_guard<std::mutex> hold(shared_->mutex);
        state = slot.state.load(std::memory_order_acquire);
        if (state == NothingYet) {
          auto& idle = shared_->idle;
          idle.erase(std::find(idle.begin(), idle.end(), &slot));
          return;
        }
      }
      // A job handed over is taken even when the list is closing: it was
      // promised a thread.
      if (state != JobHanded) return;
      job = std::move(slot.job);
      slot.job.clear();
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
  IdleSlot* slot = nullptr;
  {
    std::lock_guard<std::mutex> hold(recycling_->mutex);
    if (recycling_->idle.empty()) return false;
    slot = recycling_->idle.back();
    slot->job = job;  // may throw (a copy): the slot then stays idle
    recycling_->idle.pop_back();
    slot->state.store(JobHanded, std::memory_order_release);
  }
  // Woken after the mutex is let go: a wake-up under it makes every thread
  // that turns idle meanwhile queue on the mutex, two more futex calls each.
  // The thread may already have seen its job, run it and ended, its slot
  // gone with its stack: a wake-up on such a word then finds no one or, on
  // a reused stack, a futex waiter that takes it for a spurious one, as
  // every futex waiter must (the same holds for a mutex destroyed just
  // after its unlock).
  WakeOne(slot->state);
  return true;
}

std::size_t ThreadList::IdleThreads() const {
  if (!recycling_) return 0;
  std::lock_guard<std::mutex> hold(recycling_->mutex);
  return recycling_->idle.size();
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
    std::lock_guard<std::mutex> hold(recycling_->mutex);
    recycling_->closing = true;
    for (IdleSlot* slot : recycling_->idle) {
      slot->state.store(ListClosing, std::memory_order_release);
      WakeOne(slot->state);
    }
    recycling_->idle.clear();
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
