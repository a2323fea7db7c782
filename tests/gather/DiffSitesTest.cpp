#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/AllowedHashAlgorithms.h"
#include "gather/GatherRunSupport.h"
#include "gather/run/DiffSites.h"
#include "sites/filelists/FileListMessages.h"
#include "support/MemoryStreams.h"
#include "support/TestSupport.h"

namespace {

using gathertest::Copy;
using gathertest::DiffEntry;
using gathertest::Insert;
using gathertest::Skip;

TEST(DiffSiteNames, EntryNamesAndContentLocations) {
  struct NameCase {
    std::string bytes;
    const char* name;
  };
  const NameCase names[] = {{"site/readme.txt", "readme.txt"},
                            {"a/b/c", "b/c"},
                            {std::string("plain\0", 6), "plain"},
                            {"a\\b", "b"},
                            {"__dif_x", "__dif_x"}};
  for (const NameCase& c : names) EXPECT_EQ(DiffSiteEntryName(c.bytes), c.name) << c.bytes;

  const FileLocation site(MakeRef("/m/site"));
  struct LocationCase {
    const char* kind;
    const char* path;
    const char* url;
    const char* location;  // nullptr: refused
  };
  const LocationCase locations[] = {
      {"FILE", "", "http://h/files/a%20b.txt", "/m/site/a b.txt"},
      {"FILE", "", "http://h/files/a.txt;v=2", "/m/site/a.txt"},
      {"FILE", "", "http://h/files/..%2F..%2Fetc%2Fpasswd", nullptr},
      {"FILE", "", "http://h/files/%2E%2E", nullptr},
      {"FILE", "", "http://h/files/", nullptr},
      {"FILE", "", "http://h/files/a%5Cb", nullptr},
      {"NONCLIENTFILEPATH", "docs/", "http://h/files/a.txt", "/m/site/docs/a.txt"},
      {"NONCLIENTFILEPATH", "../../", "http://h/files/a.txt", nullptr},
  };
  for (const LocationCase& c : locations) {
    SCOPED_TRACE(c.url);
    STDFile entry;
    entry.kind = c.kind;
    entry.path = c.path;
    entry.url = c.url;
    if (c.location == nullptr) {
      EXPECT_THROW(ContentLocation(site, entry), UnsafeEntryName);
    } else {
      EXPECT_EQ(std::string(AsStringView(ContentLocation(site, entry).Text().Ref())), c.location);
    }
  }
}

class DiffSitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    std::filesystem::create_directories(scratch_ / "old");
    std::filesystem::create_directories(scratch_ / "new");
    testsupport::WriteFileBytes(scratch_ / "old/readme.txt", "version one readme\n");
    testsupport::WriteFileBytes(scratch_ / "old/same.bin", "unchanged");
  }
  // The list of the new version; the diff stream expanded against it.
  void Expand(const gathertest::Files& files, const std::string& stream) {
    deployment::FileListOptions o;
    o.headers = {{"Version", "2"}};
    o.entries = gathertest::Entries(files);
    list_.Reset();
    ReadFileListMessage(ByteRange(deployment::MakeFileList(o)), list_, nullptr);
    testsupport::MemoryReader reader(stream, 7);
    ExpandDiffSiteStream(reader, Dir("old"), Dir("new"), list_, AllowedHashAlgorithms::DefaultDownloadAlgorithms());
  }
  FileLocation Dir(const char* name) { return FileLocation(MakeRef(scratch_ / name)); }
  // The modification time of the entry of the current list with this name.
  std::int64_t ListedSeconds(const char* name) {
    for (const STDFile& entry : list_.Entries()) {
      if (entry.name == name) return entry.modified / 1000000;
    }
    ADD_FAILURE() << name << " is not in the list";
    return 0;
  }
  static struct stat Stat(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  static void SetSeconds(const std::filesystem::path& path, std::int64_t seconds) {
    const struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
  }
  std::string New(const char* name) { return testsupport::ReadFileBytes(scratch_ / (std::string("new/") + name)); }
  bool HasNew(const char* name) { return std::filesystem::exists(scratch_ / (std::string("new/") + name)); }

  testsupport::ScratchDirectory scratch_;
  STDFileList list_{false};
};

const std::string kEnd("_\0", 2);

TEST_F(DiffSitesTest, DeltasAndWholeFilesAreKeptOnlyWhenTheirHashMatches) {
  const std::string two = "version two readme\n";
  Expand({{"readme.txt", two}, {"added.txt", "new"}, {"wrong.txt", "right content"}},
         DiffEntry("__dif_readme.txt", Copy(8) + Skip(3) + Insert("two") + Copy(8)) + DiffEntry("added.txt", "new") +
             DiffEntry("wrong.txt", "not the listed content") + DiffEntry("unlisted.txt", "x") + kEnd);
  EXPECT_EQ(New("readme.txt"), two);
  EXPECT_EQ(New("added.txt"), "new");
  EXPECT_FALSE(HasNew("wrong.txt"));
  EXPECT_FALSE(HasNew("unlisted.txt"));

  // The held file of unchanged size would be copied, or linked when it has
  // the listed time; either way a file the diff wrote stays.
  for (const int offset : {3600, 0}) {
    SCOPED_TRACE(offset);
    SetSeconds(scratch_ / "old/readme.txt", ListedSeconds("readme.txt") + offset);
    CopyUnchangedFiles(Dir("old"), Dir("new"), list_);
    EXPECT_EQ(New("readme.txt"), two);
  }
}

