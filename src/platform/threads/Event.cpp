#include "platform/threads/Event.h"

#include <errno.h>
#include <time.h>

#include "foundation/system/SystemUtilities.h"

namespace {

// Unlocks a waiter's mutex on every path out of a notification or a wait.
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t& mutex) : mutex_(mutex) {
    const int rc = pthread_mutex_lock(&mutex_);
    if (rc != 0) throw UnixPlatform::EventError(rc);
  }
  ~MutexHold() { pthread_mutex_unlock(&mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace

// ---- EventWaiter ----

EventWaiter::EventWaiter() {
  int rc = pthread_mutex_init(&mutex_, nullptr);
  if (rc != 0) throw UnixPlatform::EventError(rc);
  pthread_condattr_t attributes;
  rc = pthread_condattr_init(&attributes);
  if (rc == 0) {
    rc = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&woken_, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  if (rc != 0) {
    pthread_mutex_destroy(&mutex_);
    throw UnixPlatform::EventError(rc);
  }
}

EventWaiter::~EventWaiter() {
  pthread_cond_destroy(&woken_);
  pthread_mutex_destroy(&mutex_);
}

void EventWaiter::Notify(Event* event) {
  MutexHold hold(mutex_);
  wokenBy_ = event;
  const int rc = pthread_cond_broadcast(&woken_);
  if (rc != 0) throw UnixPlatform::EventError(rc);
}

Event* EventWaiter::WaitFor(std::int64_t timeoutMicroseconds) {
  MutexHold hold(mutex_);
  if (wokenBy_ != nullptr) return wokenBy_;
  const timespec deadline = AbsoluteDeadline(timeoutMicroseconds, [](int rc) {
    if (rc != 0) throw UnixPlatform::EventError(rc);
  });
  const bool unlimited = timeoutMicroseconds > UnlimitedWaitAbove;
  // Condition waits may wake without a notification; only a notification or
  // the deadline ends the wait, so a spurious wake-up is never taken for a
  // time-out (nor an unlimited wait cut short).
  while (wokenBy_ == nullptr) {
    const int rc = unlimited ? pthread_cond_wait(&woken_, &mutex_) : pthread_cond_timedwait(&woken_, &mutex_, &deadline);
    if (rc == ETIMEDOUT) break;
    if (rc != 0) throw UnixPlatform::EventError(rc);
  }
  // A notification that raced with the deadline still counts.
  return wokenBy_;
}

// ---- EventRegistration ----

EventRegistration::EventRegistration(EventWaiter& waiter, Event& event) : waiter_(waiter), event_(event) {
  node_.registration = this;
  // AddWaiter links the node only when it does not throw, so nothing is left
  // to unlink when it does.
  event_.AddWaiter(*this);
}

EventRegistration::~EventRegistration() { event_.RemoveWaiter(*this); }

// ---- Event ----

Event::Event() = default;

void Event::AddWaiter(EventRegistration& registration) {
  RecursiveLockGuard hold(lock_);
  if (signalled_.load(std::memory_order_relaxed)) throw UnixPlatform::AlreadySignaled(this);
  waiters_.PushBack(&registration.node_);
}

bool Event::HasWaiters() {
  RecursiveLockGuard hold(lock_);
  return waiters_.Count() != 0;
}

void Event::RemoveWaiter(EventRegistration& registration) {
  RecursiveLockGuard hold(lock_);
  waiters_.Remove(&registration.node_);
}

void Event::Signal() {
  RecursiveLockGuard hold(lock_);
  signalled_.store(true, std::memory_order_release);
  // Lock order: the event's lock, then each waiter's mutex. Waiting threads
  // hold only their own waiter's mutex, so this never deadlocks with them.
  CursorList::Cursor walk(waiters_);
  while (CursorListNode* node = walk.Next()) static_cast<EventRegistration::Node*>(node)->registration->waiter_.Notify(this);
}

void Event::Reset() {
  RecursiveLockGuard hold(lock_);
  signalled_.store(false, std::memory_order_release);
}

bool Event::Wait(std::int64_t timeoutMicroseconds) {
  // A poll is only a look at the flag: interruptors poll once per chunk of
  // every transfer, so this path must stay short.
  if (timeoutMicroseconds <= 0) return signalled_.load(std::memory_order_acquire);
  EventWaiter waiter;
  try {
    EventRegistration registration(waiter, *this);
    return waiter.WaitFor(timeoutMicroseconds) != nullptr;
  } catch (const UnixPlatform::AlreadySignaled&) {
    return true;
  }
}

Event* Event::WaitForEither(Event& first, Event& second, std::int64_t timeoutMicroseconds) {
  EventWaiter waiter;
  try {
    EventRegistration r1(waiter, first);
    EventRegistration r2(waiter, second);
    return waiter.WaitFor(timeoutMicroseconds);
  } catch (const UnixPlatform::AlreadySignaled& signalled) {
    // The registrations made so far are gone by now.
    return signalled.SignalledEvent();
  }
}

Event* Event::WaitForAny(Event& first, Event& second, Event& third, std::int64_t timeoutMicroseconds) {
  EventWaiter waiter;
  try {
    EventRegistration r1(waiter, first);
    EventRegistration r2(waiter, second);
    EventRegistration r3(waiter, third);
    return waiter.WaitFor(timeoutMicroseconds);
  } catch (const UnixPlatform::AlreadySignaled& signalled) {
    return signalled.SignalledEvent();
  }
}

// ---- EventInterruptor ----

void EventInterruptor::Check() {
  if (event_->Wait(0)) throw StopRequest();
}
