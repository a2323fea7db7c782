/*
 * Covers the sinks that write a byte stream to disk and the temporary file types. One sink writes
 * in place through an open path; the other collects the stream in a temporary file and puts it
 * over the target in End, so SetLocations, Begin, ReceiveRange and End must come in that order.
 * Many checks sit after an inner block, because cleanup of an uncommitted temporary file happens
 * in destructors. Directory listings then show whether anything was left behind.
 */
#include "platform/files/FileSinks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/files/internal/RetryLoop.h"
#include "support/MemoryStreams.h"
#include "support/TestSupport.h"

namespace file_sinks_test {

namespace {

using filetest::Bytes;
using filetest::Loc;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Lists entry names in the order the loop yields them, which is not sorted here; the tests
// therefore compare contents only when a single name is expected.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (UnixPlatform::FileLoop loop(Loc(dir)); loop.HasEntry(); loop.Next()) {
    out.push_back(std::string(AsStringView(loop.GetCurrent().Location().GetName().Text())));
  }
  return out;
}

// Retried moves sleep between attempts; these tests do not wait.
class NoRetrySleep {
 public:
  // The lambda captures nothing, which lets it convert to the plain function pointer the setter
  // takes.
  NoRetrySleep() : previous_(UnixPlatform::internal::SetRetrySleepFunction([](std::uint32_t) {})) {}
  ~NoRetrySleep() { UnixPlatform::internal::SetRetrySleepFunction(previous_); }

 private:
  UnixPlatform::internal::RetrySleepFunction previous_;
};

class FileSinksTest : public ::testing::Test {
 protected:
  testsupport::ScratchDirectory dir;
  // Declared after dir, so the previous sleep function is restored before the scratch directory
  // goes away.
  NoRetrySleep noSleep;
};

TEST_F(FileSinksTest, DataSinkWritesInPlaceFromItsStartPosition) {
  const FileLocation file = Loc(dir / "log");
  WriteFileBytes(dir / "log", "head:");
  UnixPlatform::FileWritingPath path(file, UnixPlatform::FileWritingPath::kExisting);
  FileDataSink sink;
  // Position 5 is the length of "head:", so the stream starts right behind the existing text and
  // leaves it intact.
  sink.SetPath(path, 5);
  testsupport::FeedInBlocks(sink, "one two three", 4);
  path.Close();
  EXPECT_EQ(ReadFileBytes(dir / "log"), "head:one two three");
}

TEST_F(FileSinksTest, DataSinkSynchronisesAtEndUnlessToldNotTo) {
  // The null device takes writes but refuses to be flushed to a disk, which
  // shows whether End tried.
  UnixPlatform::FileWritingPath path(Loc("/dev/null"), UnixPlatform::FileWritingPath::kExisting);

  FileDataSink noSync(1);
  // The argument 1 is the only difference in construction from the sink below, whose End throws on
  // the same device.
  noSync.SetPath(path, 0);
  EXPECT_NO_THROW(noSync.ReceiveAll("abc"));

  FileDataSink syncing;
  syncing.SetPath(path, 0);
  syncing.Begin();
  syncing.ReceiveRange(testsupport::BytesOf("x"), testsupport::BytesOf("x") + 1);
  // Receiving the byte succeeds; the error surfaces only in End.
  EXPECT_THROW(syncing.End(), FileIOError);
}

TEST_F(FileSinksTest, ReplacingSinkReplacesTheTargetOnlyAtEnd) {
  const FileLocation target = Loc(dir / "state.xml");
  WriteFileBytes(dir / "state.xml", "old");
  FileReplacingDataSink sink;
  sink.SetLocations(target, Loc(dir.Path()));
  sink.Begin();
  sink.ReceiveRange(testsupport::BytesOf("new "), testsupport::BytesOf("new ") + 4);
  // Data already received must not show in the target before End.
  EXPECT_EQ(ReadFileBytes(dir / "state.xml"), "old");
  EXPECT_EQ(Names(dir.Path()).size(), 2u);  // the target and the temporary file
  sink.ReceiveRange(testsupport::BytesOf("content"), testsupport::BytesOf("content") + 7);
  sink.End();
  EXPECT_EQ(ReadFileBytes(dir / "state.xml"), "new content");
  // A single name proves the temporary file is gone as well as the content being in place.
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"state.xml"});

  // The sink takes a second stream; the target itself may name where the
  // temporary file goes (beside it).
  sink.SetLocations(target, target);
  testsupport::FeedInBlocks(sink, "third", 2);
  EXPECT_EQ(ReadFileBytes(dir / "state.xml"), "third");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"state.xml"});
}

