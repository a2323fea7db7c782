/*
 * Checks how gather options and folder locations are derived from stored settings. The tests put
 * text under a client key, call a getter on the shared fixture's options object, and compare both
 * the typed result and the text stored afterwards, because a getter may itself write a corrected
 * value back. Settings are changed between calls on one object, so the getters have to pick up the
 * new text without being rebuilt. The folder tests also look at the disk, since some getters
 * create the directory they name and others only compute the path.
 */
#include "gather/GatherOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "downloads/cache/DownloadRequestTarget.h"
#include "gather/GatherTestSupport.h"
#include "settings/WellKnownLocations.h"

namespace {

using Getter = std::function<std::uint64_t(const GatherOptionsManager&)>;

// GoogleTest builds a new fixture object for each test. The base part is constructed before the
// options member.
class GatherOptionsTest : public GatherRoot {
 protected:
  GatherOptionsManager options;
};

// Copies the characters into a std::string, so the result does not depend on the lifetime of the
// text object that ToText() returns.
std::string PathText(const FileLocation& location) { return std::string(AsStringView(location.ToText().Ref())); }

TEST_F(GatherOptionsTest, AnEmptyConfigurationGivesTheDefaultsAndWritesNothing) {
  struct Case {
    const char* key;
    Getter get;
    // Results are compared as 64-bit numbers because some exceed 32 bits: the upstream check
    // period of 360 minutes is 360 * 60,000,000 = 21,600,000,000 microseconds.
    std::uint64_t expected;
  };
  // Time getters return microseconds whatever unit the key is named for. The retry default of
  // 600,000,000 is 10 minutes, the inactivity default of 30,000,000 is 30 seconds, and the active
  // loop delay of 1,000,000 is 1000 milliseconds. The cache limit is in bytes: 1024 * 1,048,576 =
  // 1,073,741,824.
  const Case cases[] = {
      {"_VLTGather_Download_RetryLimit", [](auto& o) { return o.GetRetryLimit(); }, 5},
      {"_VLTGather_Download_RetryMinutes", [](auto& o) { return o.GetRetryInterval(); }, 600'000'000},
      {"_VLTGather_Download_CacheLimitMB", [](auto& o) { return o.GetCacheLimit(); }, 1'073'741'824},
      {"_VLTGather_Download_InactivityTimeout", [](auto& o) { return o.GetInactivityTimeout(); }, 30'000'000},
      {"_VLTGather_Download_MaxDownloadJobs", [](auto& o) { return o.GetMaxDownloadJobs(); }, 4294967295u},
      {"_VLTGather_Indexer_WaitTime", [](auto& o) { return o.GetIndexerWaitTime(); }, 32},
      {"_VLTGather_Download_NumVersionsToServe", [](auto& o) { return o.GetNumVersionsToServe(); }, 7},
      {"_VLTGather_Download_NumMarqueeVersionsToServe", [](auto& o) { return o.GetNumMarqueeVersionsToServe(); }, 1},
      {"_VLTGather_Use_Https", [](auto& o) { return o.GetUseHttps(); }, 2},
      {"_VLTGather_Download_CheckParentFlag", [](auto& o) { return o.GetCheckParentFlag(); }, 1},
      {"_VLTGather_Comm_UseDownloadService", [](auto& o) { return o.GetUseDownloadService(); }, 0},
      {"_VLTGather_ActiveReportTimeThreshold", [](auto& o) { return o.GetActiveReportTimeThreshold(); }, 2592000},
      {"_VLTRelay_GatherMirror_UpstreamCheckPeriodMinutes", [](auto& o) { return o.GetUpstreamCheckPeriod(); },
       360ull * 60'000'000},
      {"_VLTGather_Mirror_ActiveLoopDelayMilliseconds", [](auto& o) { return o.GetActiveLoopDelay(); }, 1'000'000},
      {"_VLTGather_Mirror_InactiveLoopDelayMilliseconds", [](auto& o) { return o.GetInactiveLoopDelay(); },
       3'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.get(options), c.expected) << c.key;
    // Checked after the getter has run, so it proves that falling back to a default leaves the key
    // absent instead of storing the default.
    EXPECT_EQ(Stored(c.key), "<absent>") << c.key;
  }
  // One day in microseconds: 24 * 3,600,000,000. This and the next interval are checked without a
  // key.
  EXPECT_EQ(options.GetMinimumCacheAge(), 86'400'000'000LL);
  EXPECT_EQ(options.GetOneHourInterval(), 3'600'000'000LL);
}

TEST_F(GatherOptionsTest, BadAndOutOfRangeValuesAreCorrectedAndWrittenBack) {
  struct Case {
    const char* key;
    const char* text;
    Getter get;
    std::uint64_t expected;
    const char* storedAfter;  // the stored text afterwards
  };
  // Correction and write-back differ by setting. "3" for the parent flag reads as 1 and is stored
  // as "1", while "9" for the throttle switch also reads as 1 but stays "9". Unit conversion
  // touches only the returned number: "3" megabytes gives 3,145,728 bytes and the stored text
  // remains "3".
  const Case cases[] = {
      // above the maximum: the maximum, written back
      {"_VLTGather_Download_DynamicThrottlePercentage", "250", [](auto& o) { return o.GetDynamicThrottlePercentage(); },
       100, "100"},
      {"_VLTGather_Use_Https", "7", [](auto& o) { return o.GetUseHttps(); }, 2, "2"},
      // leading blanks are fine; nothing written
      {"_VLTGather_Download_RetryLimit", " 8", [](auto& o) { return o.GetRetryLimit(); }, 8, " 8"},
      // a blank after the digits, a sign or a letter: the default, written back
      {"_VLTGather_Download_RetryLimit", "8 ", [](auto& o) { return o.GetRetryLimit(); }, 5, "5"},
      {"_VLTGather_Download_RetryLimit", "-1", [](auto& o) { return o.GetRetryLimit(); }, 5, "5"},
      {"_VLTGather_Download_RetryLimit", "x", [](auto& o) { return o.GetRetryLimit(); }, 5, "5"},
      // no digits at all: the default, nothing written
      {"_VLTGather_Download_RetryLimit", "", [](auto& o) { return o.GetRetryLimit(); }, 5, ""},
      {"_VLTGather_Download_RetryLimit", "   ", [](auto& o) { return o.GetRetryLimit(); }, 5, "   "},
      // yes/no: a larger number reads as 1 and 1 is written back
      {"_VLTGather_Download_CheckParentFlag", "3", [](auto& o) { return o.GetCheckParentFlag(); }, 1, "1"},
      {"_VLTGather_Download_CheckInternetFlag", "0", [](auto& o) { return o.GetCheckInternetFlag(); }, 0, "0"},
      // units
      {"_VLTGather_Download_RetryMinutes", "2", [](auto& o) { return o.GetRetryInterval(); }, 120'000'000, "2"},
      {"_VLTGather_Download_CacheLimitMB", "3", [](auto& o) { return o.GetCacheLimit(); }, 3 * 1'048'576ull, "3"},
      {"_VLTGather_Download_InactivityTimeout", "4", [](auto& o) { return o.GetInactivityTimeout(); }, 4'000'000,
       "4"},
      {"_VLTGather_Download_DynamicThrottleEnabled", "9", [](auto& o) { return o.GetDynamicThrottleEnabled(); }, 1,
       "9"},
  };
  // Several rows share a key, so each one first overwrites what the previous row left. The getter
  // must run before the stored text is read, as the getter does the write-back: "250" becomes
  // "100" only once the percentage has been asked for.
  for (const Case& c : cases) {
    SetClient(c.key, c.text);
    EXPECT_EQ(c.get(options), c.expected) << c.key << " = '" << c.text << "'";
    EXPECT_EQ(Stored(c.key), c.storedAfter) << c.key << " = '" << c.text << "'";
  }
}

TEST_F(GatherOptionsTest, TheOlderIndexKeysCountOnlyWhileTheNewerAreAbsent) {
  // The older keys stay set for the whole test, so the later results show precedence and not mere
  // absence.
  SetClient("_VLTGather_Download_HasSha1Index", "1");
  SetClient("_VLTGather_Download_Sha1IndexPath", "/old/index");
  EXPECT_TRUE(options.HasHashIndex());
  EXPECT_EQ(PathText(options.GetHashIndexPath()), "/old/index");
  SetClient("_VLTGather_Download_HasHashIndex", "0");
  SetClient("_VLTGather_Download_HashIndexPath", "/new/index");
  // The newer key's "0" beats the older key's "1": presence decides, not which value is true.
  EXPECT_FALSE(options.HasHashIndex());
  EXPECT_EQ(PathText(options.GetHashIndexPath()), "/new/index");
  // A present but unreadable value still wins, with its default.
  SetClient("_VLTGather_Download_HasHashIndex", "yes");
  // The default here is false. Falling through to the older key, still "1", would have given true.
  EXPECT_FALSE(options.HasHashIndex());
}

TEST_F(GatherOptionsTest, TextsAndURLPaths) {
  EXPECT_EQ(AsStringView(options.GetThrottleGroup().Ref()), "ipaddress");
  SetClient("_VLTGather_Download_ThrottleGroup", "subnet");
  EXPECT_EQ(AsStringView(options.GetThrottleGroup().Ref()), "subnet");
  // The number passed in becomes the suffix of the file name, so 7 ends in dl_7.
  EXPECT_EQ(AsStringView(options.GetActionURLsFileURLPath(7).Ref()), "/vxmirror/downloads/ActionURLs/dl_7");
  EXPECT_EQ(AsStringView(options.GetDownloadsURLPath().Ref()), "/vxmirror/downloads");
  // The two escaped bytes are one non-ASCII character in UTF-8. Storing such text is accepted; the
  // exception comes from the getter, and replacing the value is enough for the next call to
  // succeed.
  SetClient("_VLTGather_Comm_ParentRelayURL", "http://parent\xC3\xA9:52311/");
  EXPECT_THROW(options.GetParentRelayURL(), URLPathNonAscii);
  SetClient("_VLTGather_Comm_ParentRelayURL", "http://parent:52311/");
  EXPECT_EQ(AsStringView(options.GetParentRelayURL().Ref()), "http://parent:52311/");

  // Gathers several settings into one struct. The group is "subnet" because of the value set
  // earlier in this test, while the remaining fields show their defaults, with the largest 32-bit
  // number as the maximum rate.
  const DownloadThrottleSettings throttle = options.GetDynamicThrottleSettings();
  EXPECT_EQ(throttle.LimitBytesPerSecond, 0u);
  EXPECT_EQ(AsStringView(throttle.ThrottleGroup.Ref()), "subnet");
  EXPECT_EQ(throttle.Dynamic.maxBytesPerSecond, 4294967295u);
  EXPECT_FALSE(throttle.Dynamic.enabled);
}

TEST_F(GatherOptionsTest, DownloadFoldersLieUnderTheServerRootAndAreCreatedWhereSaid) {
  const FileLocation cache = options.GetCacheDirectory();
  EXPECT_EQ(PathText(cache), PathOf("/var/opt/VLTRelay/wwwrootvlt/vxmirror/downloads/sha1"));
  EXPECT_TRUE(std::filesystem::is_directory(PathText(cache)));
  // This getter only computes the path, unlike the cache and active downloads getters, which leave
  // an existing directory behind.
  const FileLocation actionURLs = options.GetActionURLsDirectory();
  EXPECT_FALSE(std::filesystem::exists(PathText(actionURLs)));
  EXPECT_TRUE(std::filesystem::is_directory(PathText(options.GetActiveDownloadsDirectory())));

  const FileLocation state = options.GetDownloadStateDatabaseLocation();
  EXPECT_EQ(PathText(state), storage_ + "/Mirror Server/config/DownloadState.db");
  // Asking for the database location creates its parent folder; the assertion says nothing about
  // the database file itself.
  EXPECT_TRUE(std::filesystem::is_directory(storage_ + "/Mirror Server/config"));

  const std::string elsewhere = root_.Path() + "/www";
  SetClient("_VLTRelay_HTTPServer_ServerRootPath", elsewhere);
  // The configured root replaces only the leading part of the path; the /vxmirror/downloads tail
  // stays the same.
  EXPECT_EQ(PathText(options.GetDownloadsDirectory()), elsewhere + "/vxmirror/downloads");
}

TEST_F(GatherOptionsTest, SiteFoldersFollowTheServerSettings) {
  EXPECT_EQ(PathText(GetMirrorSitesFolder()), storage_ + "/wwwrootvlt/vxmirror/vxsites");
  EXPECT_TRUE(std::filesystem::is_directory(storage_ + "/wwwrootvlt/vxmirror/vxsites"));
  EXPECT_EQ(PathText(GetGatherCacheFolder()), storage_ + "/wwwrootvlt/vxmirror/vxsites/gathercache");
  EXPECT_EQ(PathText(GetMirrorInboxFolder()), storage_ + "/Mirror Server/inbox");
  EXPECT_TRUE(std::filesystem::is_directory(storage_ + "/Mirror Server/inbox"));
  EXPECT_EQ(PathText(GetGatherDBDataFolder()), storage_ + "/GatherDBData");
  // The path is returned without the folder being created, in contrast to the sites and inbox
  // folders above.
  EXPECT_FALSE(std::filesystem::exists(storage_ + "/GatherDBData"));
  EXPECT_TRUE(GetUnpackDirectoryPath().IsEmpty());

  const std::string www = root_.Path() + "/otherwww";
  // The new text has to name the storage path again, since it takes the place of the earlier
  // configuration. An explicit www root then wins over the wwwrootvlt folder under storage.
  Write(RelayConfig, "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + storage_ +
                         "\n[Software\\Veltro\\Keystone Server]\nwwwRootFolder = " + www + "\n");
  ResetConfigFilesForTesting();
  EXPECT_EQ(PathText(GetMirrorSitesFolder()), www + "/vxmirror/vxsites");

  Write(RelayConfig, "");
  ResetConfigFilesForTesting();
  // With neither a www root nor a storage path configured there is nothing to derive the folder
  // from, so the call throws instead of returning a default or empty path.
  EXPECT_THROW(GetMirrorSitesFolder(), MissingRegistrySetting);
}

}  // namespace
