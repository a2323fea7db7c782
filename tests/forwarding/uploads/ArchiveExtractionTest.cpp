/*
 * Builds archives byte by byte in memory, runs them through ExtractArchive into a scratch
 * directory and checks the files or the exception that result. Entry lays out one entry, a test
 * joins entries and closes them with kEnd, and the fixture's Extract reads the string into
 * whatever destination_ names at that moment. Compress can wrap the same bytes, since extraction
 * takes plain and compressed archives alike. Tests that need an empty target point destination_ at
 * another scratch directory before extracting.
 */
#include "sites/archives/ArchiveExtraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "forwarding/reports/ReportTestSupport.h"
#include "sites/archives/CompressedFiles.h"
#include "support/MemoryStreams.h"

namespace archive_extraction_test {

using namespace reporttest;

namespace {

// One entry as the archive writer lays it out.
std::string Entry(const std::string& name, const std::string& content, bool utf8 = true, bool wide = false,
                  const std::string& time = "Sun, 13 Dec 2026 10:00:00 +0000") {
  // Entry("f", "1") begins '2', '_', 2, 'f', NUL, 31. The name length counts the closing NUL and
  // has one byte, so a name can have at most 254 bytes.
  std::string out = utf8 ? "2" : "";
  out += wide ? "1" : "_";
  out += static_cast<char>(name.size() + 1);
  out += name + '\0';
  out += static_cast<char>(time.size());
  out += time;
  std::uint64_t size = content.size();
  // The size goes out lowest byte first: 5 becomes 05 00 00 00, with four more zero bytes when
  // wide.
  for (int i = 0; i < (wide ? 8 : 4); ++i, size >>= 8) out += static_cast<char>(size & 0xff);
  return out + content;
}
// A name length of 0 ends the archive. An entry with an empty name still has length 1 for its NUL,
// so the two stay distinct.
const std::string kEnd = std::string("_") + '\0';

class ArchiveExtractionTest : public ::testing::Test {
 protected:
  void Extract(const std::string& archive, std::uint64_t limit = 0) {
    // A limit of 0 lets an archive of any size through.
    testsupport::MemoryReader reader(archive, 3);
    ExtractArchive(reader, FileLocation(MakeRef(destination_)), limit);
  }
  std::string Read(const std::string& relative) { return testsupport::ReadFileBytes(destination_ + "/" + relative); }
  bool Exists(const std::string& relative) {
    struct stat s {};
    return ::lstat((destination_ + "/" + relative).c_str(), &s) == 0;
  }

