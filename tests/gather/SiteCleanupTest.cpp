/*
 * Checks how gathered sites, old many-versions, corrupted list folders and unreferenced cache
 * files are removed from disk. The base fixture creates the gather state and URL map over a test
 * root, and its helpers pair a site record with directories planted under the sites folder. A test
 * then runs one cleanup and compares the names left on disk, the records left in the state, or
 * both. Records are read and changed under the state's mutex, while the cleanup calls are made
 * without holding it. Directory names contain site IDs, so the order in which URLs are first used
 * matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "crypto/setup/CurrentTime.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "deployment/DeploymentMaker.h"
#include "gather/GatherRunSupport.h"
#include "gather/GatherTestSupport.h"
#include "gather/MirrorLayout.h"
#include "gather/URLToGatherIDMap.h"
#include "platform/files/MirrorDirectoryLocks.h"

namespace fs = std::filesystem;

namespace {

// One day in microseconds: 86,400 seconds times 1,000,000.
constexpr std::int64_t Day = 86'400'000'000LL;

class SiteCleanupTest : public GatherRoot {
 protected:
  void SetUp() override {
    GatherRoot::SetUp();
    sites_ = std::string(AsStringView(GetMirrorSitesFolder().ToText().Ref()));
    map_ = std::make_unique<URLToGatherIDMap>(GetMirrorInboxFolder());
    // The state is constructed over the map, so the map has to exist first.
    state_ = std::make_unique<GatherState>(GetMirrorInboxFolder(), options_, *map_);
  }
  void TearDown() override {
    // The state is destroyed before the base fixture tears down, while the map it was given is
    // still alive. The map itself goes later, with the fixture's members.
    state_.reset();
    GatherRoot::TearDown();
  }
  // A site whose record says where its copy lies, when it was asked for and
  // whether the parent still answers for it.
  std::uint32_t Site(const std::string& url, const std::string& location, std::int64_t daysAgo, bool failing) {
    // Using the same URL again yields the same ID, so a test may fetch the ID beforehand to build
    // directory names.
    const std::uint32_t id = map_->GetOrCreateID(MakeRef(url));
    // The lock is held until the function returns because the record is a reference into the
    // shared state.
    std::lock_guard<std::mutex> hold(state_->Mutex());
    SiteStatus& record = state_->FindOrAddSiteStatus(id);
    // An empty location produces a record with no committed copy, which is different from one
    // pointing at the bare sites folder.
    record.committedLocation = location.empty() ? FileLocation() : FileLocation(MakeRef(sites_ + "/" + location));
    record.lastRequestedTime = CurrentLocalTimePoint() - daysAgo * Day;
    record.failingPolling = failing;
    return id;
  }
  void Plant(const std::set<std::string>& names) {
    for (const std::string& name : names) {
      // A dot in the name selects a plain file. Other names become directories with a nested file,
      // so removing them has to be recursive.
      if (name.find('.') != std::string::npos) {
        testsupport::WriteFileBytes(sites_ + "/" + name, "x");
      } else {
        fs::create_directories(sites_ + "/" + name + "/sub");
        testsupport::WriteFileBytes(sites_ + "/" + name + "/sub/f", "x");
      }
    }
  }
  std::set<std::string> Left() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sites_)) names.insert(entry.path().filename().string());
    // The shared store may lie beside the site directories and belongs to no single site, so it is
    // left out of the comparison.
    names.erase("gathercache");
    return names;
  }
  bool HasRecord(std::uint32_t id) {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    return state_->SitesUnderLock().count(id) != 0;
  }

  std::string sites_;
  GatherOptionsManager options_;
  std::unique_ptr<URLToGatherIDMap> map_;
  std::unique_ptr<GatherState> state_;
};

TEST_F(SiteCleanupTest, OnlySitesFailingPollingAndNotAskedForLatelyGo) {
  // Site IDs are given out from 1 in order of first use.
  for (int i = 1; i < 12; ++i) map_->GetOrCreateID(MakeRef("http://p/filler" + std::to_string(i)));
  // Eight days without a request is past the limit of 7 used below, and the site is failing, so
  // both conditions for removal are met.
  const std::uint32_t old = Site("http://p/old", "keystonemirror_12_40", 8, true);
  // The literal names below depend on the IDs: this site must be 12, and the four after it take 13
  // to 16.
  ASSERT_EQ(old, 12u);
  // Just as old as the first site, but its polling still works, which alone keeps it.
  const std::uint32_t polled = Site("http://p/polled", "manymirror_13_7_4021", 8, false);
  // Failing, but asked for 6 days ago, so it is still inside the limit.
  const std::uint32_t recent = Site("http://p/recent", "manymirror_14_1_1", 6, true);
  const std::uint32_t many = Site("http://p/many", "manymirror_15_7_4021", 9, true);
  // Site 16 has no committed location, so nothing in its record tells which kind of directory it
  // used.
  const std::uint32_t none = Site("http://p/none", "", 9, true);
  // The committed location decides which family of names goes. Site 12 loses its keystonemirror
  // entries, the plain file included, but keeps manymirror_12_3_99. Site 16, without a location,
  // loses manymirror_16_2_2 and keeps keystonemirror_16_1. Site 120 must not be taken for site 12.
  Plant({"keystonemirror_12_39", "keystonemirror_12_40", "keystonemirror_12_x.txt", "keystonemirror_120_5",
         "manymirror_12_3_99", "manymirror_13_7_4021", "manymirror_14_1_1", "manymirror_15_7_4021",
         "manymirror_15_8_1.txt", "manydirlists_15", "manymirror_16_2_2", "keystonemirror_16_1"});
  state_->RelaySiteClean(7);
  EXPECT_EQ(Left(), (std::set<std::string>{"keystonemirror_120_5", "manymirror_12_3_99", "manymirror_13_7_4021",
                                           "manymirror_14_1_1", "manydirlists_15", "keystonemirror_16_1"}));
  EXPECT_FALSE(HasRecord(old));
  EXPECT_FALSE(HasRecord(many));
  EXPECT_FALSE(HasRecord(none));
  EXPECT_TRUE(HasRecord(polled));
  EXPECT_TRUE(HasRecord(recent));
  // The URL pair goes together with the record, so a lookup gives 0 and a later request would
  // count as a new site.
  EXPECT_EQ(map_->GetID(MakeRef("http://p/old")), 0u);
  EXPECT_NE(map_->GetID(MakeRef("http://p/recent")), 0u);
}

TEST_F(SiteCleanupTest, ASiteThatCannotBeRemovedDoesNotStrandTheDirectoriesOfThoseRemovedBeforeIt) {
  const std::uint32_t id = Site("http://p/a", "keystonemirror_1_3", 9, true);
  {
    // A record whose URL pair is gone: removing it fails once its record is dropped.
    std::lock_guard<std::mutex> hold(state_->Mutex());
    // ID 500 was never handed out by the map, so there is no URL to remove for it.
    SiteStatus& orphan = state_->FindOrAddSiteStatus(500);
    orphan.failingPolling = true;
    orphan.committedLocation = FileLocation(MakeRef(sites_ + "/keystonemirror_500_1"));
  }
  // Directory 7 belongs to no record and must stay, since the pass works from records and not from
  // whatever lies in the folder.
  Plant({"keystonemirror_1_3", "keystonemirror_500_1", "keystonemirror_7_1"});
  state_->RelaySiteClean(7);
  EXPECT_FALSE(HasRecord(id));
  EXPECT_FALSE(HasRecord(500));
  // Both directories are gone, including that of the record whose removal failed.
  EXPECT_EQ(Left(), std::set<std::string>{"keystonemirror_7_1"});
  // The saved state must agree with memory: a leftover SiteID entry would mean the failure
  // prevented the file from being brought up to date.
  EXPECT_EQ(testsupport::ReadFileBytes(std::string(AsStringView(state_->StateFile().ToText().Ref()))).find("SiteID"),
            std::string::npos);
}

TEST_F(SiteCleanupTest, CleanSiteNowRemovesOneSiteWithoutConditions) {
  // Requested just now and polling well: either fact would protect the site from the periodic
  // cleanup.
  const std::uint32_t id = Site("http://p/a", "keystonemirror_1_3", 0, false);
  const std::uint32_t other = Site("http://p/b", "keystonemirror_2_3", 0, false);
  // Version 2 is not the committed one. It must go too, because the removal covers the site's
  // directories of other versions as well.
  Plant({"keystonemirror_1_3", "keystonemirror_1_2", "keystonemirror_2_3"});
  // A link of the site's name to a folder elsewhere goes as a link; what it points at stays.
  const std::string outside = root_.Path() + "/outside";
  fs::create_directories(outside);
  testsupport::WriteFileBytes(outside + "/precious", "x");
  fs::create_directory_symlink(outside, sites_ + "/keystonemirror_1_9");
  state_->CleanSiteNow(MakeRef("http://p/unknown"));
  // An unknown URL changes nothing: the three planted directories and the link make four.
  EXPECT_EQ(Left().size(), 4u);
  state_->CleanSiteNow(MakeRef("http://p/a"));
  EXPECT_EQ(Left(), std::set<std::string>{"keystonemirror_2_3"});
  EXPECT_TRUE(fs::exists(outside + "/precious"));
  EXPECT_FALSE(HasRecord(id));
  EXPECT_TRUE(HasRecord(other));
}

// A gather holds the lock of the version directory it writes; removing the
// site meanwhile must not delete files under it. Both removals are checked.
TEST_F(SiteCleanupTest, ADirectoryAGatherIsWritingIsLeftInPlace) {
  // The two passes use different URLs, because the first one removes its site and the URL pair
  // with it.
  for (const bool now : {true, false}) {
    SCOPED_TRACE(now ? "CleanSiteNow" : "RelaySiteClean");
    const std::string url = now ? "http://p/a" : "http://p/b";
    const std::string id = std::to_string(map_->GetOrCreateID(MakeRef(url)));
    const std::string committed = "keystonemirror_" + id + "_3";
    const std::string written = "keystonemirror_" + id + "_4";
    // Thirty days old and failing, so the record also meets the conditions of RelaySiteClean. The
    // lock is then the one thing that can spare a directory.
    Site(url, committed, 30, true);
    Plant({committed, written});
    {
      MirrorDirectoryLockToken gathering;
      // With a null many-version this path is the directory named in `written`, so the lock covers
      // version 4 and leaves version 3 free to be deleted.
      gathering.AcquireLock(GetSiteMirrorDirectory(GetMirrorSitesFolder(), std::stoul(id), 4, nullptr));
      if (now) {
        state_->CleanSiteNow(MakeRef(url));
      } else {
        state_->RelaySiteClean(7);
      }
      EXPECT_EQ(Left(), std::set<std::string>{written});
      // The nested file is checked too, since a removal that emptied the directory but left its
      // name would pass the comparison above.
      EXPECT_TRUE(fs::exists(sites_ + "/" + written + "/sub/f"));
    }
    // The spared directory is deleted by hand; otherwise it would show up in the next pass's
    // listing.
    fs::remove_all(sites_ + "/" + written);
  }
}

TEST_F(SiteCleanupTest, CleanupCorruptedRemovesTheListFilesAndKeepsSubdirectories) {
  const std::string folder = sites_ + "/manydirlists_3";
  fs::create_directories(folder + "/keep");
  testsupport::WriteFileBytes(folder + "/__mdirlist_abc", "x");
  testsupport::WriteFileBytes(folder + "/__sdirlist", "x");
  testsupport::WriteFileBytes(folder + "/keep/inner", "x");
  CleanupCorrupted(FileLocation(MakeRef(folder)));
  std::set<std::string> left;
  // The walk is recursive and relative to the folder, so a loss inside "keep" would be noticed as
  // well.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) left.insert(entry.path().lexically_relative(folder).string());
  EXPECT_EQ(left, (std::set<std::string>{"keep", "keep/inner"}));
}

// The store keeps what any stored list names, under any of the entry's
// hashes, and loses the rest; lists that do not read name nothing.
TEST_F(SiteCleanupTest, TheStoreSweepKeepsExactlyWhatStoredListsName) {
  const std::string store = sites_ + "/gathercache";
  // The served sites lie in a tree beside the parent of the sites folder, so the path climbs two
  // levels: from /a/b/c to /a.
  const std::string www = fs::path(sites_).parent_path().parent_path().string();
  // One list file naming one content text, by its SHA-256 (and SHA-1).
  const auto list = [](const std::string& path, const std::string& content, bool withSha1) {
    deployment::FileListOptions o;
    o.headers = {{"Version", "1"}};
    std::vector<std::pair<std::string, std::string>> entry = {
        {"type", "FILE"},
        {"name", "f.txt"},
        {"url", "http://content.test/f.txt"},
        {"modified", gathertest::EntryTime},
        {"size", std::to_string(content.size())},
        {"hashinfo", "sha256," + gathertest::Sha256Hex(content)}};
    // Without this field the list names the content by SHA-256 alone, and a copy stored under its
    // SHA-1 name counts as unreferenced.
    if (withSha1) entry.emplace_back("sha1", gathertest::Sha1Hex(content));
    o.entries = {entry};
    fs::create_directories(fs::path(path).parent_path());
    testsupport::WriteFileBytes(path, deployment::MakeFileList(o));
  };
  const auto stored = [&](const std::string& content, const char* algorithm) {
    const std::string hex = std::string(algorithm) == "sha1" ? gathertest::Sha1Hex(content) : gathertest::Sha256Hex(content);
    return hex + "." + algorithm;
  };
  // The first four lists count: one in a site's list folder, one whose folder and file names are
  // in upper case, one inside a version directory, and one in the served tree. The fifth reads
  // well but lies in a folder of another name, so what it lists is swept.
  list(sites_ + "/manydirlists_3/__mdirlist_a", "many", true);
  list(sites_ + "/MANYDIRLISTS_9/__MDIRLIST_b", "other case", false);
  list(sites_ + "/manymirror_3_5_1/__sdirlist", "single", false);
  list(www + "/vxsites/site/__sdirlist", "served", false);
  list(sites_ + "/otherlists/__mdirlist_c", "not a list folder", false);
  testsupport::WriteFileBytes(sites_ + "/manydirlists_3/__mdirlist_d", "not a list");
  // The directory and the dangling link are named by no list and still stay, so the sweep must
  // pass over entries that are not regular files.
  const std::set<std::string> kept = {stored("many", "sha256"), stored("many", "sha1"), stored("other case", "sha256"),
                                      stored("single", "sha256"), stored("served", "sha256"), "sub", "dangling"};
  // The SHA-1 copy of "single" goes although its SHA-256 copy stays: references are matched by
  // file name, not by content.
  const std::set<std::string> swept = {stored("not a list folder", "sha256"), stored("single", "sha1"),
                                       "orphan.sha256"};
  fs::create_directories(store + "/sub");
  fs::create_symlink(store + "/nowhere", store + "/dangling");
  for (const std::string& name : kept) {
    // These two were created above as a directory and a link. Writing through the dangling link
    // would create "nowhere" in the store and spoil the comparison.
    if (name != "sub" && name != "dangling") testsupport::WriteFileBytes(store + "/" + name, "x");
  }
  for (const std::string& name : swept) testsupport::WriteFileBytes(store + "/" + name, "x");

  DeleteUnreferencedCacheFiles(GetMirrorSitesFolder());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(store)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, kept);
}

// Each stored version consists of three things, a list, its compressed form and a mirror
// directory, and pruning has to treat them together.
class ManyVersionCleanupTest : public SiteCleanupTest {
 protected:
  // Stored lists of versions 5, 6 and 7 (many-versions 1.1, 1.2, 1.3) of
  // site 3 with their directories, and entries that are not the site's.
  void SetUp() override {
    SiteCleanupTest::SetUp();
    lists_ = FileLocation(MakeRef(sites_ + "/manydirlists_3"));
    fs::create_directories(Path(lists_));
    for (std::uint32_t minor = 1; minor <= 3; ++minor) {
      const ManyVersion many{1, minor};
      deployment::FileListOptions o;
      // The list's own headers tie the two numberings together: minor 2 gives Version 6 and
      // source-versions "1,2".
      o.headers = {{"Version", std::to_string(4 + minor)}, {"source-versions", "1," + std::to_string(minor)}};
      testsupport::WriteFileBytes(Path(GetManyDirListPath(lists_, many)), deployment::MakeFileList(o));
      testsupport::WriteFileBytes(Path(GetManyDirListCompressedPath(lists_, many)), "z");
      fs::create_directories(Path(GetSiteMirrorDirectory(GetMirrorSitesFolder(), 3, 4 + minor, &many)));
    }
    // Version 8 has no stored list and site 30 only shares the first digit of the name. Both
    // directories must outlast the pruning.
    Plant({"manymirror_3_8_1", "manymirror_30_1_1"});
  }
  static std::string Path(const FileLocation& location) { return std::string(AsStringView(location.ToText().Ref())); }
  std::set<std::string> Lists() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Path(lists_))) names.insert(entry.path().filename().string());
    return names;
  }
  // The name is rebuilt with the layout function because it ends in a hash of the components,
  // which a literal would have to repeat.
  std::string Dir(std::uint32_t minor) {
    const ManyVersion many{1, minor};
    return fs::path(Path(GetSiteMirrorDirectory(GetMirrorSitesFolder(), 3, 4 + minor, &many))).filename().string();
  }
  std::string List(std::uint32_t minor) { return fs::path(Path(GetManyDirListPath(lists_, ManyVersion{1, minor}))).filename().string(); }
  std::string Compressed(std::uint32_t minor) {
    return fs::path(Path(GetManyDirListCompressedPath(lists_, ManyVersion{1, minor}))).filename().string();
  }
  FileLocation lists_;
};

TEST_F(ManyVersionCleanupTest, TheNewestVersionsStayAndOlderOnesOfTheSiteGo) {
  // Keeping 2 of the versions 5, 6 and 7 removes version 5: its list, the compressed list and the
  // directory.
  DeleteOldManyMirrorDirectories(lists_, GetMirrorSitesFolder(), 3, 2);
  EXPECT_EQ(Lists(), (std::set<std::string>{List(2), List(3), Compressed(2), Compressed(3)}));
  EXPECT_EQ(Left(), (std::set<std::string>{"manydirlists_3", Dir(2), Dir(3), "manymirror_3_8_1", "manymirror_30_1_1"}));
}

TEST_F(ManyVersionCleanupTest, KeepingNoVersionsStillKeepsTheNewest) {
  // A count of 0 acts like 1, so version 7 remains and the site is never left without a stored
  // version.
  DeleteOldManyMirrorDirectories(lists_, GetMirrorSitesFolder(), 3, 0);
  EXPECT_EQ(Lists(), (std::set<std::string>{List(3), Compressed(3)}));
  EXPECT_EQ(Left(), (std::set<std::string>{"manydirlists_3", Dir(3), "manymirror_3_8_1", "manymirror_30_1_1"}));
}

// Removing old versions also sweeps the store, and leaves a version another
// gather of the site is writing.
TEST_F(ManyVersionCleanupTest, OldVersionsGoExceptOneBeingGatheredAndTheStoreIsSwept) {
  const std::string store(AsStringView(GetGatherCacheFolder().ToText().Ref()));
  // No stored list names this file, so it should disappear as a side effect of the pruning below.
  testsupport::WriteFileBytes(store + "/orphan.sha256", "x");
  const ManyVersion oldest{1, 1};
  MirrorDirectoryLockToken gathering;
  // The many-version has to be passed here, since it forms part of the directory name. Without it
  // the lock would cover a different path.
  gathering.AcquireLock(GetSiteMirrorDirectory(GetMirrorSitesFolder(), 3, 5, &oldest));
  DeleteOldManyMirrorDirectories(lists_, GetMirrorSitesFolder(), 3, 2);
  // The lock protects the directory alone: version 5 still loses both list files, while Dir(1)
  // stays.
  EXPECT_EQ(Lists(), (std::set<std::string>{List(2), List(3), Compressed(2), Compressed(3)}));
  EXPECT_EQ(Left(), (std::set<std::string>{"manydirlists_3", Dir(1), Dir(2), Dir(3), "manymirror_3_8_1",
                                           "manymirror_30_1_1"}));
  EXPECT_FALSE(fs::exists(store + "/orphan.sha256"));
}

TEST_F(ManyVersionCleanupTest, ADirectoryOfTheSiteWithoutAVersionNumberIsRefused) {
  // The part after the site ID is no number. DeleteOldMirrorDirectories passes over such a name,
  // but here it raises IllegalFileName, so one stray directory of the site makes the call fail.
  Plant({"manymirror_3_x"});
  EXPECT_THROW(DeleteOldManyMirrorDirectories(lists_, GetMirrorSitesFolder(), 3, 2), IllegalFileName);
}

}  // namespace
