/*
 * Checks the map that gives each site URL a lasting numeric ID and keeps the pairs in an XML file
 * in the inbox folder. URLs are first reduced to a canonical form, so several spellings can share
 * one ID, and 0 stands for "no ID". Most tests build a map on a scratch directory, change it, and
 * then read the file or build a second map there, as a restart would. Others start from a damaged
 * file or from the older binary format, which is converted when the map is built.
 */
#include "gather/URLToGatherIDMap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/TestSupport.h"

namespace url_to_gather_id_map_test {

namespace {

class URLToGatherIDMapTest : public ::testing::Test {
 protected:
  std::string Inbox() const { return scratch_.Path(); }
  FileLocation InboxLocation() const { return FileLocation(MakeRef(Inbox())); }
  std::string MapText() const { return testsupport::ReadFileBytes(scratch_ / "vxemapfile.xml"); }
  void WriteMap(const std::string& text) const { testsupport::WriteFileBytes(scratch_ / "vxemapfile.xml", text); }

  testsupport::ScratchDirectory scratch_;
};

std::string Text(const CopiedUString<UTF8>& text) { return std::string(AsStringView(text.Ref())); }

std::string LegacyRecord(std::uint32_t id, const std::string& url) {
  const std::uint32_t length = static_cast<std::uint32_t>(url.size() + 8);
  std::string record;
  for (std::uint32_t value : {length, id}) {
    // Lowest byte first, whatever the byte order of the machine: a length of 18 is written as 12
    // 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return record + url;
}

// The fragment goes in each case and the query goes too, unless the scheme is exactly "veltro".
// The port is rewritten as a plain number (080 becomes 80), while user info, host case and escapes
// keep their bytes. A URL without a scheme and host, or without a path, gives an empty result.
TEST(CanonicalGatherURL, KeepsWhatNamesTheSiteAndNothingElse) {
  struct Case {
    const char* url;
    const char* canonical;
  };
  const Case cases[] = {
      {"http://parent:52311/cgi-bin/site#frag", "http://parent:52311/cgi-bin/site"},
      {"http://parent:52311/cgi-bin/site?x=1", "http://parent:52311/cgi-bin/site"},
      {"veltro://parent/site?x=1#f", "veltro://parent/site?x=1"},
      {"VELTRO://parent/site?x=1", "VELTRO://parent/site"},  // the scheme test is case-sensitive
      {"http://user:pw@Parent:080/a%20b", "http://user:pw@Parent:80/a%20b"},
      {"http://parent", ""},  // no path
      {"/only/a/path", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(CanonicalGatherURL(MakeRef(c.url))), c.canonical) << c.url;
}

TEST_F(URLToGatherIDMapTest, IDsAreStableAcrossRestartsAndNeverReused) {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  {
    URLToGatherIDMap map(InboxLocation());
    // A URL without a path has no canonical form, so it gets 0 and uses up no ID: the next site
    // still receives 1.
    EXPECT_EQ(map.GetOrCreateID(MakeRef("http://parent")), 0u);
    a = map.GetOrCreateID(MakeRef("http://parent/a#one"));
    EXPECT_EQ(map.GetOrCreateID(MakeRef("http://parent/a#two")), a);
    EXPECT_EQ(map.GetOrCreateID(MakeRef("http://parent/a?q")), a);
    // Hosts are compared byte by byte, so the upper-case spelling is a second site.
    b = map.GetOrCreateID(MakeRef("http://PARENT/a"));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(map.Remove(MakeRef("http://PARENT/a")), b);
    EXPECT_EQ(map.GetID(MakeRef("http://PARENT/a")), 0u);
  }
  // The first map has gone out of scope, so what this one knows comes from the file alone. NextID
  // was saved as 3, which is why the ID freed by Remove isn't handed out again.
  URLToGatherIDMap again(InboxLocation());
  EXPECT_EQ(again.GetID(MakeRef("http://parent/a")), a);
  EXPECT_EQ(again.GetOrCreateID(MakeRef("http://PARENT/a")), 3u);  // the removed ID stays used
  EXPECT_EQ(Text(again.GetURL(a)), "http://parent/a");
  EXPECT_THROW(again.GetURL(99), NoSuchGatherSiteID);
  EXPECT_EQ(Text(again.GetURLText(99)), "No URL for provided ID.");
}

TEST_F(URLToGatherIDMapTest, TheFileIsTabIndentedXMLWithCRLF) {
  {
    URLToGatherIDMap map(InboxLocation());
    // The file is written as soon as the map is built, even with no pairs in it.
    EXPECT_EQ(MapText(), "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"1\"></URLtoID>");
    map.GetOrCreateID(MakeRef("http://p/b&c"));
    map.GetOrCreateID(MakeRef("http://p/a"));
  }
  // Pairs are ordered by URL and not by ID, so ID 2 comes before ID 1, and the "&" in a URL is
  // escaped for XML.
  EXPECT_EQ(MapText(),
            "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"3\">\r\n"
            "\t<UrlToIdPair ID=\"2\">http://p/a</UrlToIdPair>\r\n"
            "\t<UrlToIdPair ID=\"1\">http://p/b&amp;c</UrlToIdPair>\r\n</URLtoID>");
}

TEST_F(URLToGatherIDMapTest, TheFileIsReplacedNeverRewrittenInPlace) {
  URLToGatherIDMap map(InboxLocation());
  map.GetOrCreateID(MakeRef("http://p/a"));
  const std::string before = MapText();
  // A second name for the old file keeps seeing the old content only when
  // the new content went into a new file.
  ASSERT_EQ(::link((scratch_ / "vxemapfile.xml").c_str(), (scratch_ / "old").c_str()), 0);
  map.GetOrCreateID(MakeRef("http://p/b"));
  EXPECT_EQ(testsupport::ReadFileBytes(scratch_ / "old"), before);
  EXPECT_NE(MapText(), before);
}

TEST_F(URLToGatherIDMapTest, AFailedSaveGivesZeroButKeepsThePairInMemory) {
  URLToGatherIDMap map(InboxLocation());
  std::filesystem::remove(scratch_ / "vxemapfile.xml");
  // A directory that isn't empty now sits under the map file's name, so a new file can't be moved
  // into place and the save fails.
  std::filesystem::create_directories(scratch_ / "vxemapfile.xml/blocked");
  EXPECT_EQ(map.GetOrCreateID(MakeRef("http://p/a")), 0u);
  // The pair was added before the save failed, so this call finds it in memory and returns its ID.
  EXPECT_EQ(map.GetOrCreateID(MakeRef("http://p/a")), 1u);
}

// A file that is malformed or lists a URL twice is dropped as a whole, along with its NextID: the
// count goes back to 1 and not to the 9 in the text. A single pair whose URL names no site is only
// skipped, so there the other pair and the 9 survive.
TEST_F(URLToGatherIDMapTest, DamagedFilesStartOverAndAreRewritten) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t pairs;
    std::uint32_t nextID;
  };
  const Case cases[] = {
      {"duplicate URL",
       "<URLtoID NextID=\"9\"><UrlToIdPair ID=\"1\">http://p/a</UrlToIdPair>"
       "<UrlToIdPair ID=\"2\">http://p/a</UrlToIdPair></URLtoID>",
       0, 1},
      {"unclosed", "<URLtoID NextID=\"9\"><UrlToIdPair ID=\"1\">http://p/a</UrlToIdPair>", 0, 1},
      {"not a numeral", "<URLtoID NextID=\"x\"></URLtoID>", 0, 1},
      {"no attribute", "<URLtoID></URLtoID>", 0, 1},
      {"pair without a path is skipped",
       "<URLtoID NextID=\"9\"><UrlToIdPair ID=\"1\">http://p</UrlToIdPair>"
       "<UrlToIdPair ID=\"4\">http://p/a</UrlToIdPair></URLtoID>",
       1, 9},
  };
  for (const Case& c : cases) {
    WriteMap(c.text);
    URLToGatherIDMap map(InboxLocation());
    EXPECT_EQ(map.GetAll().size(), c.pairs) << c.name;
    EXPECT_EQ(map.NextID(), c.nextID) << c.name;
    if (c.pairs == 0) {
      EXPECT_EQ(MapText(), "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"1\"></URLtoID>") << c.name;
    }
  }
}

TEST_F(URLToGatherIDMapTest, ALegacyFileIsConvertedOnceAndRemoved) {
  // An empty URL gives a length of 0 + 8, and only the four length bytes are kept.
  const std::string end(LegacyRecord(0, "").substr(0, 4));  // a length of 8 ends the list
  testsupport::WriteFileBytes(scratch_ / "vxemapfile", LegacyRecord(7, "http://p/a") + LegacyRecord(3, "odd url") +
                                                           end + "trailing bytes are never read");
  {
    URLToGatherIDMap map(InboxLocation());
    EXPECT_EQ(map.GetID(MakeRef("http://p/a")), 7u);
    EXPECT_EQ(map.GetAll().count("odd url"), 0u);  // names no site: the map file would drop it too
    // One more than the highest ID read, 7, even though the record with 3 came after it.
    EXPECT_EQ(map.NextID(), 8u);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "vxemapfile"));
  }
  // The binary file is gone by now, so these IDs can only come from the XML file written during
  // the conversion.
  URLToGatherIDMap again(InboxLocation());
  EXPECT_EQ(again.GetID(MakeRef("http://p/a")), 7u);
  EXPECT_EQ(again.GetOrCreateID(MakeRef("http://p/b")), 8u);
}