// An unchanged file is shared with the held version by a hard link when it
// already carries the list's time, and copied when its time differs (a link
// would change the held version's time as well). Either way the new version
// has the held bytes and the list's time, and the held file keeps its own.
// Only a link is recorded as taken over from the committed version: the
// content check reads every other file, so a copy or a file the diff site
// wrote must never be recorded.
TEST_F(DiffSitesTest, UnchangedFilesAreSharedOnlyWhenTheirTimeMatches) {
  struct Row {
    const char* name;
    const char* held;
    const char* content;  // the new version's
    bool listedTime;      // the held file already has the list's time
    bool linked;          // the new version's file is the held one
    bool heldIsLink = false;  // the held name is a symbolic link to its bytes
  };
  const Row rows[] = {
      {"shared.txt", "the same bytes in both versions", "the same bytes in both versions", true, true},
      {"touched.txt", "same bytes, another time", "same bytes, another time", false, false},
      // The diff site wrote it; the held file of the same size and time is left alone.
      {"rewritten.txt", "version A of it", "version B of it", true, false},
      // A copy of what the link points to, never the link itself.
      {"pointer.txt", "bytes behind a link", "bytes behind a link", true, false, true},
  };
  gathertest::Files files;
  std::string stream;
  for (const Row& row : rows) {
    if (row.heldIsLink) {
      testsupport::WriteFileBytes(scratch_ / (std::string("old/behind-") + row.name), row.held);
      std::filesystem::create_symlink(std::string("behind-") + row.name, scratch_ / (std::string("old/") + row.name));
    } else {
      testsupport::WriteFileBytes(scratch_ / (std::string("old/") + row.name), row.held);
    }
    files[row.name] = row.content;
    if (std::string_view(row.held) != row.content) stream += DiffEntry(row.name, row.content);
  }
  Expand(files, stream + kEnd);
  for (const Row& row : rows) {
    SetSeconds(scratch_ / (std::string("old/") + row.name), ListedSeconds(row.name) + (row.listedTime ? 0 : 3600));
  }
  CommittedLinks links;
  links.entries.assign(list_.Entries().size(), true);  // left over from an earlier try
  CopyUnchangedFiles(Dir("old"), Dir("new"), list_, &links);
  ASSERT_EQ(links.entries.size(), list_.Entries().size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const struct stat held = Stat(scratch_ / (std::string("old/") + row.name));
    const struct stat made = Stat(scratch_ / (std::string("new/") + row.name));
    EXPECT_EQ(New(row.name), row.content);
    EXPECT_FALSE(std::filesystem::is_symlink(scratch_ / (std::string("new/") + row.name)));
    EXPECT_EQ(made.st_mtim.tv_sec, ListedSeconds(row.name));
    EXPECT_EQ(held.st_mtim.tv_sec, ListedSeconds(row.name) + (row.listedTime ? 0 : 3600));
    EXPECT_EQ(held.st_ino == made.st_ino, row.linked);
    EXPECT_EQ(links.files.count({held.st_dev, held.st_ino}), row.linked ? 1u : 0u);
    for (std::size_t i = 0; i < list_.Entries().size(); ++i) {
      if (list_.Entries()[i].name == row.name) {
        EXPECT_EQ(links.entries[i], row.linked);
      }
    }
  }
}

// A name in the new version may be a file shared with the held version (a
// second diff site tried after the first failed half way). Writing an entry
// there replaces the name: the held version's file, which clients are
// served, keeps its bytes, whether the entry is a whole file or a delta read
// from that very file.
TEST_F(DiffSitesTest, AnEntryWrittenOverASharedFileLeavesTheHeldFileAlone) {
  const std::string held = "version one readme\n";
  const std::string two = "version two readme\n";
  struct Case {
    const char* what;
    std::string entry;
  };
  const Case cases[] = {
      {"whole file", DiffEntry("readme.txt", two)},
      {"delta", DiffEntry("__dif_readme.txt", Copy(8) + Skip(3) + Insert("two") + Copy(8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(scratch_ / "new");
    std::filesystem::create_directories(scratch_ / "new");
    std::filesystem::create_hard_link(scratch_ / "old/readme.txt", scratch_ / "new/readme.txt");
    Expand({{"readme.txt", two}}, c.entry + kEnd);
    EXPECT_EQ(New("readme.txt"), two);
    EXPECT_EQ(testsupport::ReadFileBytes(scratch_ / "old/readme.txt"), held);
  }
}

TEST_F(DiffSitesTest, ABadDeltaCostsItsEntryAloneABadHeaderEndsTheDiffSite) {
  struct Case {
    const char* name;
    std::string delta;
  };
  const Case bad[] = {
      {"five length bytes", std::string("\x15\x01\x00\x00\x00\x00", 6)},
      {"no length bytes", std::string("\x10", 1)},
      {"operation 8", std::string("\x81\x01", 2)},
      {"copy past the old file", Copy(200)},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch_ / "new");
    std::filesystem::create_directories(scratch_ / "new");
    Expand({{"readme.txt", "whatever"}, {"after.txt", "after"}},
           DiffEntry("__dif_readme.txt", c.delta) + DiffEntry("after.txt", "after") + kEnd);
    EXPECT_FALSE(HasNew("readme.txt"));
    // The entry after the bad one is still read.
    EXPECT_EQ(New("after.txt"), "after");
  }
  // A bad entry marker.
  EXPECT_THROW(Expand({{"after.txt", "after"}}, "X" + kEnd), FormatError);
  // A zero time length.
  std::string zeroTime = "_";
  zeroTime += '\x01';
  zeroTime += "a";
  zeroTime += '\0';
  EXPECT_THROW(Expand({{"a", "b"}}, zeroTime), FormatError);
  // The stream ends before the end marker.
  EXPECT_THROW(Expand({{"after.txt", "after"}}, DiffEntry("after.txt", "after")), NoMoreData);
}

}  // namespace
