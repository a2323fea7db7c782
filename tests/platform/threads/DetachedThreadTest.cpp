#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/threads/DetachedThread.h"
#include "platform/threads/Event.h"

namespace detached_thread_test {

namespace {

constexpr std::int64_t kGenerous = 10000000;  // failure guard only

struct JobProbe {
  Event ran;
  void* argumentSeen = reinterpret_cast<void*>(1);
};
JobProbe* probe = nullptr;

void RecordArgument(void* argument) {
  probe->argumentSeen = argument;
  probe->ran.Signal();
}

void SignalThenThrow(void* argument) {
  static_cast<Event*>(argument)->Signal();
  throw std::runtime_error("job failure");
}

void ThrowInteger(void* argument) {
  static_cast<Event*>(argument)->Signal();
  throw 42;
}

TEST(StartDetachedThread, NullFunctionStartsNothing) { EXPECT_FALSE(StartDetachedThread(nullptr, nullptr)); }

TEST(ThreadPool, PassesANullArgumentUnchanged) {
  JobProbe local;
  probe = &local;
  ThreadPool::Run(&RecordArgument, nullptr);
  ASSERT_TRUE(local.ran.Wait(kGenerous));
  EXPECT_EQ(local.argumentSeen, nullptr);
}

TEST(ThreadPool, AJobThatThrowsEndsQuietlyAndLaterJobsStillRun) {
  for (DetachedJobFunction job : {&SignalThenThrow, &ThrowInteger}) {
    Event ran;
    ThreadPool::Run(job, &ran);
    EXPECT_TRUE(ran.Wait(kGenerous));
  }
  Event ran;
  EXPECT_TRUE(StartDetachedThread([](void* e) { static_cast<Event*>(e)->Signal(); }, &ran));
  EXPECT_TRUE(ran.Wait(kGenerous));
}

}  // namespace

}  // namespace detached_thread_test
