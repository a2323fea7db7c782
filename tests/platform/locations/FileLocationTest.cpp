/*
 * Tests FileLocation, which holds a path either as text or as raw bytes. The cases cover how paths
 * are normalized, split into parent and name, joined, compared and checked for containment, and
 * how raw locations keep bytes that are not valid UTF-8. Lexical rules are tested on plain
 * strings, so most paths need not exist. Errors come as exceptions, with separate types for an
 * empty location, the root's parent and an otherwise invalid path.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/files/FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "platform/locations/FileLocation.h"
#include "foundation/text/RawByteText.h"

namespace {

using filetest::Bytes;
using filetest::Loc;
using filetest::RawRef;
using filetest::Text;

TEST(FileLocation, OneTrailingSlashIsDropped) {
  struct Case { const char* in; const char* want; };
  // Just one slash goes, so "/a//" becomes "/a/" and not "/a". The root keeps its slash, since
  // dropping it would leave an empty location. Both ways of building a location must agree.
  for (Case c : {Case{"/", "/"}, Case{"/a/", "/a"}, Case{"/a//", "/a/"}, Case{"a", "a"}, Case{"", ""}}) {
    EXPECT_EQ(Text(Loc(c.in)), c.want) << c.in;
    EXPECT_EQ(Text(FileLocation::FromString(CopiedUString<UTF8>(MakeRef(c.in)))), c.want) << c.in;
  }
  EXPECT_TRUE(Loc("").IsEmpty());
}

TEST(FileLocation, ChildTrimsTheNameAndKeepsInnerSlashes) {
  struct Case { const char* parent; const char* name; const char* want; };
  // Slashes at the ends of the name are trimmed: "/b/" under "/a" gives "/a/b". A name with
  // nothing left, such as "///", yields the parent itself, while the double slash inside "b//c"
  // stays.
  const Case cases[] = {
      {"/", "x", "/x"},       {"/a", "/b/", "/a/b"}, {"/a", "///", "/a"},
      {"/a", "", "/a"},       {"/a", "b//c", "/a/b//c"}, {"/a/", "b", "/a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(FileLocation::Child(Loc(c.parent), MakeRef(c.name))), c.want) << c.parent << " + " << c.name;
  }
  // An empty parent is refused; otherwise "x" would turn into a relative path or one under the
  // root.
  EXPECT_THROW(FileLocation::Child(FileLocation(), MakeRef("x")), EmptyFileLocationError);
}

TEST(FileLocation, ParentAndName) {
  EXPECT_EQ(Text(Loc("/a").Parent()), "/");
  EXPECT_EQ(Text(Loc("/a/b").Parent()), "/a");
  // The three failures are distinct: the root has no parent, "abc" has no slash to split at, and
  // an empty location has no path at all. GetName below accepts all three and throws for none.
  EXPECT_THROW(Loc("/").Parent(), RootHasNoParent);
  EXPECT_THROW(Loc("abc").Parent(), InvalidFileLocation);
  EXPECT_THROW(FileLocation().Parent(), EmptyFileLocationError);

  EXPECT_TRUE(Loc("/").GetName().IsEmpty());
  EXPECT_EQ(AsStringView(Loc("abc").GetName().Text()), "abc");
  EXPECT_EQ(AsStringView(Loc("/a/b").GetName().Text()), "b");
  EXPECT_TRUE(FileLocation().GetName().IsEmpty());
}

TEST(FileLocation, RawChildKeepsItsParentLength) {
  // The byte FF cannot occur in UTF-8, so this name can be kept only as raw bytes.
  const FileLocation child = FileLocation::RawChild(Loc("/d"), RawRef("\xff\x41"));
  EXPECT_TRUE(child.IsRaw());
  EXPECT_EQ(Bytes(child), "/d/\xff\x41");
  // The recorded length counts the bytes of "/d" without the separating slash, so the parent is
  // the first 2 bytes and the name starts at offset 3.
  EXPECT_EQ(child.RawParentLength(), 2);
  const FileLocation parent = child.Parent();
  EXPECT_TRUE(parent.IsRaw());
  EXPECT_EQ(Bytes(parent), "/d");
  EXPECT_TRUE(child.GetName().IsRaw());
  EXPECT_EQ(AsStringView(child.GetName().Raw()), "\xff\x41");

  // Under the root the parent length is 0 and the parent is found by search.
  const FileLocation top = FileLocation::RawChild(Loc("/"), RawRef("\xfe"));
  EXPECT_EQ(top.RawParentLength(), 0);
  EXPECT_EQ(Bytes(top), "/\xfe");
  EXPECT_TRUE(top.Parent().IsRoot());

  // A raw parent turns Child into RawChild.
  const FileLocation grand = FileLocation::Child(child, MakeRef("x"));
  EXPECT_EQ(Bytes(grand), "/d/\xff\x41/x");
  EXPECT_EQ(Bytes(grand.Parent()), "/d/\xff\x41");
}

TEST(FileLocation, WholeRawPathSplitsAtItsLastSlash) {
  // A path given whole has no recorded split, hence the length 0. The last slash is at offset 2,
  // which gives "/x" and the single byte FF.
  const FileLocation raw = FileLocation::FromRawBytes(RawRef("/x/\xff"));
  EXPECT_EQ(raw.RawParentLength(), 0);
  EXPECT_EQ(Bytes(raw.Parent()), "/x");
  EXPECT_EQ(AsStringView(raw.GetName().Raw()), "\xff");
}

TEST(FileLocation, ComparesPathBytes) {
  // A path sorts before the paths that extend it, and an empty location sorts before the root.
  // Text and raw locations with the same bytes compare equal.
  EXPECT_LT(FileLocation::Compare(Loc("/a"), Loc("/a/b")), 0);
  EXPECT_LT(FileLocation::Compare(Loc("/a/b"), Loc("/b")), 0);
  EXPECT_LT(FileLocation::Compare(FileLocation(), Loc("/")), 0);
  EXPECT_EQ(FileLocation::Compare(Loc("/abc"), FileLocation::FromRawBytes(RawRef("/abc"))), 0);
  // The first byte that differs is C3 against 'z', which is 7A. Compared as signed chars, C3 would
  // be negative and the order would flip.
  EXPECT_GT(Loc("/\xc3\xa9").CompareWith(Loc("/z")), 0);  // unsigned bytes

  // The values are the expected positions: /a is 0, /a/b is 1 and /b is 2. The entries are
  // inserted out of order so that the map has to sort them.
  std::map<FileLocation, int> ordered{{Loc("/b"), 2}, {Loc("/a/b"), 1}, {Loc("/a"), 0}};
  int expected = 0;
  for (const auto& [loc, n] : ordered) EXPECT_EQ(n, expected++);
}

TEST(FileLocation, Containment) {
  EXPECT_TRUE(Loc("/a").Contains(Loc("/a/b/c")));
  EXPECT_TRUE(Loc("/a").Contains(Loc("/a")));
  // Containment goes by whole components: "/ab" begins with the text "/a" but is a sibling.
  // Contains accepts the location itself, StrictlyContains does not.
  EXPECT_FALSE(Loc("/a").Contains(Loc("/ab")));
  EXPECT_FALSE(Loc("/a").StrictlyContains(Loc("/a")));
  EXPECT_TRUE(Loc("/a").StrictlyContains(Loc("/a/b")));
  EXPECT_THROW(Loc("/a").Contains(FileLocation()), EmptyFileLocationError);
  EXPECT_THROW(Loc("/a").Contains(Loc("x/y")), InvalidFileLocation);
}

TEST(FileLocation, DotComponentsCannotClimbOutOfTheBase) {
  struct Case { const char* inner; bool inside; };
  // Dots are resolved before the comparison. "/data/x/../../etc" goes down one level, up two and
  // ends at "/etc", so it is outside; "/data/x/.." comes back to the base itself, which counts as
  // inside.
  const Case cases[] = {
      {"/data/../..", false},        {"/data/x/../../etc", false}, {"/data/./x", true},
      {"/data/x/../y", true},        {"/data/..", false},          {"/data/x/..", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Loc("/data").Contains(Loc(c.inner)), c.inside) << c.inner;
}

TEST(FileLocation, SafeChildRefusesNamesThatLeaveTheBase) {
  const FileLocation base = Loc("/srv/files");
  // A safe name is one plain component. Both kinds of slash, a zero byte, the dot names and bytes
  // that are not valid UTF-8 are refused; the explicit length 3 keeps the zero byte in the test
  // string.
  const std::string bad[] = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "\xc0\xaf", "\xff"};
  for (const std::string& name : bad) {
    EXPECT_FALSE(FileLocation::IsSafeFileName(MakeRef(name))) << name;
    EXPECT_THROW(FileLocation::SafeChild(base, MakeRef(name)), InvalidFileLocation) << name;
  }
  // Dots are refused only as the whole name "." or "..", so "..a" and "a.." pass.
  for (const char* name : {"a.xml", "..a", "a..", ".hidden", "caf\xc3\xa9"}) {
    EXPECT_EQ(Text(FileLocation::SafeChild(base, MakeRef(name))), std::string("/srv/files/") + name);
  }
  // SafeDescendant takes a path of several components and drops empty ones, so "/x//y/" adds x and
  // y. An empty path gives the base, whereas SafeChild refuses an empty name.
  EXPECT_EQ(Text(FileLocation::SafeDescendant(base, MakeRef("/x//y/"))), "/srv/files/x/y");
  EXPECT_EQ(Text(FileLocation::SafeDescendant(base, MakeRef(""))), "/srv/files");
  EXPECT_THROW(FileLocation::SafeDescendant(base, MakeRef("x/../../etc")), InvalidFileLocation);
}

TEST(FileLocation, NoNulByteReachesASystemCall) {
  // The length is 10 for "/tmp/a.txt", 1 for the zero byte and 4 for ".xml". A system call would
  // stop at the zero and open a.txt, although the full name ends in .xml.
  const std::string withNul("/tmp/a.txt\0.xml", 15);
  EXPECT_THROW(Loc(withNul).ToPathString(), InvalidFileLocation);
  EXPECT_THROW(FileLocation::FromRawBytes(RawRef(withNul)).ToPathString(), InvalidFileLocation);
  const LocalPathString ok = Loc("/tmp/a").ToPathString();
  EXPECT_STREQ(ok.CStr(), "/tmp/a");
  EXPECT_EQ(ok.Length(), 6u);
}

TEST(FileLocation, TextOfRawLocations) {
  // Raw bytes are shown as hex, followed by the text when they are valid UTF-8. FF 41 is not, so
  // its hex stands alone.
  EXPECT_EQ(Text(FileLocation::FromRawBytes(RawRef("abc"))), "616263 (UTF8: abc)");
  EXPECT_EQ(Text(FileLocation::FromRawBytes(RawRef("\xff\x41"))), "ff41");
  EXPECT_EQ(Text(Loc("/plain")), "/plain");
}

TEST(FileLocation, LocalPathsThatAreNotTextStayRaw) {
  filetest::Utf8Locale utf8;
  const FileLocation text = FileLocation::FromLocalPath("/tmp/caf\xc3\xa9");
  EXPECT_FALSE(text.IsRaw());
  EXPECT_EQ(Text(text), "/tmp/caf\xc3\xa9");
  const FileLocation raw = FileLocation::FromLocalPath("/tmp/\xff");
  EXPECT_TRUE(raw.IsRaw());
  EXPECT_EQ(Bytes(raw), "/tmp/\xff");
}

TEST(FileLocation, LongPathsCopyDeeply) {
  // At 201 bytes the path is long enough to make shared storage visible: b must keep its value
  // when a is assigned something else.
  const std::string longPath = "/" + std::string(200, 'p');
  FileLocation a = Loc(longPath);
  FileLocation b = a;
  a = Loc("/short");
  EXPECT_EQ(Text(b), longPath);
  const FileLocation& same = b;
  b = same;  // self-assignment keeps the value
  EXPECT_EQ(Text(b), longPath);
}

}  // namespace
