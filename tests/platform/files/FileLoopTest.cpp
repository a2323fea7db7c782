/*
 * Runs FileLoop over real entries in a scratch directory and checks the helpers around it:
 * wildcard matching, splitting a path into directory and pattern, and the file type table. A test
 * creates its entries first and then opens a loop, because the listing is taken at opening. Two
 * styles of walking appear: HasEntry with GetCurrent, which throws when there is no current entry,
 * and HasLoadedEntry with Current after OpenWithOptions. The options decide whether dangling links
 * and names that cannot be decoded are visited or passed over.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "foundation/text/LocaleText.h"
#include "platform/files/FileLoop.h"
#include "platform/locations/FileTypes.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;
using UnixPlatform::FileLoop;

// Takes the loop by reference and runs it to its end, so a caller can go on to check how the
// exhausted loop behaves.
std::vector<std::string> Names(FileLoop& loop) {
  std::vector<std::string> names;
  for (; loop.HasEntry(); loop.Next()) {
    names.emplace_back(AsStringView(loop.GetCurrent().Location().GetName().Bytes()));
  }
  return names;
}

class FileLoopTest : public ::testing::Test {
 protected:
  void Touch(const std::string& name) { testsupport::WriteFileBytes(dir / name, ""); }
  testsupport::ScratchDirectory dir;
};

TEST_F(FileLoopTest, ListsSortedWithoutDotEntries) {
  // Created out of order, so the sorted result cannot come from creation order. The dot (0x2E)
  // sorts before the letters, which puts .hidden first.
  for (const char* n : {"b", "a", ".hidden"}) Touch(n);
  FileLoop loop(Loc(dir.Path()));
  EXPECT_EQ(Names(loop), (std::vector<std::string>{".hidden", "a", "b"}));
  // Names has moved this same loop past its last entry, so there is no position left to read from.
  EXPECT_THROW(loop.GetCurrent(), FileLoop::InvalidIteratorPosition);
}

TEST_F(FileLoopTest, WildcardPatterns) {
  for (const char* n : {"a.xml", "a.xml.bak", "xml", "a", "ab", "b.log"}) Touch(n);
  struct Case { const char* pattern; std::vector<std::string> want; };
  // The dot is an ordinary character in a pattern: "*.xml" refuses the bare name xml, and "*.*.*"
  // needs two dots, so a.xml.bak fits and a.xml does not. The empty pattern filters nothing out.
  const Case cases[] = {
      {"*.xml", {"a.xml"}},
      {"?", {"a"}},
      {"a*", {"a", "a.xml", "a.xml.bak", "ab"}},
      {"", {"a", "a.xml", "a.xml.bak", "ab", "b.log", "xml"}},
      {"*.*.*", {"a.xml.bak"}},
      {"nothing*", {}},
  };
  for (const Case& c : cases) {
    FileLoop loop(Loc(dir.Path()), MakeRef(c.pattern));
    EXPECT_EQ(Names(loop), c.want) << c.pattern;
  }
  FileLoop byType(Loc(dir.Path()), 6);  // ".log"
  EXPECT_EQ(Names(byType), (std::vector<std::string>{"b.log"}));
}

TEST(WildcardMatch, Cases) {
  struct Case { const char* name; const char* pattern; bool match; };
  // An empty pattern matches just the empty name here, unlike an empty pattern given to FileLoop.
  // The last row has no c in the name, so it must fail, and it must fail soon: trying each way to
  // spread the a's over the stars would take a great many steps.
  const Case cases[] = {
      {"", "", true},          {"", "*", true},        {"", "?", false},     {"a", "", false},
      {"abc", "a*c", true},    {"abc", "a*b", false},  {"abc", "*", true},   {"abc", "???", true},
      {"abc", "??", false},    {"aXbXc", "a*b*c", true}, {"ab", "a**", true}, {"ABC", "abc", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnixPlatform::WildcardMatch(MakeRef(c.name), MakeRef(c.pattern)), c.match) << c.name << " ~ " << c.pattern;
  }
}

TEST_F(FileLoopTest, DanglingLinksAreSkippedUnlessAllowed) {
  Touch("file");
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "link").c_str()), 0);
  FileLoop plain(Loc(dir.Path()));
  EXPECT_EQ(Names(plain), (std::vector<std::string>{"file"}));

  FileLoop allowing;
  // The last flag lets dangling links through. The file sorts before the link, so the kinds arrive
  // in that order.
  allowing.OpenWithOptions(Loc(dir.Path()), UStringRef<UTF8>(), false, false, true);
  std::vector<std::int32_t> kinds;
  for (; allowing.HasLoadedEntry(); allowing.Next()) kinds.push_back(allowing.Current().RawKind());
  EXPECT_EQ(kinds, (std::vector<std::int32_t>{FileStats::kEntry, FileStats::kDanglingLink}));
}

TEST_F(FileLoopTest, EntriesRemovedAfterTheListingAreSkipped) {
  for (const char* n : {"a", "b", "c"}) Touch(n);
  FileLoop loop(Loc(dir.Path()));
  // The listing already holds b at this point. Stepping on from a has to notice that b is gone and
  // go on to c instead of failing or ending there.
  ASSERT_EQ(::unlink((dir / "b").c_str()), 0);
  EXPECT_EQ(Names(loop), (std::vector<std::string>{"a", "c"}));
}

TEST_F(FileLoopTest, MissingAndEmptyDirectories) {
  FileLoop missing(Loc(dir / "missing"));
  EXPECT_FALSE(missing.HasEntry());
  // A directory that could not be opened leaves the loop uninitialized, which is a different error
  // from that of an empty directory, where the loop did open but has no position.
  EXPECT_THROW(missing.GetCurrent(), FileLoopUninitialized);

  testsupport::WriteFileBytes(dir / "plain", "x");
  FileLoop onFile(Loc(dir / "plain"));
  EXPECT_THROW(onFile.GetCurrent(), FileLoopUninitialized);

  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  FileLoop empty(Loc(dir / "empty"));
  EXPECT_FALSE(empty.HasEntry());
  EXPECT_THROW(empty.GetCurrent(), FileLoop::InvalidIteratorPosition);
}

TEST_F(FileLoopTest, UndecodableNamesAreVisitedAsRawLocations) {
  filetest::Utf8Locale utf8;
  // The byte 0xff cannot occur in UTF-8, so this name has no decoded form. It sorts after "ok",
  // which makes it the second entry seen below.
  Touch("\xff");
  Touch("ok");
  FileLoop loop;
  loop.OpenWithOptions(Loc(dir.Path()), UStringRef<UTF8>(), true, true, false);
  std::vector<FileLocation> seen;
  for (; loop.HasLoadedEntry(); loop.Next()) seen.push_back(loop.Current().Location());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].IsRaw());
  EXPECT_TRUE(seen[1].IsRaw());
  EXPECT_EQ(filetest::Bytes(seen[1]), dir / "\xff");
  EXPECT_EQ(filetest::Bytes(seen[1].Parent()), dir.Path());

  // Without the raw fallback the name is skipped.
  FileLoop skipping;
  skipping.OpenWithOptions(Loc(dir.Path()), UStringRef<UTF8>(), true, false, false);
  int count = 0;
  for (; skipping.HasLoadedEntry(); skipping.Next()) ++count;
  EXPECT_EQ(count, 1);
}

// Bytes the allocator has handed out and not yet got back.
std::size_t BytesInUse() { return ::mallinfo2().uordblks; }

TEST_F(FileLoopTest, AConstructorThatThrowsLeavesNoListingBehind) {
  // In a locale without UTF-8 the first name cannot be converted, and the
  // plain constructor throws: the listing it had read must be freed.
  testsupport::ScopedLocale ascii("C");
  Touch("\xff");
  // The literal is split because the hex escape would otherwise take the 2 as a further digit.
  Touch("\xff" "2");
  for (const char* pattern : {"", "*"}) {
    SCOPED_TRACE(pattern);
    const auto construct = [&] {
      try {
        FileLoop loop(Loc(dir.Path()), MakeRef(pattern));
        ADD_FAILURE() << "the name converted";
      } catch (const UnixPlatform::MultiByteToWideConvertError&) {
      }
    };
    construct();  // first use of the conversions may keep state of its own
    const std::size_t before = BytesInUse();
    // If each round lost its listing, 200 rounds of two entries of 280 bytes would add about
    // 112000 bytes, far beyond the 4096 bytes of slack.
    for (int i = 0; i < 200; ++i) construct();
    // Each leaked listing holds two directory entries of some 280 bytes.
    EXPECT_LT(BytesInUse(), before + 4096) << "grew by " << BytesInUse() - before;
  }
}

TEST(SplitPathPattern, Cases) {
  struct Case { const char* path; const char* dir; const char* pattern; };
  const Case cases[] = {
      {"/var/x/*.xml", "/var/x", "*.xml"}, {"/*.log", "/", "*.log"},
      {"/var/x/a.xml", "/var/x/a.xml", ""}, {"a?", "", "a?"},
  };
  for (const Case& c : cases) {
    FileLocation d;
    CopiedUString<UTF8> p;
    UnixPlatform::SplitPathPattern(MakeRef(c.path), d, p);
    EXPECT_EQ(filetest::Text(d), c.dir) << c.path;
    EXPECT_EQ(AsStringView(p), c.pattern) << c.path;
  }
  FileLocation d;
  CopiedUString<UTF8> p;
  EXPECT_THROW(UnixPlatform::SplitPathPattern(UStringRef<UTF8>(), d, p), EmptyFileLocationError);
}

TEST(FileTypeTable, Lookups) {
  // Case is ignored, and two extensions may share a number: .HTML and .Htm both give 4, while
  // entry 4 leads back to .htm alone. The empty text and txt without a dot give 13, the same as
  // .xml, so 13 does not prove that the extension was .xml.
  EXPECT_EQ(FileTypeOfExtension(MakeRef(".HTML")), 4);
  EXPECT_EQ(FileTypeOfExtension(MakeRef(".Htm")), 4);
  EXPECT_EQ(FileTypeOfExtension(MakeRef(".xml")), 13);
  EXPECT_EQ(FileTypeOfExtension(MakeRef("")), 13);
  EXPECT_EQ(FileTypeOfExtension(MakeRef("txt")), 13);
  EXPECT_EQ(AsStringView(FileTypeEntry(4).extension), ".htm");
  EXPECT_EQ(FileTypeEntry(10).type, 10);
  EXPECT_TRUE(FileTypeEntry(10).extension.IsEmpty());
  // A number without an entry of its own yields an entry of type 0 and no exception.
  EXPECT_EQ(FileTypeEntry(42).type, 0);
}

}  // namespace
