/*
 * Tests a lock between processes that is built on a writer file and a readers file beside a base
 * path. Such record locks belong to a process and do not conflict within it, so contention can
 * only be shown from a second process. HelperProcess forks one, runs a function that takes or
 * probes a lock there, and passes the answer back over a pipe. The helper then stays alive until
 * Finish, because its exit is what drops its locks.
 */
#include "platform/files/FileWriteLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;

// A helper process that runs `hold` (which takes a lock), reports on a pipe
// that it did, and keeps its locks until Finish closes the other pipe.
class HelperProcess {
 public:
  explicit HelperProcess(const std::function<bool()>& hold) {
    // The helper writes its answer to ready; the parent never writes to release, it only closes it
    // to let the helper go.
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only this helper's own pipe ends stay open: a copy of another
      // helper's release pipe would keep that helper from ever finishing.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ready[1] && fd != release[0]) ::close(fd);
      }
      bool held = false;
      try {
        // An exception from hold counts as not held, and it must not unwind into the parent's test
        // code that the fork copied.
        held = hold();
      } catch (...) {
      }
      const char answer = held ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    readyFd_ = ready[0];
    releaseFd_ = release[1];
  }
  ~HelperProcess() { Finish(); }

  // Whether `hold` reported success; waits for the helper to get that far.
  bool Held() {
    // Zero means no answer has been read yet, so later calls reuse the first one. If the helper
    // dies before writing, read returns 0 at end of file and the answer becomes 'n'.
    if (answer_ == 0 && ::read(readyFd_, &answer_, 1) != 1) answer_ = 'n';
    return answer_ == 'y';
  }
  void Finish() {
    if (pid_ <= 0) return;
    // Waits for the answer before closing the pipes; a helper writing to a pipe with no reader
    // would be killed by SIGPIPE.
    Held();
    ::close(releaseFd_);
    ::close(readyFd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second Finish, such as the one from the destructor, do nothing.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int readyFd_ = -1;
  int releaseFd_ = -1;
  char answer_ = 0;
};

// Whether a process other than the caller sees the writer lock held.
bool HeldAsSeenFromAnotherProcess(const FileLocation& base) {
  // If the query throws in the helper, the result is false, the same as for a lock that is free.
  HelperProcess probe([&] { return IsWriteLockHeld(base); });
  return probe.Held();
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(FileWriteLock, FirstLockCreatesBothFilesAndHoldsTheWriterFileExclusively) {
  testsupport::ScratchDirectory dir;
  const FileLocation base = Loc(dir / ".VLTServiceRunning");
  // Also covers the state before either lock file exists.
  EXPECT_FALSE(HeldAsSeenFromAnotherProcess(base));

  FileWriteLock lock(base, FileWriteLock::NoTimeout);
  ASSERT_TRUE(lock.IsHeld());
  EXPECT_TRUE(Exists(dir / ".VLTServiceRunning.write"));
  EXPECT_TRUE(Exists(dir / ".VLTServiceRunning.read"));
  EXPECT_TRUE(HeldAsSeenFromAnotherProcess(base));
  EXPECT_TRUE(lock.Acquire(0)) << "a held lock is held at once";

  lock.Release();
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_FALSE(HeldAsSeenFromAnotherProcess(base));
  lock.Release();  // not held: nothing happens
  EXPECT_TRUE(Exists(dir / ".VLTServiceRunning.write")) << "the files stay; only the record lock goes";
}

TEST(FileWriteLock, ZeroTimeoutGivesUpAtOnceWhileAnotherProcessHoldsTheLockAndSucceedsAfterwards) {
  testsupport::ScratchDirectory dir;
  const FileLocation base = Loc(dir / "state");
  {
    HelperProcess holder([&] {
      // A local object would be destroyed when the lambda returns and would give up the lock
      // before the parent can test against it.
      static FileWriteLock held;  // lives in the helper until it exits
      return held.LockPath(base, 0);
    });
    ASSERT_TRUE(holder.Held());

    FileWriteLock lock(base, 0);
    EXPECT_FALSE(lock.IsHeld());
    // A wait with a nonzero timeout must end in failure as well, since the holder stays alive
    // throughout.
    EXPECT_FALSE(lock.Acquire(20000));
  }
  // Leaving the block destroyed the holder, which waits for the helper to exit, so the lock is
  // already free here.
  FileWriteLock lock(base, 0);
  EXPECT_TRUE(lock.IsHeld()) << "the lock went away with the process that held it";
}

TEST(FileWriteLock, AWriterWaitsForReadersOfTheReadersFile) {
  testsupport::ScratchDirectory dir;
  const FileLocation base = Loc(dir / "state");
  const std::string readersFile = dir / "state.read";
  {
    HelperProcess reader([&] {
      // The descriptor stays open on purpose: closing it would drop the process's record lock on
      // the file.
      const int fd = ::open(readersFile.c_str(), O_RDWR | O_CREAT, 0600);
      // Zeroed start and length, with SEEK_SET, cover the whole file however long it grows.
      struct flock shared{};
      shared.l_type = F_RDLCK;
      shared.l_whence = SEEK_SET;
      return fd >= 0 && ::fcntl(fd, F_SETLK, &shared) == 0;
    });
    ASSERT_TRUE(reader.Held());

    FileWriteLock lock(base, 20000);
    EXPECT_FALSE(lock.IsHeld());
    // The writer file is free again although the reader still holds its shared lock, so a failed
    // attempt does not block other writers.
    EXPECT_FALSE(HeldAsSeenFromAnotherProcess(base)) << "giving up also drops the writer file's lock";
  }
  FileWriteLock lock(base, 20000);
  EXPECT_TRUE(lock.IsHeld());
}

TEST(FileWriteLock, ProcessesRacingWithZeroTimeoutLeaveExactlyOneHolder) {
  testsupport::ScratchDirectory dir;
  const FileLocation base = Loc(dir / "state");
  std::vector<std::unique_ptr<HelperProcess>> racers;
  for (int i = 0; i < 8; ++i) {
    // Capturing by reference is fine because the fork happens inside the constructor, and the
    // helper works on its own copy of base.
    racers.push_back(std::make_unique<HelperProcess>([&] {
      static FileWriteLock held;
      return held.LockPath(base, 0);
    }));
  }
  int holders = 0;
  // The racers stay in the vector while they are counted. If a winner exited early, a slower racer
  // could take the freed lock and the count would exceed one.
  for (auto& racer : racers) holders += racer->Held() ? 1 : 0;
  EXPECT_EQ(holders, 1);
}

TEST(FileWriteLock, OpenFailuresMapToTheFileErrorOfTheirCause) {
  testsupport::ScratchDirectory dir;
  testsupport::WriteFileBytes(dir / "plain", "x");
  FileWriteLock lock;
  EXPECT_THROW(lock.LockPath(Loc(dir / "missing/state"), 0), FileNotFoundError);
  // Here a plain file stands where a directory is needed, which is reported differently from a
  // directory that does not exist.
  EXPECT_THROW(lock.LockPath(Loc(dir / "plain/state"), 0), DirectoryNotFoundError);
  EXPECT_THROW(IsWriteLockHeld(Loc(dir / "missing/state")), FileNotFoundError);
  EXPECT_FALSE(lock.IsHeld());
}

}  // namespace