TEST_F(URLToGatherIDMapTest, ABadLegacyRecordEmptiesTheMapButKeepsTheHighestID) {
  testsupport::WriteFileBytes(scratch_ / "vxemapfile",
                              LegacyRecord(5, "http://p/a") + LegacyRecord(9, std::string(2000, 'x')));
  URLToGatherIDMap map(InboxLocation());
  EXPECT_TRUE(map.GetAll().empty());
  // The first record's 5 is kept as the highest ID although its pair is dropped, so the next ID is
  // 6 and 5 isn't given to another site.
  EXPECT_EQ(map.NextID(), 6u);  // the oversized record ends the walk before its ID is read
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "vxemapfile"));
}

TEST_F(URLToGatherIDMapTest, ReportsPassOnceADayUntilCleared) {
  URLToGatherIDMap map(InboxLocation());
  EXPECT_TRUE(map.ShouldReportMissingSiteID(MakeRef("http://p/a")));
  EXPECT_FALSE(map.ShouldReportMissingSiteID(MakeRef("http://p/a")));
  EXPECT_TRUE(map.ShouldReportParentVersionError(MakeRef("http://p/a")));  // a table of its own
  // Clears one of the two tables only, so the version error for the same URL stays held back
  // below.
  map.ClearMissingSiteIDReport(MakeRef("http://p/a"));
  EXPECT_TRUE(map.ShouldReportMissingSiteID(MakeRef("http://p/a")));
  EXPECT_FALSE(map.ShouldReportParentVersionError(MakeRef("http://p/a")));
}

