#include "sites/filelists/SiteURL.h"

#include <gtest/gtest.h>

#include "sites/filelists/FileListHeaders.h"
#include "foundation/numbers/Numerals.h"

namespace {

TEST(SiteURL, KindsBySiteName) {
  struct Case {
    const char* url;
    const char* name;
    bool action, op, mailbox, custom, external, repository;
  };
  const Case cases[] = {
      {"http://r:52311/cgi-bin/bfgather.exe/actionsite", "actionsite", true, false, false, false, false, false},
      {"http://r:52311/cgi-bin/bfgather.exe/ActionSite", "ActionSite", false, false, false, false, true, false},
      {"http://r/cgi-bin/bfgather.exe/opsite12", "opsite12", false, true, false, false, false, false},
      {"http://r/cgi-bin/bfgather.exe/mailboxsite7", "mailboxsite7", false, false, true, false, false, false},
      {"http://r/cgi-bin/bfgather.exe/CustomSite_Tools", "CustomSite_Tools", false, false, false, true, false, false},
      {"http://r/cgi-bin/bfgather.exe/repositorysite", "repositorysite", false, false, false, false, true, true},
      {"http://r/cgi-bin/bfgather.exe/other;p=1", "other;p=1", false, false, false, false, true, false},
      {"http://r/cgi-bin/bfgather.exe/", "", false, false, false, false, false, false},
      {"http://r", "", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const SiteURL site(c.url);
    EXPECT_EQ(site.GetSiteName(), c.name);
    EXPECT_EQ(site.IsActionSite(), c.action);
    EXPECT_EQ(site.IsOperatorSite(), c.op);
    EXPECT_EQ(site.IsMailboxSite(), c.mailbox);
    EXPECT_EQ(site.IsCustomSite(), c.custom);
    EXPECT_EQ(site.IsExternalSite(), c.external);
    EXPECT_EQ(site.IsRepositorySite(), c.repository);
  }
}

TEST(SiteURL, Numbers) {
  EXPECT_EQ(SiteURL("http://r/x/opsite12").GetOperatorNumber(), 12u);
  EXPECT_EQ(SiteURL("http://r/x/mailboxsite4294967295").GetMailboxNumber(), 4294967295u);
  EXPECT_THROW((void)SiteURL("http://r/x/opsite").GetOperatorNumber(), NotANumeral);
  EXPECT_THROW((void)SiteURL("http://r/x/opsite4294967296").GetOperatorNumber(), NumeralTooLarge);
}

TEST(SiteURL, SiblingSiteURLs) {
  EXPECT_EQ(MakeActionSiteURL("http://r:52311/a/b/c?q=1#f"), "http://r:52311/a/b/actionsite");
  EXPECT_EQ(MakeOperatorSiteURL("http://r/a/opsite9", 0), "http://r/a/opsite0");
  EXPECT_EQ(MakeMailboxSiteURL("http://r/a/x", 12345678901ULL), "http://r/a/mailboxsite12345678901");
  // The kept segments stay as they were written; the new name is encoded.
  EXPECT_EQ(MakeSiteURLForSiteName("http://r/a%20b/x", "new site"), "http://r/a%20b/new%20site");
}

TEST(SiteURL, SmallTextHelpers) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  const Case cases[] = {{"", 0}, {"1 2 3", 123}, {"12a", 0}, {"4294967295", 4294967295u}, {"4294967296", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLenientDecimal(c.text), c.value);
  }
  EXPECT_STREQ(FileNameOfPath("/a/b\\c.txt"), "c.txt");
  EXPECT_STREQ(FileNameOfPath("/a/b/"), "");
  EXPECT_STREQ(FileNameOfPath("plain"), "plain");
  EXPECT_TRUE(IsValidSiteNameText("Custom_Site-1"));
  EXPECT_FALSE(IsValidSiteNameText(""));
  EXPECT_FALSE(IsValidSiteNameText(std::string(65, 'a')));
  EXPECT_FALSE(IsValidSiteNameText("a.b"));
}

TEST(FileListHeaders, DifferenceURLs) {
  FileListHeaders h;
  h.Version = 10;
  h.DiffBaseURL = "http://r/diff/";
  h.DiffList = "100";
  struct Case {
    std::uint32_t held;
    const char* url;
  };
  const Case cases[] = {{9, "http://r/diff/9"}, {8, ""}, {7, ""}, {6, ""}, {0, ""}, {10, ""}, {11, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    EXPECT_EQ(h.GetDiffSiteURL(c.held), c.url);
  }
  h.DiffBaseURL.clear();
  EXPECT_EQ(h.GetDiffSiteURL(9), "");
}

TEST(FileListHeaders, EpochParsedOnce) {
  FileListHeaders h;
  EXPECT_FALSE(h.GetActionSiteEpoch().has_value());
  h.ActionSiteEpochText = "Tue, 01 Dec 2020 10:00:00 +0000";
  const auto first = h.GetActionSiteEpoch();
  ASSERT_TRUE(first.has_value());
  h.ActionSiteEpochText = "not a date";  // the cached value answers
  EXPECT_TRUE(h.GetActionSiteEpoch().has_value());
  FileListHeaders bad;
  bad.ActionSiteEpochText = "not a date";
  EXPECT_THROW((void)bad.GetActionSiteEpoch(), DebuggableException);
}

}  // namespace
