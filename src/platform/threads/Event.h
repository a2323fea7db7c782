#pragma once
// Event: the system's signalling primitive. A flag that one thread sets and
// any number of threads wait for, with a time-out, alone or together with a
// second (or third) event. Stop requests are events: each worker loop waits on
// its stop event between passes, for its interval or until the event is
// signalled.
//
//   while (!stop.Wait(intervalMicroseconds)) RunOnePass();
//
// Each waiting call has a waiter of its own on its stack and registers it with
// every event it waits for; signalling an event notifies every registered
// waiter. So one condition wait covers several events, and no thread ever
// waits on another thread's condition variable.
//
// Time-outs are signed microseconds: 0 (or a negative value) only tests the
// event; a value above UnlimitedWaitAbove waits without limit. Deadlines run on
// the monotonic clock, so setting the system time moves no wait, and a wait
// returns false only when its time has really passed.
//
// An event must outlive every wait on it and every EventInterruptor over it.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/containers/CursorList.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/system/Interruptor.h"
#include "platform/threads/Locks.h"

class Event;

namespace UnixPlatform {

// A waiter's mutex, condition or clock call failed; carries the error code.
class EventError : public DebuggableException {
 public:
  explicit EventError(std::int32_t code) : code_(code) {}
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

// Registering with an event that is already signalled; never leaves the wait
// operations, which turn it into the answer that the event is signalled.
class AlreadySignaled : public DebuggableException {
 public:
  explicit AlreadySignaled(Event* event) : event_(event) {}
  Event* SignalledEvent() const { return event_; }

 private:
  Event* event_;
};

}  // namespace UnixPlatform

// Waits longer than this many microseconds (4,294,967,294 ms plus 999 µs,
// about 49.7 days: the largest millisecond count of a 32-bit wait) have no limit.
inline constexpr std::int64_t UnlimitedWaitAbove = 4294967294999;

// One waiting call's mailbox: which event notified it last.
class EventWaiter {
 public:
  EventWaiter();  // EventError when the mutex or condition cannot be set up
  ~EventWaiter();
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // Records the event and wakes the waiting thread.
  void Notify(Event* event);
  // The notifying event, or null when the time-out passed first. Wake-ups
  // that bring no notification are waited through.
  Event* WaitFor(std::int64_t timeoutMicroseconds);

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t woken_;       // on the monotonic clock
  Event* wokenBy_ = nullptr;   // guarded by mutex_
};

// One waiter registered with one event for the length of one waiting call.
// Construction throws AlreadySignaled when the event is signalled (nothing
// stays registered then).
class EventRegistration {
 public:
  EventRegistration(EventWaiter& waiter, Event& event);
  ~EventRegistration();
  EventRegistration(const EventRegistration&) = delete;
  EventRegistration& operator=(const EventRegistration&) = delete;

 private:
  friend class Event;
  // The event's list links through this node; it leads back to its registration.
  struct Node : CursorListNode {
    EventRegistration* registration;
  };
  Node node_;
  EventWaiter& waiter_;
  Event& event_;
};

class Event {
 public:
  Event();  // MutexError when the lock cannot be set up
  ~Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and notifies every registered waiter. Waits that start
  // later return at once until Reset.
  void Signal();
  void SignalEvent() { Signal(); }
  // Clears the flag. Waiters already notified stay notified; blocked waiters
  // are not woken.
  void Reset();
  void ResetEvent() { Reset(); }

  // True when the event is or becomes signalled within the time-out.
  [[nodiscard]] bool Wait(std::int64_t timeoutMicroseconds);
  // A signalled event of the two (the first when both already are), or null
  // at the time-out. When both are signalled while the thread waits, the
  // later notification's event is returned.
  [[nodiscard]] static Event* WaitForEither(Event& first, Event& second, std::int64_t timeoutMicroseconds);
  [[nodiscard]] static Event* WaitForAny(Event& first, Event& second, Event& third,
                                         std::int64_t timeoutMicroseconds);

  // Whether a waiting call has registered with the event and not yet
  // returned: tells a test that a wait has begun.
  [[nodiscard]] bool HasWaiters();

  // Used by EventRegistration only.
  void AddWaiter(EventRegistration& registration);
  void RemoveWaiter(EventRegistration& registration);

 private:
  RecursiveLock lock_;
  CursorList waiters_;                    // guarded by lock_; oldest first
  std::atomic<bool> signalled_{false};    // written under lock_; read without it by Wait(0)
};

// Adapts an event to the Interruptor interface: once the event is signalled,
// every Check throws StopRequest, until the event is reset.
//
//   EventInterruptor interruptor(stopEvent);
//   CopyWithChecks(reader, writer, interruptor);
class EventInterruptor : public Interruptor {
 public:
  explicit EventInterruptor(Event& event) : event_(&event) {}
  void Check() override;

 private:
  Event* event_;  // not owned
};
