/*
 * Covers reading and writing through open files: readers and writers that keep positions of their
 * own over a shared descriptor, a loop that delivers a range buffer by buffer, syncing with
 * retries, and opening files below a folder held open. A FileReadingPath or FileWritingPath owns
 * the open file, and the readers, writers and loops are built on top of it. Short files, truncated
 * files and files whose size cannot be told are the main edge cases. The retry tests swap in a
 * sleep function that records the delays, so they run without waiting.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileReadingLoop.h"
#include "platform/files/FileRetry.h"
#include "platform/files/internal/RetryLoop.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;
using UnixPlatform::FileReadingPath;
using UnixPlatform::FileWritingPath;

class FileReadersTest : public ::testing::Test {
 protected:
  testsupport::ScratchDirectory dir;
};

// A receiver that keeps everything it is given.
class Collect : public DataReceiver {
 public:
  // Begin and End are counted so that a test can tell whether the bytes were framed exactly once.
  void Begin() override { ++begins; }
  void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override { bytes.append(b, e); }
  void End() override { ++ends; }
  std::string bytes;
  int begins = 0, ends = 0;
};

TEST_F(FileReadersTest, EmptyFile) {
  WriteFileBytes(dir / "empty", "");
  FileReadingPath path(Loc(dir / "empty"));
  FileReader reader(path, 0);
  EXPECT_TRUE(reader.AtEnd());
  std::uint8_t byte = 0;
  // An empty range asks for nothing and so succeeds even at the end of the file. One byte more
  // raises the error.
  EXPECT_NO_THROW(reader.ReadExactly(&byte, &byte));
  try {
    reader.ReadExactly(&byte, &byte + 1);
    ADD_FAILURE() << "no EndOfFileError";
  } catch (const EndOfFileError& e) {
    EXPECT_EQ(e.ErrorNumber(), 90);
  }
}

TEST_F(FileReadersTest, ReadsAtItsOwnPosition) {
  WriteFileBytes(dir / "f", "0123456789");
  FileReadingPath path(Loc(dir / "f"));
  // Both readers share one descriptor, yet reading through a must not move b. Each therefore has
  // to pass its own offset along with the read.
  FileReader a(path, 0), b(path, 6);
  std::uint8_t buf[4];
  ByteCursor ca(buf, buf + 4);
  a.Read(ca);
  EXPECT_EQ(std::string(buf, ca.current), "0123");
  ByteCursor cb(buf, buf + 4);
  b.Read(cb);
  EXPECT_EQ(std::string(buf, cb.current), "6789");
  EXPECT_TRUE(b.AtEnd());
  ByteCursor atEnd(buf, buf + 4);
  // Read may deliver less than asked for, down to nothing at the end, and does not throw.
  // ReadExactly is the call that treats a shortfall as an error.
  b.Read(atEnd);  // nothing, position unchanged
  EXPECT_EQ(atEnd.current, buf);
  EXPECT_EQ(b.Position(), 10u);

  FileReader beyond(path, 20);
  EXPECT_TRUE(beyond.AtEnd());

  std::uint8_t five[5];
  FileReader c(path, 7);
  // Five bytes are asked for at offset 7 of a ten-byte file. Three arrive before the exception,
  // and both the buffer and the position keep them.
  EXPECT_THROW(c.ReadExactly(five, five + 5), EndOfFileError);
  EXPECT_EQ(c.Position(), 10u);  // the bytes that came are counted
  EXPECT_EQ(std::string(five, five + 3), "789");

  Collect out;
  // The offsets count from the start of the file with the end excluded, so 2 to 5 gives "234"
  // although this reader already stands at 4.
  a.SendRange(2, 5, out);
  EXPECT_EQ(out.bytes, "234");
  EXPECT_EQ(out.begins, 1);
  EXPECT_EQ(out.ends, 1);
}

TEST_F(FileReadersTest, FileOfUnknownSizeIsReadThroughTheProbe) {
  FileReadingPath path(Loc("/proc/self/status"));
  // A size with all bits set marks a file whose end cannot be determined in advance.
  EXPECT_EQ(path.GetSize(), ~std::uint64_t{0});
  FileReader reader(path, 0);
  std::string all;
  std::uint8_t buf[64];
  // With no known size to compare against, HasData has to find out by reading whether more
  // follows. The 64-byte buffer is smaller than the file, which forces several rounds.
  while (reader.HasData()) {
    ByteCursor c(buf, buf + sizeof buf);
    reader.Read(c);
    all.append(buf, c.current);
  }
  EXPECT_NE(all.find("Umask:"), std::string::npos);
  EXPECT_TRUE(reader.AtEnd());
}

TEST_F(FileReadersTest, OpenModes) {
  const FileLocation missing = Loc(dir / "missing");
  // One object serves for several attempts: a failed open leaves it usable for the next.
  FileWritingPath w;
  EXPECT_THROW(w.OpenExisting(missing), FileNotFoundError);
  WriteFileBytes(dir / "f", "content");
  EXPECT_THROW(w.CreateNew(Loc(dir / "f")), FileExistsError);
  // Opened and closed without a write, so what the file holds afterwards shows the effect of the
  // open mode alone. Append keeps the content, and truncate below empties it.
  w.OpenForAppend(Loc(dir / "f"));
  w.Close();
  EXPECT_EQ(ReadFileBytes(dir / "f"), "content");
  FileWritingPath(Loc(dir / "f"), FileWritingPath::kTruncate).Close();
  EXPECT_EQ(ReadFileBytes(dir / "f"), "");

  // Fixes the umask so that the expected mode is exact: 0666 without 022 is 0644. The old mask is
  // put back as soon as the file exists.
  const mode_t old = ::umask(022);
  FileWritingPath(Loc(dir / "new"), FileWritingPath::kNew).Close();
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_THROW(FileReadingPath{missing}, FileNotFoundError);
  EXPECT_THROW(FileReadingPath(Loc("/proc/kmsg")), FileIOError);
  // A path object that was never opened has no descriptor, and asking for its size is an error and
  // not zero.
  EXPECT_THROW(FileReadingPath().GetSize(), FileNotOpenError);
}

TEST_F(FileReadersTest, DescriptorsAreCloseOnExec) {
  WriteFileBytes(dir / "f", "x");
  FileReadingPath r(Loc(dir / "f"));
  FileWritingPath w(Loc(dir / "g"));
  // Without this flag a program started by this process would inherit the descriptor and keep the
  // file open.
  EXPECT_TRUE(::fcntl(r.Descriptor(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(w.Descriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(FileReadersTest, CloseTwiceDoesNothingTheSecondTime) {
  WriteFileBytes(dir / "f", "x");
  FileReadingPath r(Loc(dir / "f"));
  r.Close();
  EXPECT_FALSE(r.IsOpen());
  // The first Close must forget the descriptor. Closing the same number again could hit an
  // unrelated file that has been given it since.
  EXPECT_NO_THROW(r.Close());
}

TEST_F(FileReadersTest, WriterWritesAtItsPositionAndAppends) {
  FileWritingPath w(Loc(dir / "f"), FileWritingPath::kTruncate);
  FileWriter writer(w, 0);
  // One write call may accept less than it is given, so Receive has to carry on until the whole
  // mebibyte is written. The position checks that it did.
  const std::string big(1 << 20, 'z');
  writer.Receive(reinterpret_cast<const std::uint8_t*>(big.data()),
                 reinterpret_cast<const std::uint8_t*>(big.data()) + big.size());
  EXPECT_EQ(writer.GetPosition(), big.size());
  // Built without a position, a writer starts at the file's present size, here 1048576, so this
  // must come after the big write.
  FileWriter appender(w);  // at the size
  const std::string tail = "END";
  appender.ReceiveRange(ByteRange{reinterpret_cast<const std::uint8_t*>(tail.data()),
                                  reinterpret_cast<const std::uint8_t*>(tail.data()) + tail.size()});
  // Writing at 0 replaces two bytes in place. The file keeps its length, which is why the total is
  // the big block plus the three bytes of "END".
  FileWriter overwrite(w, 0);
  overwrite.Receive(reinterpret_cast<const std::uint8_t*>("AB"), reinterpret_cast<const std::uint8_t*>("AB") + 2);
  w.Close();
  const std::string got = ReadFileBytes(dir / "f");
  EXPECT_EQ(got.size(), big.size() + 3);
  EXPECT_EQ(got.substr(0, 3), "ABz");
  EXPECT_EQ(got.substr(got.size() - 3), "END");
}

TEST_F(FileReadersTest, SetSize) {
  struct Case { std::uint64_t size; std::string want; };
  // Growing from 4 to 10 bytes fills the gap with six zeros. They are built by count because a
  // zero inside a literal would end the string early.
  const Case cases[] = {
      {10, std::string("abcd") + std::string(6, '\0')}, {2, "ab"}, {4, "abcd"}, {0, ""},
  };
  for (const Case& c : cases) {
    // Restores the four starting bytes, since each case changes the file's length.
    WriteFileBytes(dir / "f", "abcd");
    FileWritingPath w(Loc(dir / "f"), FileWritingPath::kExisting);
    w.SetSize(c.size);
    w.Close();
    EXPECT_EQ(ReadFileBytes(dir / "f"), c.want) << c.size;
  }
}

// Records the retry log's calls.
class RecordingLog : public FileRetryLog {
 public:
  void RetrySucceeded(UStringRef<UTF8> op, const FileLocation&, const FileLocation*, std::int32_t n) const override {
    calls.push_back("ok " + std::string(AsStringView(op)) + " " + std::to_string(n));
  }
  void RetryFailed(UStringRef<UTF8> op, const FileLocation&, const FileLocation*, std::int32_t n) const override {
    calls.push_back("failed " + std::string(AsStringView(op)) + " " + std::to_string(n));
  }
  // Mutable because the logging methods it records are const.
  mutable std::vector<std::string> calls;
};

// Global because the sleep hook receives just the delay and has no place for a pointer to a
// recorder.
std::vector<std::uint32_t> g_sleeps;
void RecordSleep(std::uint32_t ms) { g_sleeps.push_back(ms); }

// Installs the recording sleep for the length of a scope and puts the previous one back at its
// end, also when a test leaves early. Starting a recorder clears the delays of an earlier one.
class SleepRecorder {
 public:
  SleepRecorder() : previous_(UnixPlatform::internal::SetRetrySleepFunction(&RecordSleep)) { g_sleeps.clear(); }
  ~SleepRecorder() { UnixPlatform::internal::SetRetrySleepFunction(previous_); }

 private:
  UnixPlatform::internal::RetrySleepFunction previous_;
};

TEST_F(FileReadersTest, SyncWithRetry) {
  SleepRecorder sleeps;
  RecordingLog log;
  FileWritingPath w(Loc(dir / "f"));
  w.SyncWithRetry(Loc(dir / "f"), log);
  // Success at the first attempt is not logged. A log entry means that at least one attempt
  // failed.
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(g_sleeps.empty());

  FileWritingPath closed;
  // Eight attempts have seven pauses between them, doubling from 16 to 1024 ms, 2032 ms in all.
  // There is no pause after the last attempt: the failure is logged and the exception goes to the
  // caller.
  EXPECT_THROW(closed.SyncWithRetry(Loc(dir / "f"), log), FileNotOpenError);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"failed FlushOnBrokenFilesystems 8"}));
  EXPECT_EQ(g_sleeps, (std::vector<std::uint32_t>{16, 32, 64, 128, 256, 512, 1024}));

  // The shared loop: success on the third attempt after 16 and 32 ms.
  log.calls.clear();
  g_sleeps.clear();
  int attempts = 0;
  UnixPlatform::internal::RunWithRetry(UnixPlatform::internal::kSyncRetrySchedule,
                                       MakeRef("FlushOnBrokenFilesystems"), Loc(dir / "f"), nullptr, log, [&] {
                                         // Throws on attempts 1 and 2 and returns on 3, so the log
                                         // gives the number of attempts, 3, and not the number of
                                         // failures.
                                         if (++attempts < 3) throw FileIOError(5);
                                       });
  EXPECT_EQ(log.calls, (std::vector<std::string>{"ok FlushOnBrokenFilesystems 3"}));
  EXPECT_EQ(g_sleeps, (std::vector<std::uint32_t>{16, 32}));
}

TEST_F(FileReadersTest, ReadingLoopDeliversBufferFulls) {
  WriteFileBytes(dir / "f", std::string(150000, 'q'));
  FileReadingPath path(Loc(dir / "f"));
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::size_t> chunks;
  // The constructor already loads the first chunk, so the body runs before the first Advance.
  // 150000 bytes make two full buffers of 65536 and a rest of 18928.
  for (FileReadingLoop loop(buffer.data(), buffer.data() + buffer.size(), path, 0); loop.Remaining() != 0;
       loop.Advance()) {
    chunks.push_back(static_cast<std::size_t>(loop.ChunkEnd() - loop.ChunkBegin()));
  }
  EXPECT_EQ(chunks, (std::vector<std::size_t>{65536, 65536, 18928}));

  FileReadingLoop empty(buffer.data(), buffer.data() + buffer.size(), path, 5, 5);
  EXPECT_EQ(empty.Remaining(), 0u);
  // Without a start offset the loop has nothing to deliver, whereas the one above, given offset 0,
  // runs to the end of the file.
  FileReadingLoop nothing(buffer.data(), buffer.data() + buffer.size(), path);
  EXPECT_EQ(nothing.Remaining(), 0u);
  // A range beyond the end: the first chunk ends it early, or there is none.
  FileReadingLoop beyond(buffer.data(), buffer.data() + buffer.size(), path, 149990, 150010);
  EXPECT_EQ(beyond.ChunkEnd() - beyond.ChunkBegin(), 10);
  EXPECT_THROW(beyond.Advance(), FileReadingLoopEndOfFileError);
  EXPECT_THROW(FileReadingLoop(buffer.data(), buffer.data() + buffer.size(), path, 150000, 150001),
               FileReadingLoopEndOfFileError);
}

TEST_F(FileReadersTest, ReadingLoopNoticesATruncatedFile) {
  WriteFileBytes(dir / "f", std::string(100000, 'q'));
  FileReadingPath path(Loc(dir / "f"));
  std::vector<std::uint8_t> buffer(65536);
  FileReadingLoop loop(buffer.data(), buffer.data() + buffer.size(), path, 0);
  // The first 65536 bytes are already in the buffer. The other 34464 were counted when the loop
  // was made and are gone now, so Advance has to report it and not end quietly.
  ASSERT_EQ(::truncate((dir / "f").c_str(), 1000), 0);
  EXPECT_THROW(loop.Advance(), FileReadingLoopEndOfFileError);
}

// Below a folder kept open, a miss is told by its error number without an
// exception, and the throwing open reports the same miss as its kind; a path
// that leads out of the folder is as missing as a name that is not there.
TEST_F(FileReadersTest, OpeningBelowAFolderTellsEachMissByNumberAndByKind) {
  ASSERT_EQ(::mkdir((dir / "root").c_str(), 0755), 0);
  WriteFileBytes(dir / "root/file", "inside");
  WriteFileBytes(dir / "outside", "secret");
  // The link's own name lies inside root but leads to a file beside it, so opening it must fail
  // like a missing name and not reach "secret".
  ASSERT_EQ(::symlink("../outside", (dir / "root/out").c_str()), 0);
  const FileLocation root = Loc(dir / "root");
  // O_PATH gives a descriptor that marks the folder as a starting point for opens and cannot be
  // read itself.
  const int folder = ::open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  struct Case {
    std::string path;
    int error;
  };
  // Passing through a regular file as if it were a folder gives ENOTDIR. A missing name, a missing
  // folder on the way and both ways out of root give ENOENT.
  const std::vector<Case> cases = {
      {dir / "root/file", 0},          {dir / "root/missing", ENOENT}, {dir / "root/gone/file", ENOENT},
      {dir / "root/file/below", ENOTDIR}, {dir / "root/out", ENOENT},   {dir / "outside", ENOENT},
  };
  FileReadingPath path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The same object each time: a descriptor left from a hit is closed first.
    EXPECT_EQ(path.TryOpenBeneathFolder(folder, root.ToPathString(), Loc(c.path)), c.error);
    EXPECT_EQ(path.IsOpen(), c.error == 0);
    if (c.error == 0) {
      char bytes[16];
      // Six is the length of "inside", which shows that the descriptor leads to the file in root.
      EXPECT_EQ(::pread(path.Descriptor(), bytes, sizeof bytes, 0), 6);
    }
    try {
      // Repeats the open through the throwing call, on an object that still holds a descriptor if
      // the first call succeeded. Each exception type has to agree with the number expected above,
      // so an exception for a case with 0 fails as well.
      path.OpenBeneathFolder(folder, root, Loc(c.path));
      EXPECT_EQ(c.error, 0) << "no exception";
    } catch (const FileNotFoundError&) {
      EXPECT_EQ(c.error, ENOENT);
    } catch (const DirectoryNotFoundError&) {
      EXPECT_EQ(c.error, ENOTDIR);
    }
  }
  ::close(folder);
}

}  // namespace