  testsupport::ScratchDirectory scratch_;
  // Must stay below scratch_, whose path initializes it.
  std::string destination_ = scratch_.Path();
};

TEST_F(ArchiveExtractionTest, WritesFilesAndDirectories) {
  // An archive holding just the end mark is valid and writes nothing.
  Extract(kEnd);
  EXPECT_TRUE(Files(destination_).empty());
  // Covers a backslash as separator, the wide size, an entry without the leading '2', and "."
  // components that drop out of the path.
  Extract(Entry("sub/", "") + Entry("sub\\b.txt", "bee", true, true) + Entry("a.txt", "ay", false) +
          Entry("./sub/./c", "see") + kEnd);
  EXPECT_EQ(Read("sub/b.txt"), "bee");
  EXPECT_EQ(Read("a.txt"), "ay");
  EXPECT_EQ(Read("sub/c"), "see");
  struct stat s {};
  ASSERT_EQ(::stat((destination_ + "/a.txt").c_str(), &s), 0);
  EXPECT_EQ(s.st_mtime, 1797156000);  // the entry's time
}

// A file's folders are made whether or not the archive names them first;
// the relay's own full-site archives once named no folders at all.
TEST_F(ArchiveExtractionTest, FilesLandInTheirFoldersWithOrWithoutFolderEntries) {
  struct Case {
    const char* what;
    std::string archive;
  };
  const Case cases[] = {
      {"folder entries first", Entry("sub/", "") + Entry("sub/deep/", "") + Entry("sub/deep/f", "deep") +
                                   Entry("sub/g", "gee") + Entry("top", "top") + kEnd},
      {"no folder entries", Entry("sub/deep/f", "deep") + Entry("sub/g", "gee") + Entry("top", "top") + kEnd},
      {"backslashes, no folder entries", Entry("sub\\deep\\f", "deep") + Entry("sub\\g", "gee") +
                                             Entry("top", "top") + kEnd},
      {"a folder entry after its file", Entry("sub/deep/f", "deep") + Entry("sub/deep/", "") +
                                            Entry("sub/g", "gee") + Entry("top", "top") + kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so files from the previous one cannot satisfy the reads.
    testsupport::ScratchDirectory fresh;
    destination_ = fresh.Path();
    Extract(c.archive);
    EXPECT_EQ(Read("sub/deep/f"), "deep");
    EXPECT_EQ(Read("sub/g"), "gee");
    EXPECT_EQ(Read("top"), "top");
  }
}

TEST_F(ArchiveExtractionTest, RefusesWhatIsMalformed) {
  EXPECT_THROW(Extract("x"), FormatError);
  EXPECT_THROW(Extract(Entry("dir/", "content") + kEnd), FormatError);
  std::string noTime = Entry("f", "1");
  // Index 5 follows '2', '_', the name length, 'f' and NUL.
  noTime[5] = 0;  // the time length
  EXPECT_THROW(Extract(noTime), FormatError);
  // The cut falls inside the time text, which spans bytes 6 to 36, so the input ends mid-field.
  EXPECT_THROW(Extract(Entry("f", "12345").substr(0, 20)), NoMoreData);
}

TEST_F(ArchiveExtractionTest, NothingIsWrittenOutsideTheDestination) {
  // Where the climbing names would land: beside the scratch directory.
  const std::string outside = scratch_.Path() + "/../vlt-extraction-escape";
  for (const std::string& name : {std::string("../vlt-extraction-escape"), std::string("a/../../vlt-extraction-escape"),
                                 std::string("/tmp/vlt-extraction-escape"), std::string(""),
                                 std::string("..\\vlt-extraction-escape")}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Extract(Entry(name, "x") + kEnd), ArchiveEntryNameRefused);
  }
  EXPECT_NE(::access(outside.c_str(), F_OK), 0);
  EXPECT_NE(::access("/tmp/vlt-extraction-escape", F_OK), 0);
  // Links planted in the destination are not followed, as a directory or as
  // the file itself.
  testsupport::ScratchDirectory elsewhere;
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), (destination_ + "/link").c_str()), 0);
  EXPECT_ANY_THROW(Extract(Entry("link/f", "x") + kEnd));
  EXPECT_ANY_THROW(Extract(Entry("link/made/f", "x") + kEnd));
  // The link's target does not exist, so following it would create a file in elsewhere.
  ASSERT_EQ(::symlink((elsewhere.Path() + "/target").c_str(), (destination_ + "/file").c_str()), 0);
  EXPECT_ANY_THROW(Extract(Entry("file", "x") + kEnd));
  EXPECT_TRUE(Files(elsewhere.Path()).empty());
}

TEST_F(ArchiveExtractionTest, CompressedArchivesHonourTheByteLimit) {
  const std::string archive = Entry("one", std::string(100, '1')) + Entry("two", std::string(50000, '2')) + kEnd;
  Extract(Compress(archive));
  EXPECT_EQ(Read("two"), std::string(50000, '2'));
  testsupport::ScratchDirectory again;
  destination_ = again.Path();
  // The first entry takes 143 bytes expanded and fits; the second passes 10000 partway through its
  // content.
  EXPECT_THROW(Extract(Compress(archive), 10000), UntrustedByteLimitExceeded);
  EXPECT_EQ(Read("one"), std::string(100, '1'));  // extracted before the limit stays
}

}  // namespace

}  // namespace archive_extraction_test