// The URLs the map holds, asked many at once without its lock: a spelling
// the map takes for a held site gives the map's own name for it, and a site
// added or removed since shows in the next answer at once, while an answer
// taken before stays as it was for whoever holds it.
TEST_F(URLToGatherIDMapTest, KnownURLsNameSitesAsTheMapKeysThem) {
  const std::string a = "http://parent:52311/cgi-bin/a";
  const std::string b = "http://parent:52311/cgi-bin/b";
  URLToGatherIDMap map(InboxLocation());
  ASSERT_NE(map.GetOrCreateID(MakeRef(a)), 0u);
  const std::shared_ptr<const GatherSiteURLs> first = map.KnownURLs();
  // Compares the pointers, not the contents: an unchanged map hands out the same object again.
  EXPECT_EQ(map.KnownURLs(), first) << "made anew though the map did not change";
  const struct {
    const char* url;
    const char* name;  // null: not known
  } cases[] = {
      {"http://parent:52311/cgi-bin/a", "http://parent:52311/cgi-bin/a"},
      {"http://parent:52311/cgi-bin/a#top", "http://parent:52311/cgi-bin/a"},
      {"http://parent:052311/cgi-bin/a?x=1", "http://parent:52311/cgi-bin/a"},
      {"http://PARENT:52311/cgi-bin/a", nullptr},  // the map tells hosts apart by their bytes
      {"http://parent:52311/cgi-bin/b", nullptr},
      {"http://parent", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string* name = first->Find(c.url);
    if (c.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(*name, c.name);
    } else {
      // The streamed part is evaluated only when the check fails, and then name isn't null, so the
      // dereference is never reached with a null pointer.
      EXPECT_EQ(name, nullptr) << *name;
    }
  }
  ASSERT_NE(map.GetOrCreateID(MakeRef(b + "#f")), 0u);
  const std::shared_ptr<const GatherSiteURLs> second = map.KnownURLs();
  ASSERT_NE(second->Find(b), nullptr);
  // The earlier snapshot isn't updated in place, so a holder can go on reading it without a lock.
  EXPECT_EQ(first->Find(b), nullptr);
  ASSERT_NE(map.Remove(MakeRef(a)), 0u);
  EXPECT_EQ(map.KnownURLs()->Find(a), nullptr);
  EXPECT_NE(second->Find(a), nullptr);
  // A map read from its file knows what the file holds.
  URLToGatherIDMap again(InboxLocation());
  // Only b is left, because the removal of a was saved as well.
  EXPECT_EQ(again.KnownURLs()->Count(), 1u);
  EXPECT_NE(again.KnownURLs()->Find(b), nullptr);
}

}  // namespace

}  // namespace url_to_gather_id_map_test
