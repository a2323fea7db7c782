#include "sites/masthead/MastheadParameters.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "encoding/TextEncodings.h"
#include "formats/url/URLInfo.h"

namespace {

MastheadHeaders Defaults() {
  MastheadHeaders h;
  h.Reset();
  return h;
}

TEST(MastheadParameters, Port) {
  MastheadHeaders h = Defaults();
  h.GatherURL.Assign("http://relay:443/cgi-bin/x/actionsite");
  EXPECT_EQ(MastheadParameters(h).Port, 443u);
  h.GatherURL.Assign("http://relay/cgi-bin/x/actionsite");
  EXPECT_EQ(MastheadParameters(h).Port, 52311u);
  h.GatherURL.Assign("http://relay:word/x");
  EXPECT_THROW(MastheadParameters{h}, InvalidPortNumber);
}

TEST(MastheadParameters, FrequencyAndLocks) {
  struct Case {
    const char* controller;
    const char* initial;
    std::uint32_t controllerCode;
    std::uint32_t mode;
    std::uint32_t minutes;
  };
  const Case cases[] = {
      {"Client", "ON", 0, 0, 5},  {"nobody ", "120", 0, 1, 2}, {"nobody", "90", 2, 1, 1},
      {"client", "word", 1, 1, 0}, {"", "", 0, 1, 0},           {"console", "Off", 0, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.controller) + "/" + c.initial);
    MastheadHeaders h = Defaults();
    h.ActionLockController.Assign(c.controller);
    h.ActionLockInitial.Assign(c.initial);
    const MastheadParameters p(h);
    EXPECT_EQ(p.ActionLockController, c.controllerCode);
    EXPECT_EQ(p.ActionLockInitialMode, c.mode);
    EXPECT_EQ(p.ActionLockInitialMinutes, c.minutes);
  }
  MastheadHeaders h = Defaults();
  EXPECT_EQ(MastheadParameters(h).UpdateFrequencyIndex, 5u);
  h.UpdateFrequency = PeriodNameToInterval("week");
  EXPECT_EQ(MastheadParameters(h).UpdateFrequencyIndex, 7u);
}

TEST(MastheadParameters, OmitSiteEncodingsAndHashes) {
  MastheadHeaders h = Defaults();
  h.PendingOmitSite.Assign("a");
  MastheadParameters single(h);
  EXPECT_EQ(single.ActionLockOmitSite, "");
  h.PendingOmitSite.Assign("b");
  EXPECT_EQ(MastheadParameters(h).ActionLockOmitSite, "b");

  MastheadHeaders plain = Defaults();
  const MastheadParameters p(plain);
  EXPECT_EQ(p.QDTEncoding, GetLocalEncodingName());
  EXPECT_EQ(p.ReportEncoding, "utf-8");
  EXPECT_FALSE(p.DownloadHashesExcludeSHA1);
  EXPECT_FALSE(p.SignatureHashesExcludeSHA256);

  MastheadHeaders sha256 = Defaults();
  sha256.DownloadHashAlgorithms = "sha256";
  EXPECT_TRUE(MastheadParameters(sha256).DownloadHashesExcludeSHA1);
}

TEST(LocalHostName, MatchesTheSystemName) {
  char buffer[1024] = {};
  ASSERT_EQ(::gethostname(buffer, 1023), 0);
  const auto names = GetLocalHostName();
  EXPECT_EQ(names.first, buffer);
  EXPECT_EQ(names.second, buffer);
}

}  // namespace
