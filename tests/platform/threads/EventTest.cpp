#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/system/Clock.h"
#include "foundation/system/SystemUtilities.h"
#include "platform/threads/Event.h"
#include "platform/threads/Thread.h"

namespace {

constexpr std::int64_t kForever = UnlimitedWaitAbove + 1;

TEST(Event, ZeroOrNegativeTimeOutOnlyTestsTheFlag) {
  Event event;
  for (std::int64_t timeout : {0LL, -1LL, -1000000LL}) {
    SCOPED_TRACE(timeout);
    const std::int64_t before = MonotonicMicroseconds();
    EXPECT_FALSE(event.Wait(timeout));
    EXPECT_LT(MonotonicMicroseconds() - before, 1000000);  // guard: it must not block
  }
  event.SignalEvent();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(-5));
}

TEST(Event, SignalStaysUntilReset) {
  Event event;
  event.Signal();
  EXPECT_TRUE(event.Wait(1000));
  EXPECT_TRUE(event.Wait(kForever));  // still signalled: returns at once
  event.ResetEvent();
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, TimedWaitReturnsFalseOnlyAfterItsTime) {
  Event event;
  const std::int64_t before = MonotonicMicroseconds();
  EXPECT_FALSE(event.Wait(200000));
  EXPECT_GE(MonotonicMicroseconds() - before, 200000);
}

TEST(Event, UnlimitedWaitBlocksUntilASignalAndResetDoesNotWakeIt) {
  Event event;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = event.Wait(kForever) ? 1 : 0; });
  event.Reset();
  SleepMilliseconds(20);
  EXPECT_EQ(result.load(), -1);
  event.Signal();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
}

// Wake-ups that carry no notification (what a spurious wake-up of the
// condition looks like) must neither end an unlimited wait nor be reported
// as a time-out.
TEST(EventWaiter, WakeUpsWithoutANotificationAreWaitedThrough) {
  Event event;
  {
    EventWaiter waiter;
    std::atomic<bool> done{false};
    Event* result = nullptr;
    std::thread waiting([&] {
      result = waiter.WaitFor(kForever);
      done = true;
    });
    for (int i = 0; i < 200 && !done.load(); ++i) {
      waiter.Notify(nullptr);
      SleepMilliseconds(1);
    }
    EXPECT_FALSE(done.load());
    waiter.Notify(&event);
    waiting.join();
    EXPECT_EQ(result, &event);
  }
  {
    EventWaiter waiter;
    std::atomic<bool> done{false};
    std::int64_t took = 0;
    std::thread waiting([&] {
      const std::int64_t before = MonotonicMicroseconds();
      EXPECT_EQ(waiter.WaitFor(300000), nullptr);
      took = MonotonicMicroseconds() - before;
      done = true;
    });
    while (!done.load()) {
      waiter.Notify(nullptr);
      SleepMilliseconds(1);
    }
    waiting.join();
    EXPECT_GE(took, 300000);
  }
}

TEST(Event, WaitForEitherTellsWhichEventFired) {
  Event first, second;
  EXPECT_EQ(Event::WaitForEither(first, second, 1000), nullptr);
  second.Signal();
  EXPECT_EQ(Event::WaitForEither(first, second, 0), &second);
  first.Signal();
  EXPECT_EQ(Event::WaitForEither(first, second, kForever), &first);  // both: the first

  Event a, b;
  std::thread signaller([&] {
    SleepMilliseconds(20);
    b.Signal();
  });
  EXPECT_EQ(Event::WaitForEither(a, b, kForever), &b);
  signaller.join();
}

TEST(Event, WaitForAnyTellsWhichOfThreeFired) {
  Event a, b, c;
  EXPECT_EQ(Event::WaitForAny(a, b, c, 1000), nullptr);
  std::thread signaller([&] {
    SleepMilliseconds(20);
    c.Signal();
  });
  EXPECT_EQ(Event::WaitForAny(a, b, c, kForever), &c);
  signaller.join();
  b.Signal();
  EXPECT_EQ(Event::WaitForAny(a, b, c, 0), &b);
}

TEST(Event, ManyWaitersAreAllWoken) {
  Event event;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      if (event.Wait(kForever)) woken.fetch_add(1);
    });
  }
  event.Signal();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
}

TEST(EventInterruptor, StopsOnlyOnceSignalledAndUntilReset) {
  Event event;
  EventInterruptor interruptor(event);
  EXPECT_NO_THROW(interruptor.Check());
  event.Signal();
  EXPECT_THROW(interruptor.Check(), StopRequest);
  EXPECT_THROW(interruptor.Check(), StopRequest);
  event.Reset();
  EXPECT_NO_THROW(interruptor.Check());
}

// A long operation on a thread of its own unwinds with StopRequest when its
// stop event is signalled, releasing what it holds on the way.
TEST(EventInterruptor, UnwindsALongOperationOnAnotherThread) {
  class Operation : public Callable<void (*)()> {
   public:
    explicit Operation(Interruptor& interruptor) : interruptor_(interruptor) {}
    void Run() override {
      struct Resource {
        std::atomic<bool>& released;
        ~Resource() { released = true; }
      } resource{released};
      try {
        for (;;) {
          interruptor_.Check();
          ++steps;
          SleepMilliseconds(1);
        }
      } catch (const StopRequest&) {
        stopped = true;
        throw;  // let it unwind past the resource
      }
    }
    std::atomic<bool> released{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> steps{0};

   private:
    Interruptor& interruptor_;
  };
  class Owner : public Callable<void (*)()> {
   public:
    explicit Owner(Operation& op) : op_(op) {}
    void Run() override {
      try {
        op_.Run();
      } catch (const StopRequest&) {
        endedQuietly = true;
      }
    }
    std::atomic<bool> endedQuietly{false};

   private:
    Operation& op_;
  };

  Event stop;
  EventInterruptor interruptor(stop);
  Operation operation(interruptor);
  Owner owner(operation);
  Thread thread(owner);
  while (operation.steps.load() < 3) SleepMilliseconds(1);
  stop.Signal();
  thread.Join();
  EXPECT_TRUE(operation.stopped.load());
  EXPECT_TRUE(operation.released.load());
  EXPECT_TRUE(owner.endedQuietly.load());
}

}  // namespace
