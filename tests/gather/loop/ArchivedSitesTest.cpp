// Archived sites dropped into the mirror inbox: the manifest read as the
// archive's maker writes it, the decision whether to install, and an
// installation that is whole or absent, never half done.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "gather/GatherTestSupport.h"
#include "gather/MirrorLayout.h"
#include "gather/loop/ArchivedSites.h"
#include "platform/files/MirrorDirectoryLocks.h"
#include "sites/archives/Archives.h"
#include "support/TestSupport.h"

namespace archived_sites_test {

namespace fs = std::filesystem;

namespace {

constexpr const char* Site = "http://parent:52311/cgi-bin/vxgather/customsite";

using Entries = std::vector<std::pair<std::string, std::string>>;

// Builds an archive in memory from name and content pairs. A name ending in "/" becomes a
// directory entry, with the slash cut off and its content ignored; any other name becomes a file
// whose size is declared before its bytes are sent. Finish has to run before the string is
// returned, or the archive would lack its end.
std::string ArchiveBytes(const Entries& entries) {
  std::string out;
  StringReceiver sink(&out);
  ArchiveWriter writer(sink, true, false);
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      writer.AddDirectory(MakeRef(std::string_view(name).substr(0, name.size() - 1)), 0);
    } else {
      writer.BeginFileEntry(MakeRef(name), 0, content.size()).ReceiveAll(content);
    }
  }
  writer.Finish();
  return out;
}

// The second line holds the version, optionally followed by a comma and a dotted version, and the
// third holds the site URL. Lines may end in LF, CRLF or a lone CR, and spaces around the number
// are ignored. A number that is malformed or too large, such as "7a" or 99999999999, gives version
// 0 but doesn't stop the URL from being read.
TEST(SiteManifest, ReadsTheFirstThreeLines) {
  struct Case {
    const char* text;
    const char* url;
    std::uint32_t version;
    std::vector<std::uint32_t> many;  // leading components
  };
  const Case cases[] = {
      {"1\n7,1.0.3\nhttp://a/site\n", "http://a/site", 7, {1, 0, 3}},
      {"1\r\n12\r\nhttp://a/site\r\nignored\r\n", "http://a/site", 12, {0}},
      {"1\r 9 \rhttp://a/site", "http://a/site", 9, {0}},
      {"1\n7a\nhttp://a/site\n", "http://a/site", 0, {0}},
      {"1\n99999999999\nhttp://a/site\n", "http://a/site", 0, {0}},
      {"1\n", "", 0, {0}},
      {"", "", 0, {0}},
      {"1\n\nhttp://a/site\n", "http://a/site", 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SiteManifest manifest = ParseSiteManifest(c.text);
    EXPECT_EQ(std::string(AsStringView(manifest.siteURL.Ref())), c.url);
    EXPECT_EQ(manifest.version, c.version);
    // Only the components listed in the row are compared; the ones after them aren't checked.
    for (std::size_t i = 0; i < c.many.size(); ++i) EXPECT_EQ(manifest.manyVersion[i], c.many[i]) << i;
  }
}

class ArchivedSitesTest : public GatherStateRoot {
 protected:
  fs::path Sites() { return fs::path(GetMirrorSitesFolder().ToPathString().CStr()); }
  FileLocation Drop(const std::string& bytes) {
    const fs::path file = fs::path(GetMirrorInboxFolder().ToPathString().CStr()) / "archive_test";
    testsupport::WriteFileBytes(file, bytes);
    return FileLocation(MakeRef(file.string()));
  }
  // Unpacks with a pause callback that does nothing, so a wait inside the call would cost the test
  // no time.
  void Unpack(const std::string& bytes) {
    UnpackArchivedSite(Drop(bytes), options_, *state_, *map_, [] {});
  }
  // Manifest(7, "1.0.3") gives the lines "1", "7,1.0.3" and the site URL.
  static std::string Manifest(std::uint32_t version, const std::string& many = "") {
    return "1\n" + std::to_string(version) + (many.empty() ? "" : "," + many) + "\n" + Site + "\n";
  }
  // The directory name joins the site's ID and the version, so ID 1 at version 7 is
  // "keystonemirror_1_7". Asking for the ID creates one if the site has none yet.
  fs::path MirrorOf(std::uint32_t version) {
    return Sites() / ("keystonemirror_" + std::to_string(map_->GetOrCreateID(MakeRef(Site))) + "_" +
                      std::to_string(version));
  }
  std::uint32_t Committed() { return state_->GetCommittedVersion(MakeRef(Site), nullptr); }
  // Entries of the sites folder other than the known mirror directories:
  // scratch directories left behind would show here.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Sites())) {
      const std::string name = entry.path().filename();
      if (name.rfind("keystonemirror_", 0) != 0 && name.rfind("manydirlists_", 0) != 0 && name != "gathercache") {
        names.push_back(name);
      }
    }
    return names;
  }
};