TEST_F(FileSinksTest, AbandonedReplacementLeavesTargetAndNoTemporaryFile) {
  WriteFileBytes(dir / "state.xml", "old");
  const FileLocation target = Loc(dir / "state.xml");
  {
    // The block ends without End, so the destructor has to drop the half-written file.
    FileReplacingDataSink sink;
    sink.SetLocations(target, Loc(dir.Path()));
    sink.Begin();
    sink.ReceiveRange(testsupport::BytesOf("half"), testsupport::BytesOf("half") + 4);
  }
  EXPECT_EQ(ReadFileBytes(dir / "state.xml"), "old");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"state.xml"});

  // New locations abandon the stream in progress the same way.
  FileReplacingDataSink sink;
  sink.SetLocations(target, Loc(dir.Path()));
  sink.Begin();
  // The earlier Begin had already created a temporary file in the directory; setting new locations
  // must remove it while the sink is still alive.
  sink.SetLocations(Loc(dir / "other"), Loc(dir.Path()));
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"state.xml"});
}

TEST_F(FileSinksTest, FailedFinalMoveLeavesNoTemporaryFileBehind) {
  // A directory stands where the target should go, so the stream itself works and only the final
  // step in End can fail.
  CreateDirectory(Loc(dir / "target"));
  {
    FileReplacingDataSink sink;
    sink.SetLocations(Loc(dir / "target"), Loc(dir.Path()));
    sink.Begin();
    EXPECT_THROW(sink.End(), DirectoryFoundError);
  }
  // Checked after the sink is destroyed; the directory in the way must survive too.
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"target"});
}

TEST_F(FileSinksTest, ReplacingSinkWithoutAPlaceForItsFileFailsAtBegin) {
  FileReplacingDataSink sink;
  sink.SetLocations(Loc(dir / "missing/target"), Loc(dir / "missing/target"));
  // The parent directory does not exist, so no temporary file can be created. The failed Begin
  // leaves nothing open, and End reports that with a different error.
  EXPECT_THROW(sink.Begin(), FileIOError);
  EXPECT_THROW(sink.End(), FileNotOpenError);
}

TEST_F(FileSinksTest, TemporaryFileIsKeptOnlyWhenCommitted) {
  FileLocation made;
  {
    TemporaryFile file(Loc(dir.Path()));
    made = file.Location();
    // size() + 1 skips the directory and the slash, so the six characters compared are the start
    // of the generated file name.
    EXPECT_EQ(Bytes(made).substr(dir.Path().size() + 1, 6), "veltro");
    FileWriter(file.Path(), 0).Receive(testsupport::BytesOf("abc"), testsupport::BytesOf("abc") + 3);
  }
  EXPECT_FALSE(Exists(made));

  WriteFileBytes(dir / "passwords", "old");
  {
    TemporaryFile file(Loc(dir.Path()));
    made = file.Location();
    FileWriter(file.Path(), 0).Receive(testsupport::BytesOf("new"), testsupport::BytesOf("new") + 3);
    // Commit replaces a destination that already exists, where CommitByMove refuses it.
    file.Commit(Loc(dir / "passwords"));
    EXPECT_TRUE(file.IsDone());
  }
  EXPECT_FALSE(Exists(made));
  EXPECT_EQ(ReadFileBytes(dir / "passwords"), "new");
}

TEST_F(FileSinksTest, CommitByMoveRefusesAnExistingDestination) {
  WriteFileBytes(dir / "taken", "keep");
  FileLocation made;
  {
    TemporaryFile file(Loc(dir.Path()));
    made = file.Location();
    EXPECT_THROW(file.CommitByMove(Loc(dir / "taken")), FileFoundError);
    // The refused move leaves the file uncommitted and still usable, which is why the next call
    // can commit the same file elsewhere.
    EXPECT_FALSE(file.IsDone());
    file.CommitByMove(Loc(dir / "free"));
  }
  EXPECT_EQ(ReadFileBytes(dir / "taken"), "keep");
  EXPECT_TRUE(Exists(Loc(dir / "free")));
  EXPECT_FALSE(Exists(made));

  TemporaryFile discarded(Loc(dir.Path()));
  discarded.Discard();
  // Location still names the path after Discard, and the file is gone before the destructor runs.
  EXPECT_FALSE(Exists(discarded.Location()));
}

TEST_F(FileSinksTest, SharedTemporaryFileIsCleanedUpByTheLastOwner) {
  WriteFileBytes(dir / "shared", "x");
  const int fd = ::open((dir / "shared").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // Allocated with new so that the original owner can be destroyed while its copy lives on.
    auto* first = new SharedTemporaryFile(Loc(dir / "shared"));
    // Descriptor returns a reference; assigning here hands the open descriptor to the shared
    // state, which closes it later.
    first->Descriptor() = fd;
    SharedTemporaryFile second = *first;
    EXPECT_EQ(second.Descriptor(), fd);
    delete first;
    // fcntl with F_GETFD returns -1 for a closed descriptor, so this shows that deleting one owner
    // did not close it.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(Exists(Loc(dir / "shared")));
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(Exists(Loc(dir / "shared")));
}

}  // namespace

}  // namespace file_sinks_test
