#pragma once
// The system's two lock types.
//
// - RecursiveLock guards nearly all of the system's own data (registries,
//   caches, singletons, the Event). It is reentrant: the holder may take it
//   again, and each hold needs its own Unlock. The waiting is done by hand
//   over a plain mutex and a condition, and the inner mutex is held only while
//   the owner and count change, never while the caller's guarded work runs.
//   Callers hold it through a RecursiveLockGuard.
//
//     RecursiveLockGuard hold(registryLock_);
//     entries_.push_back(entry);
//
// - RecursiveMutex is an operating-system recursive mutex with its scope guard
//   ScopedMutexLock (log manager, settings store, UDP sender and others).
//
// - MutexGuarded<T> is a value that is reached only under its own RecursiveLock.
//
// Neither lock is fair or has a time-out. A thread must never release a hold it
// does not have: Unlock does not check the owner.
#include <pthread.h>

#include <cstdint>
#include <utility>

#include "foundation/errors/Exceptions.h"

namespace UnixPlatform {

// A mutex or condition call of a RecursiveLock failed; carries the operating
// system's error code. Its text is its class name.
class MutexError : public DebuggableException {
 public:
  explicit MutexError(std::int32_t code) : code_(code) {}
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

}  // namespace UnixPlatform

class RecursiveLock {
 public:
  // MutexError when the mutex or the condition cannot be set up; nothing is
  // left allocated then.
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  // Waits until the lock is free or held by the calling thread, then takes one
  // more hold. Returns this, for Unlock.
  [[nodiscard]] RecursiveLock* Lock();
  // Takes a hold without waiting: this, or null when another thread holds it.
  [[nodiscard]] RecursiveLock* TryLock();
  // Drops one hold taken through the pointer Lock or TryLock returned. Null
  // does nothing, so a failed TryLock can be handed back unchecked.
  static void Unlock(RecursiveLock* held);

 private:
  // The three steps below run with mutex_ held.
  bool CanAcquire() const;
  void Acquire();
  // True when the count reached zero.
  bool Release();

  pthread_mutex_t mutex_;    // guards owner_ and count_, held only for a few instructions
  pthread_cond_t released_;  // signalled when count_ drops to zero
  pthread_t owner_;          // meaningful only while count_ != 0
  std::int32_t count_ = 0;
};

// Scope guard of a RecursiveLock: keeps the pointer that Lock or TryLock
// returned and hands it to Unlock at the end of the scope. A guard that was
// moved from, or that holds a failed try, releases nothing.
class RecursiveLockGuard {
 public:
  explicit RecursiveLockGuard(RecursiveLock& lock) : held_(lock.Lock()) {}
  // A guard over a TryLock; Holds() tells whether the hold was taken.
  static RecursiveLockGuard Try(RecursiveLock& lock) { return RecursiveLockGuard(lock.TryLock()); }

  RecursiveLockGuard(RecursiveLockGuard&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  RecursiveLockGuard& operator=(RecursiveLockGuard&&) = delete;
  RecursiveLockGuard(const RecursiveLockGuard&) = delete;
  RecursiveLockGuard& operator=(const RecursiveLockGuard&) = delete;
  ~RecursiveLockGuard() { RecursiveLock::Unlock(held_); }

  bool Holds() const { return held_ != nullptr; }

 private:
  explicit RecursiveLockGuard(RecursiveLock* held) : held_(held) {}
  RecursiveLock* held_;
};

// An operating-system mutex of the recursive type. Its calls report nothing:
// on a correctly initialised recursive mutex they cannot fail short of a
// caller error (unlocking a mutex one does not hold).
class RecursiveMutex {
 public:
  RecursiveMutex() { Init(); }
  ~RecursiveMutex() { DestroyMutex(); }
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }

  // Sets up a plain mutex owned elsewhere as a recursive one (structures that
  // keep their own pthread mutex and lock it through SharedMutexLock).
  static void InitAlias(pthread_mutex_t& mutex);

 private:
  void Init();
  void DestroyMutex() { pthread_mutex_destroy(&mutex_); }

  pthread_mutex_t mutex_;
};

// Destroys a mutex set up with RecursiveMutex::InitAlias; nobody may hold it.
void DestroyMutexAlias(pthread_mutex_t& mutex);

class ScopedMutexLock {
 public:
  explicit ScopedMutexLock(RecursiveMutex& mutex) : mutex_(&mutex) { mutex_->Lock(); }
  ~ScopedMutexLock() { mutex_->Unlock(); }
  ScopedMutexLock(const ScopedMutexLock&) = delete;
  ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

 private:
  RecursiveMutex* mutex_;
};

// A value reached only under its own lock.
//
//   MutexGuarded<std::map<std::uint64_t, Status>> statusTable;
//   { auto table = statusTable.Lock(); (*table)[id] = status; }
//
// Caveat: a pointer or reference taken through an access must not outlive it.
template <class T>
class MutexGuarded {
 public:
  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class MutexGuarded;
    Access(RecursiveLock& lock, T& value) : hold_(lock), value_(&value) {}
    RecursiveLockGuard hold_;
    T* value_;
  };

  template <class... Args>
  explicit MutexGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  [[nodiscard]] Access Lock() { return Access(lock_, value_); }

 private:
  RecursiveLock lock_;
  T value_;  // guarded by lock_
};
