/*
 * Tests directory locks that are held through token objects. A token takes a lock with AcquireLock
 * and gives it up when it is destroyed, so the scopes in these tests set the order of events.
 * Further tokens on the same path act as probes that show whether the lock is still held. A
 * refused call throws at once instead of waiting.
 */
#include "platform/files/MirrorDirectoryLocks.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "FileTestHelpers.h"
#include "foundation/errors/Exceptions.h"

namespace {

using filetest::Loc;

// Gives the exception's text, or an empty string if f throws nothing, so a missing throw shows up
// as a mismatch with the expected message. Other exception types pass through and fail the test.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ExceptionPL& e) {
    return std::string(AsStringView(e.Message()));
  }
  return "";
}

TEST(MirrorDirectoryLocksTest, ADirectoryIsLockedOnceUntilItsTokenGoes) {
  {
    MirrorDirectoryLockToken first;
    first.AcquireLock(Loc("/a/b"));
    MirrorDirectoryLockToken second;
    EXPECT_EQ(MessageOf([&] { second.AcquireLock(Loc("/a/b")); }),
              "MirrorDirectoryLock: Cannot acquire lock... already locked");
    EXPECT_FALSE(second.IsLocked());

    // No containment: a directory inside a locked one is a lock of its own.
    MirrorDirectoryLockToken inner;
    inner.AcquireLock(Loc("/a/b/c"));

    EXPECT_EQ(MessageOf([&] { first.AcquireLock(Loc("/other")); }),
              "MirrorDirectoryLockToken: AcquireLock called when it is already locked");
    MirrorDirectoryLockToken third;
    EXPECT_THROW(third.AcquireLock(Loc("/a/b")), ExceptionPL);  // the first lock is still in place
    MirrorDirectoryLockToken other;
    other.AcquireLock(Loc("/other"));  // nor did the refused call take /other
  }
  // The tokens of the inner scope are gone by here, so a new token can lock /a/b again.
  MirrorDirectoryLockToken again;
  again.AcquireLock(Loc("/a/b"));
  EXPECT_TRUE(again.IsLocked());
}

TEST(MirrorDirectoryLocksTest, FailedOrUnusedTokensReleaseNothing) {
  MirrorDirectoryLockToken holder;
  holder.AcquireLock(Loc("/site"));
  {
    // Neither token owns a lock: one never asks and the other is refused. Their destruction must
    // leave holder's lock on /site in place, which probe then confirms.
    MirrorDirectoryLockToken never;
    MirrorDirectoryLockToken failed;
    EXPECT_THROW(failed.AcquireLock(Loc("/site")), ExceptionPL);
  }
  MirrorDirectoryLockToken probe;
  EXPECT_THROW(probe.AcquireLock(Loc("/site")), ExceptionPL);
}

TEST(MirrorDirectoryLocksTest, ALockHeldOnAnotherThreadRefusesAtOnce) {
  // Two promises fix the order: this thread tries after the holder has the lock, and the holder
  // keeps its token alive until this thread has been refused.
  std::promise<void> locked;
  std::promise<void> done;
  std::thread holder([&] {
    MirrorDirectoryLockToken token;
    token.AcquireLock(Loc("/gathered/site"));
    locked.set_value();
    done.get_future().wait();
  });
  locked.get_future().wait();
  MirrorDirectoryLockToken mine;
  EXPECT_THROW(mine.AcquireLock(Loc("/gathered/site")), ExceptionPL);
  done.set_value();
  // join returns after the lambda has ended and its token is destroyed. Without it the next
  // AcquireLock would race with the release.
  holder.join();
  mine.AcquireLock(Loc("/gathered/site"));
}

}  // namespace
