/*
 * Tests the detection of byte order marks and the writing of whole files. The write tests put
 * known bytes in a scratch directory, overwrite them through the functions under test and read
 * them back by separate helpers. They also look at what surrounds the content: file mode, symbolic
 * links, stray directory entries and the state after the writer is killed.
 */
#include "platform/files/WholeFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "support/ChildProcesses.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

TEST(ByteOrderMarkTest, MarkNamesTheEncodingAndIsSkipped) {
  struct Case {
    std::string bytes;
    const char* encoding;
    std::string rest;
  };
  // FF FE begins both the UTF-32LE and the UTF-16LE mark, so the longer mark has to win: FF FE 00
  // 00 gives UTF-32LE, while FF FE 41 00 gives UTF-16LE with 41 00 left over. Strings that hold
  // zero bytes are built with an explicit length, because a plain literal would end at the first
  // zero.
  const Case cases[] = {
      {"\xEF\xBB\xBFtext", "UTF-8", "text"},
      {std::string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8), "UTF-32LE", std::string("\x41\x00\x00\x00", 4)},
      {std::string("\x00\x00\xFE\xFF\x00\x00\x00\x41", 8), "UTF-32BE", std::string("\x00\x00\x00\x41", 4)},
      {std::string("\xFF\xFE\x41\x00", 4), "UTF-16LE", std::string("\x41\x00", 2)},
      {"\xFE\xFF", "UTF-16BE", ""},
      // Too short for its mark, or no mark at all: the default, bytes untouched.
      {"\xEF\xBB", "latin1", "\xEF\xBB"},
      {std::string("\x00\x00\xFE", 3), "latin1", std::string("\x00\x00\xFE", 3)},
      {"plain", "latin1", "plain"},
      {"", "latin1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const UStringRef<IANANamedTextEncoding> r =
        DetectByteOrderMark(ByteRange(std::string_view(c.bytes)), IANANamedTextEncoding("latin1"));
    EXPECT_EQ(std::string(AsStringView(r.TextEncoding().Name())), c.encoding);
    // The view is compared by pointer and length, so zero bytes in the rest count too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Begin()), r.Length()), c.rest);
  }
}

TEST(WholeFilesTest, WritesReplaceTheContentWithTheBytesAsTheyAre) {
  testsupport::ScratchDirectory dir;
  WriteFileBytes(dir / "f", "a much longer old content");
  // Seven bytes: FF, FE, a zero and the four letters. The leading mark and the zero must reach the
  // file unchanged.
  const std::string bytes("\xFF\xFE\x00text", 7);
  WriteStringToFile(bytes, Loc(dir / "f"));
  EXPECT_EQ(ReadFileBytes(dir / "f"), bytes);

  // An empty range is a valid content: it leaves an existing file with length 0.
  WriteWholeFile(ByteRange(), Loc(dir / "f"));
  EXPECT_EQ(ReadFileBytes(dir / "f"), "");
  WriteToFile(ByteRange(std::string_view("new")), Loc(dir / "created"));
  EXPECT_EQ(ReadFileBytes(dir / "created"), "new");

  CreateDirectory(Loc(dir / "sub"));
  // A directory as the target and a missing parent directory both end in FileIOError; the write
  // does not create parents.
  EXPECT_THROW(WriteWholeFile(ByteRange(std::string_view("x")), Loc(dir / "sub")), FileIOError);
  EXPECT_THROW(WriteWholeFile(ByteRange(std::string_view("x")), Loc(dir / "missing/f")), FileIOError);
}

TEST(WholeFilesTest, TheReplacementKeepsModeAndLinks) {
  testsupport::ScratchDirectory dir;
  WriteFileBytes(dir / "f", "old");
  // chmod is not subject to the umask, so the file starts with exactly 0640. A replacement that
  // took a default mode instead would show in the check below.
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0640), 0);
  WriteStringToFile("new", Loc(dir / "f"));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Through a symbolic link the link stays and its target gets the bytes.
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  WriteStringToFile("through the link", Loc(dir / "link"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(ReadFileBytes(dir / "f"), "through the link");

  // Nothing is left beside the file.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    (void)entry;
    ++entries;
  }
  // The two entries are f and link. A third would be something the writes left behind.
  EXPECT_EQ(entries, 2u);
}

TEST(WholeFilesTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewContent) {
  testsupport::ScratchDirectory dir;
  const std::string path = dir / "state";
  // Different lengths, so that a cut-short file cannot pass for either.
  const std::string first(100 * 1024, 'a');
  const std::string second(250 * 1024, 'b');
  WriteFileBytes(path, first);
  int broken = 0;
  testsupport::KillAtRandomMoments(
      50, 2,
      [&](const std::function<void()>& step) {
        // The loop has no exit of its own, so the writer ends by being killed. It starts with
        // second because the file already holds first, and so its first write changes the content.
        for (bool which = false;; which = !which) {
          WriteStringToFile(which ? first : second, Loc(path));
          step();
        }
      },
      [&](int round) {
        // The file must hold 102400 times 'a' or 256000 times 'b'. A mixture, a shorter piece or
        // an empty file counts as broken, and the size in the message helps to tell these apart.
        const std::string content = ReadFileBytes(path);
        if (content != first && content != second) {
          ++broken;
          ADD_FAILURE() << "round " << round << ": " << content.size() << " bytes";
        }
      });
  EXPECT_EQ(broken, 0);
}

}  // namespace
