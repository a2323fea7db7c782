#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "foundation/system/CallbackRegistry.h"
#include "foundation/errors/CaughtException.h"
#include "foundation/system/SystemUtilities.h"
#include "platform/threads/Event.h"
#include "platform/threads/Thread.h"

namespace {

// Runs a function as a thread's body.
template <class F>
class Body : public Callable<void (*)()> {
 public:
  explicit Body(F f) : f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  F f_;
};

std::size_t OwnStackSize() {
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

// Sets the process's default thread stack size for the test's duration.
class DefaultStackSize {
 public:
  explicit DefaultStackSize(std::size_t size) {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, size);
    pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  ~DefaultStackSize() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST(Thread, StackIsAtLeastHalfAMebibyteAndALargerDefaultIsKept) {
  struct Case {
    std::size_t systemDefault;
    std::size_t expected;
  };
  for (Case c : {Case{256 * 1024, 512 * 1024}, Case{8 * 1024 * 1024, 8 * 1024 * 1024}}) {
    SCOPED_TRACE(c.systemDefault);
    DefaultStackSize setting(c.systemDefault);
    std::size_t seen = 0;
    Body body([&] { seen = OwnStackSize(); });
    Thread thread(body);
    thread.Join();
    // At least: a sanitizer runtime may add room of its own.
    EXPECT_GE(seen, c.expected);
  }
}

TEST(Thread, TryJoinAnswersAtOnceWhileRunAndJoinsAfterIt) {
  Event release;
  Body body([&] { (void)release.Wait(UnlimitedWaitAbove + 1); });
  Thread thread(body);
  EXPECT_FALSE(thread.TryJoin());
  EXPECT_FALSE(thread.IsFinished());
  release.Signal();
  // The finished flag is set just after Run returns; wait for it generously.
  bool joined = false;
  for (int i = 0; i < 10000 && !joined; ++i) {
    joined = thread.TryJoin();
    if (!joined) SleepMilliseconds(1);
  }
  EXPECT_TRUE(joined);
  EXPECT_TRUE(thread.IsFinished());
  // Further joins through any copy of the handle return at once.
  Thread copy = thread;
  copy.Join();
  EXPECT_TRUE(copy.TryJoin());
}

TEST(Thread, EmptyHandleJoinsAtOnce) {
  Thread empty;
  empty.Join();
  EXPECT_TRUE(empty.TryJoin());
}

// The per-thread clean-up registry runs on the ending thread, after Run.
std::mutex endedMutex;
std::set<pthread_t> ended;

TEST(Thread, CallsTheCallbackRegistryOnTheEndingThread) {
  static const bool registered = [] {
    CallbackRegistry::Instance().Register([] {
      std::lock_guard<std::mutex> hold(endedMutex);
      ended.insert(pthread_self());
    });
    return true;
  }();
  (void)registered;
  Body body([] {});
  Thread thread(body);
  thread.Join();
  std::lock_guard<std::mutex> hold(endedMutex);
  EXPECT_EQ(ended.count(thread.Id()), 1u);
}

TEST(ThreadName, NamedThreadsCarryTheirIdentifierAndUnnamedOnesOnlyThat) {
  std::string named, unnamed, cleared;
  std::string id;
  Body namer([&] {
    id = std::to_string(static_cast<unsigned long long>(CurrentThreadId()));
    SetCurrentThreadName("Logging");
    named = std::string(AsStringView(GetCurrentThreadName()));
    SetCurrentThreadName(nullptr);
    cleared = std::string(AsStringView(GetCurrentThreadName()));
  });
  Thread first(namer);
  first.Join();
  EXPECT_EQ(named, "Logging (" + id + ")");
  EXPECT_EQ(cleared, id);

  Body plain([&] {
    id = std::to_string(static_cast<unsigned long long>(CurrentThreadId()));
    unnamed = std::string(AsStringView(GetCurrentThreadName()));
  });
  Thread second(plain);
  second.Join();
  EXPECT_EQ(unnamed, id);
}

// A failure captured on a worker thread is thrown again on the thread that
// joins it, with its type.
TEST(Thread, CapturedFailureIsRethrownOnTheJoiningThreadWithItsType) {
  std::unique_ptr<CaughtException> failure;
  Body worker([&] {
    try {
      throw StopRequest();
    } catch (...) {
      failure = CaptureCurrentException();
    }
  });
  Thread thread(worker);
  thread.Join();
  ASSERT_NE(failure, nullptr);
  EXPECT_THROW(failure->Rethrow(), StopRequest);
}

}  // namespace
