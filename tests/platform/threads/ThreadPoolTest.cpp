// The detached job runner: ThreadPool::Run starts one job on a new detached
// thread, exactly once, and nothing of the job's outcome comes back.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "foundation/errors/Exceptions.h"
#include "platform/threads/DetachedThread.h"
#include "platform/threads/Event.h"

namespace thread_pool_test {

namespace {

constexpr std::int64_t kGenerous = 10000000;  // microseconds; failure guard only

struct Probe {
  Event done;
  std::atomic<int> calls{0};
  std::size_t stack_size = 0;
  void* argument = reinterpret_cast<void*>(1);
};

void CountAndMeasure(void* raw) {
  Probe* probe = static_cast<Probe*>(raw);
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &probe->stack_size);
    pthread_attr_destroy(&attributes);
  }
  probe->calls.fetch_add(1);
  probe->done.Signal();
}

VLT_DECLARE_EXCEPTION(JobFailure, DebuggableException);

void ThrowDebuggable(void* raw) {
  static_cast<Probe*>(raw)->done.Signal();
  throw JobFailure();
}

TEST(ThreadPoolRun, RunsTheJobOnceOnAThreadWithAtLeast512KiBOfStack) {
  Probe probe;
  ThreadPool::Run(&CountAndMeasure, &probe);
  ASSERT_TRUE(probe.done.Wait(kGenerous));
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_GE(probe.stack_size, std::size_t{0x80000});
}

TEST(ThreadPoolRun, ADebuggableExceptionOfTheJobEndsOnlyItsThread) {
  Probe probe;
  ThreadPool::Run(&ThrowDebuggable, &probe);
  ASSERT_TRUE(probe.done.Wait(kGenerous));
  Probe after;
  ThreadPool::Run(&CountAndMeasure, &after);
  ASSERT_TRUE(after.done.Wait(kGenerous));
  EXPECT_EQ(after.calls.load(), 1);
}

std::atomic<int> g_calls_in_child{0};
void CountInChild(void*) { g_calls_in_child.fetch_add(1); }

// In a child process whose address space is nearly used up, no thread stack
// can be mapped: the start fails with one line on standard error, the job
// never runs and the caller gets ThreadPoolError.
TEST(ThreadPoolRunDeathTest, AThreadThatCannotStartThrowsAndNeverRunsTheJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Leave room for the exception object but not for a 512 KiB stack.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        limit.rlim_cur = used + 64 * 1024;
        setrlimit(RLIMIT_AS, &limit);
        bool refused = false;
        try {
          ThreadPool::Run(&CountInChild, nullptr);
        } catch (const ThreadPoolError&) {
          refused = true;
        }
        // No thread exists after a refused start, so the count is final.
        std::_Exit(refused && g_calls_in_child.load() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Unable to pthread_create \\([0-9]+\\)");
}

}  // namespace

}  // namespace thread_pool_test
