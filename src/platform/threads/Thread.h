#pragma once
// Joinable threads and per-thread display names.
//
// A Thread starts one operating-system thread that runs a Callable, with a
// stack of at least 512 KiB, and records when Run has returned so that an
// owner can join it without blocking (TryJoin). Handles are copyable; the
// block they share with the running thread lives until the last handle and
// the thread itself are done with it.
//
//   class Flusher : public Callable<void (*)()> { void Run() override; };
//   Flusher flusher;                 // must outlive the thread's join
//   Thread thread(flusher);
//   ...
//   thread.Join();
//
// Every owner joins (or successfully try-joins) a thread before it drops its
// last handle; a thread that is never joined keeps its system resources.
// An exception that escapes Run ends the process: callables catch their own.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/containers/SharingPtr.h"
#include "foundation/text/UStringRef.h"
#include "platform/threads/Locks.h"

namespace UnixPlatform {

// A thread attribute, stack-size, creation or join call failed; carries the
// pthread error code. Its text is its class name.
class ThreadError : public DebuggableException {
 public:
  explicit ThreadError(std::int32_t code) : code_(code) {}
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

}  // namespace UnixPlatform

// Threads started by the platform layer get at least this much stack (512 KiB):
// parsers keep buffers of 64 KiB and more on the stack, and some systems'
// default thread stack is smaller. A larger default is kept.
inline constexpr std::size_t MinimumThreadStackSize = 0x80000;

// Raises a thread attribute object's stack size to the minimum when its
// default is smaller; the error code of the failing call, else 0.
int ApplyMinimumStackSize(pthread_attr_t& attributes);

template <class Signature>
class Callable;

// What a Thread runs.
template <>
class Callable<void (*)()> {
 public:
  virtual void Run() = 0;
  virtual ~Callable() = default;
};

// The block a Thread's handles share with the running thread.
struct ThreadState {
  explicit ThreadState(Callable<void (*)()>* c) : callable(c) {}

  Callable<void (*)()>* callable;  // not owned; outlives the thread's join
  RecursiveLock lock;
  bool finished = false;  // guarded by lock: Run has returned and the callbacks have run
  bool joined = false;    // guarded by lock: pthread_join has been done
};

class Thread {
 public:
  // An empty handle: joins succeed at once.
  Thread() = default;
  // Starts a joinable thread running callable.Run(). ThreadError when the
  // thread cannot be started; MutexError when the block's lock cannot be set up.
  explicit Thread(Callable<void (*)()>& callable);

  // Stores an identifier and a block in this handle (with 0 and an empty
  // block: an empty handle).
  void Assign(pthread_t id, SharingPtr<ThreadState> state);

  // Waits for the thread to end. An empty handle, or a thread already joined
  // through any copy, returns at once. ThreadError when the join fails.
  void Join();
  // Joins a thread whose Run has returned and answers true; answers false at
  // once for a thread still running. True for an empty handle.
  [[nodiscard]] bool TryJoin();
  bool IsFinished() const;

  pthread_t Id() const { return id_; }
  bool IsEmpty() const { return id_ == 0; }

 private:
  static void* Main(void* state);

  pthread_t id_ = 0;
  SharingPtr<ThreadState> state_;
};

// The calling thread's operating-system identifier.
inline pthread_t CurrentThreadId() { return pthread_self(); }

// Names the calling thread: the name (text in the locale's 8-bit encoding)
// followed by " (", the thread identifier in decimal, and ")", as in
// "Logging (140211254638272)". The log writer adds it to every line.
// A null name clears the name.
void SetCurrentThreadName(const char* name);

// The calling thread's name as UTF-8; an unnamed thread is named by its bare
// identifier, without parentheses. Valid until the name is next set or the
// thread ends.
UStringRef<UTF8> GetCurrentThreadName();