TEST_F(ArchivedSitesTest, ANewSiteIsInstalledAndCommittedAtTheManifestsVersion) {
  Unpack(ArchiveBytes({{"Manifest", Manifest(7, "1.0.3")}, {"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}}));
  EXPECT_EQ(testsupport::ReadFileBytes(MirrorOf(7) / "a.txt"), "alpha");
  EXPECT_EQ(testsupport::ReadFileBytes(MirrorOf(7) / "sub/b.txt"), "beta");
  EXPECT_TRUE(fs::exists(MirrorOf(7) / "Manifest"));
  EXPECT_EQ(Committed(), 7u);
  // The dotted part of the manifest, 1.0.3, is committed together with the plain version.
  const ManyVersion many = state_->GetCommittedManyVersion(MakeRef(Site), nullptr);
  EXPECT_EQ(many[0], 1u);
  EXPECT_EQ(many[2], 3u);
  EXPECT_EQ(state_->GetCommittedLocationForURL(MakeRef(Site), nullptr).ToPathString().CStr(), MirrorOf(7).string());
  EXPECT_TRUE(sink_->Has("debug", "Successfully unpacked archived site."));
  EXPECT_TRUE(Leftovers().empty());
}

// An archive is installed over a held version 7 only if its version is higher, or if it is the
// same and the last gather of the site failed. In the other cases the archive is passed over with
// a log line, and version 7 stays committed.
TEST_F(ArchivedSitesTest, AHeldVersionIsReplacedOnlyByANewerOneOrAfterAFailedGather) {
  struct Case {
    const char* name;
    std::uint32_t version;
    bool failFirst;
    bool installed;
  };
  const Case cases[] = {
      {"older", 6, false, false},
      {"same", 7, false, false},
      {"same after a failed gather", 7, true, true},
      {"newer", 8, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record of log lines for each case.
    sink_ = std::make_shared<LineSink>();
    (void)InstallLogSink(sink_);
    // Forgets the site and empties the folder, so each row starts with nothing held and the first
    // archive, version 7, is sure to be installed.
    state_->CleanSiteNow(MakeRef(Site));
    fs::remove_all(Sites());
    fs::create_directories(Sites());
    Unpack(ArchiveBytes({{"Manifest", Manifest(7)}, {"a.txt", "seven"}}));
    ASSERT_EQ(Committed(), 7u);
    const std::uint32_t id = map_->GetOrCreateID(MakeRef(Site));
    if (c.failFirst) state_->FailedSiteGather(id, ExpectedVersion(), MakeRef("cut transfer"), nullptr);
    Unpack(ArchiveBytes({{"Manifest", Manifest(c.version)}, {"a.txt", "second"}}));
    // For the "same" rows the directory already exists from the first archive, so its presence
    // proves nothing; the content "second" tells whether it was replaced. Testing for existence
    // first keeps the read from touching a missing file.
    EXPECT_EQ(fs::exists(MirrorOf(c.version)) && testsupport::ReadFileBytes(MirrorOf(c.version) / "a.txt") == "second",
              c.installed);
    EXPECT_EQ(Committed(), c.installed ? c.version : 7u);
    EXPECT_EQ(sink_->Has("debug: Archive for site: " + std::string(Site) + " version: " +
                         std::to_string(c.version) + " not processed."),
              !c.installed);
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(ArchivedSitesTest, ARefusedArchiveLeavesTheServedCopyAndNothingHalfInstalled) {
  Unpack(ArchiveBytes({{"Manifest", Manifest(7)}, {"a.txt", "seven"}}));
  // Version 8 is newer than the held 7, so these archives can't be turned down for their age, only
  // for their damage.
  const std::string whole = ArchiveBytes({{"Manifest", Manifest(8)}, {"a.txt", "eight"}, {"b.txt", "more"}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut short", whole.substr(0, whole.size() - 8)},
      {"not an archive", "plain text, no entries"},
      {"entry leaving the directory", ArchiveBytes({{"Manifest", Manifest(8)}, {"../escaped.txt", "x"}})},
      {"no manifest", ArchiveBytes({{"a.txt", "eight"}})},
      {"manifest without a site", ArchiveBytes({{"Manifest", "1\n"}, {"a.txt", "eight"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal comes out as an exception, unlike an archive that is merely too old, which is
    // logged and skipped.
    EXPECT_ANY_THROW(Unpack(c.bytes));
    EXPECT_EQ(Committed(), 7u);
    EXPECT_FALSE(fs::exists(MirrorOf(8)));
    EXPECT_EQ(testsupport::ReadFileBytes(MirrorOf(7) / "a.txt"), "seven");
    // An entry starting with "../" would land here if it were unpacked from a scratch directory
    // directly inside the sites folder.
    EXPECT_FALSE(fs::exists(Sites() / "escaped.txt"));
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(ArchivedSitesTest, AMirrorDirectoryInUseByAGatherRefusesTheArchive) {
  const std::uint32_t id = map_->GetOrCreateID(MakeRef(Site));
  MirrorDirectoryLockToken gather;
  // Locks the very directory that version 8 of this site would be installed into. The token lives
  // to the end of the test, so the lock is still held during the unpacking.
  gather.AcquireLock(GetSiteMirrorDirectory(GetMirrorSitesFolder(), id, 8, nullptr));
  EXPECT_ANY_THROW(Unpack(ArchiveBytes({{"Manifest", Manifest(8)}, {"a.txt", "eight"}})));
  EXPECT_FALSE(fs::exists(MirrorOf(8)));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ArchivedSitesTest, APendingGatherOfTheSiteIsWaitedForAtMostTenTimes) {
  Unpack(ArchiveBytes({{"Manifest", Manifest(7)}, {"a.txt", "seven"}}));
  // Leaves a gather of the site pending. Nothing in this test carries it out, so the wait for it
  // can only end by reaching its limit.
  state_->QueueSiteGatherRequest(MakeRef(Site), ExpectedVersion(), 0, false, nullptr, nullptr);
  int pauses = 0;
  UnpackArchivedSite(Drop(ArchiveBytes({{"Manifest", Manifest(8)}, {"a.txt", "eight"}})), options_, *state_, *map_,
                     [&] { ++pauses; });
  // The callback counts in place of sleeping, so the full wait of ten rounds passes at once.
  EXPECT_EQ(pauses, 10);
  EXPECT_TRUE(sink_->Has("critical: Unable to load archive for site id " +
                         std::to_string(map_->GetOrCreateID(MakeRef(Site))) +
                         ".  Unable to acquire lock after 10 seconds."));
  // It goes on regardless.
  EXPECT_EQ(Committed(), 8u);
}

}  // namespace

}  // namespace archived_sites_test
