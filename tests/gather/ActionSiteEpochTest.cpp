/*
 * Checks how a GatherState reacts to the action-site epoch: the first one is stored, the same
 * instant again changes nothing, and a different one from the action site clears the other
 * non-external sites. The fixture gives five URLs their IDs, adds a status record for each and one
 * for ID 99, and plants directories in the mirror's sites folder. Tests then call
 * SetActionSiteEpoch, whose result tells whether a reset took place, and compare directories,
 * records, IDs and queued requests. Some build a second GatherState on the same inbox to see what
 * was saved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/GatherTestSupport.h"
#include "gather/URLToGatherIDMap.h"

namespace {

constexpr const char* Base = "http://parent:52311/cgi-bin/vxgather/";

class ActionSiteEpochTest : public GatherRoot {
 protected:
  void SetUp() override {
    GatherRoot::SetUp();
    inbox_ = GetMirrorInboxFolder();
    sites_ = std::string(AsStringView(GetMirrorSitesFolder().ToText().Ref()));
    map_ = std::make_unique<URLToGatherIDMap>(inbox_);
    state_ = std::make_unique<GatherState>(inbox_, options_, *map_);
    // IDs 1 to 5 in this order.
    for (const char* name : {"actionsite", "opsite3", "mailboxsite7", "CustomSite_x", "ExternalSite"}) {
      ASSERT_NE(map_->GetOrCreateID(MakeRef(std::string(Base) + name)), 0u);
    }
    std::lock_guard<std::mutex> hold(state_->Mutex());
    // 99 gets a record but no URL in the map, so a reset meets a site whose kind the map cannot
    // tell.
    for (std::uint32_t id : {1u, 2u, 3u, 4u, 5u, 99u}) state_->FindOrAddSiteStatus(id).committedVersion = id;
  }
  // The nested file keeps the directory from being empty, so removing it takes a recursive delete.
  void Plant(const std::string& name) {
    std::filesystem::create_directories(sites_ + "/" + name + "/sub");
    testsupport::WriteFileBytes(sites_ + "/" + name + "/sub/file", "content");
  }
  // Top-level names only, dot names such as ".epochreset_123" included.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sites_)) names.insert(entry.path().filename().string());
    return names;
  }
  // Takes the state's mutex, which is not recursive, so a caller must not already hold it.
  std::set<std::uint32_t> Records() {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    std::set<std::uint32_t> ids;
    for (const auto& [id, record] : state_->SitesUnderLock()) ids.insert(id);
    return ids;
  }

  GatherOptionsManager options_;
  FileLocation inbox_;
  std::string sites_;
  std::unique_ptr<URLToGatherIDMap> map_;
  std::unique_ptr<GatherState> state_;
};

// The offset is in seconds and the interval in microseconds: 3600 gives 3'600'000'000, which needs
// the 64-bit factor.
DateTime At(TimePoint t, std::int32_t offset = 0) { return DateTime::FromTimePoint(t, offset, offset * 1'000'000LL); }

TEST_F(ActionSiteEpochTest, TheFirstEpochIsTakenOverAndTheSameInstantChangesNothing) {
  Plant("keystonemirror_2_3");
  EXPECT_FALSE(state_->SetActionSiteEpoch(4, At(1'700'000'000'000'000LL)));
  EXPECT_EQ(state_->GetActionSiteEpoch(), At(1'700'000'000'000'000LL));
  // One hour of zone offset changes the wall clock but not the instant, so this is no new epoch.
  EXPECT_FALSE(state_->SetActionSiteEpoch(4, At(1'700'000'000'000'000LL, 3600)));
  EXPECT_EQ(Entries().count("keystonemirror_2_3"), 1u);
  EXPECT_EQ(Records().size(), 6u);
  // Saved at once.
  GatherState reread(inbox_, options_, *map_);
  EXPECT_EQ(reread.GetActionSiteEpoch(), At(1'700'000'000'000'000LL));
}

TEST_F(ActionSiteEpochTest, ANewEpochFromAnotherSiteIsRefused) {
  ASSERT_FALSE(state_->SetActionSiteEpoch(1, At(1'000'000'000'000'000LL)));
  Plant("keystonemirror_2_3");
  for (std::uint32_t reporter : {2u, 3u, 4u, 5u}) {
    EXPECT_THROW(state_->SetActionSiteEpoch(reporter, At(2'000'000'000'000'000LL)), InvalidActionSiteEpoch);
  }
  // 77 has neither a map entry nor a record, hence a different exception from that for known
  // sites.
  EXPECT_THROW(state_->SetActionSiteEpoch(77, At(2'000'000'000'000'000LL)), NoSuchGatherSiteID);
  EXPECT_EQ(state_->GetActionSiteEpoch(), At(1'000'000'000'000'000LL));
  EXPECT_EQ(Entries().count("keystonemirror_2_3"), 1u);
  EXPECT_EQ(Records().size(), 6u);
}

TEST_F(ActionSiteEpochTest, AResetRemovesExactlyTheSitesThatAreNotExternal) {
  ASSERT_FALSE(state_->SetActionSiteEpoch(1, At(1'000'000'000'000'000LL)));
  for (const char* name :
       {"keystonemirror_1_10", "keystonemirror_2_3", "keystonemirror_3_1", "keystonemirror_4_2", "keystonemirror_4_3",
        "KEYSTONEMIRROR_4_4", "keystonemirror_5_8", "keystonemirror_99_1", "keystonemirror_2", "manymirror_2_3_44",
        "manydirlists_1", "manydirlists_5", "manydirlists_", "gathercache", "other", "keystonemirror_x_1"}) {
    // Case is ignored ("KEYSTONEMIRROR_4_4" goes), while names lacking a part or a numeric ID
    // stay. "manydirlists_5" goes although site 5 is external, and "keystonemirror_99_1" stays
    // although record 99 goes.
    Plant(name);
  }
  int fired = 0;
  state_->epochResetNotification.push_back([&] {
    // Fired after the lock is released: the state can be used.
    std::lock_guard<std::mutex> hold(state_->Mutex());
    ++fired;
  });

  {
    // The inner scope frees the mutex before the reset, whose callback locks it on this same
    // thread.
    std::lock_guard<std::mutex> hold(state_->Mutex());
    for (std::uint32_t id : {4u, 5u, 1u}) {
      SiteGatherParams request;
      request.siteID = id;
      state_->AppendRequest(request);
    }
  }

  EXPECT_TRUE(state_->SetActionSiteEpoch(1, At(2'000'000'000'000'000LL)));

  EXPECT_EQ(fired, 1);
  // Only the external site's queued gather is left.
  EXPECT_EQ(state_->PopNextRequest()->siteID, 5u);
  EXPECT_EQ(state_->PopNextRequest(), nullptr);
  EXPECT_EQ(Entries(), (std::set<std::string>{"keystonemirror_5_8", "keystonemirror_99_1", "keystonemirror_2",
                                              "manymirror_2_3_44", "manydirlists_", "other", "keystonemirror_x_1"}));
  EXPECT_EQ(Records(), (std::set<std::uint32_t>{5u}));
  EXPECT_EQ(map_->GetAll().size(), 1u);
  EXPECT_EQ(map_->GetID(MakeRef(std::string(Base) + "ExternalSite")), 5u);
  // The action site's old ID 1 is not handed out again; numbering goes on after 5.
  EXPECT_EQ(map_->GetOrCreateID(MakeRef(std::string(Base) + "actionsite")), 6u);

  GatherState reread(inbox_, options_, *map_);
  EXPECT_EQ(reread.GetActionSiteEpoch(), At(2'000'000'000'000'000LL));
  std::lock_guard<std::mutex> hold(reread.Mutex());
  EXPECT_EQ(reread.SitesUnderLock().size(), 1u);
}

TEST_F(ActionSiteEpochTest, LeftoversOfAnInterruptedResetGoWithTheNextOne) {
  ASSERT_FALSE(state_->SetActionSiteEpoch(1, At(1'000'000'000'000'000LL)));
  // Planted after the first epoch is stored, so only the second call can account for its removal.
  Plant(".epochreset_123");
  EXPECT_TRUE(state_->SetActionSiteEpoch(1, At(2'000'000'000'000'000LL)));
  EXPECT_EQ(Entries().count(".epochreset_123"), 0u);
}

}  // namespace
