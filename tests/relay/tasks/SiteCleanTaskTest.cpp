// The "SiteClean" task: its settings as an administrator sets them, and a
// pass that drops only the sites that both fail to poll and have not been
// asked for within the configured days.
#include "relay/tasks/SiteCleanTask.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/setup/CurrentTime.h"
#include "gather/GatherTestSupport.h"
#include "platform/threads/Event.h"
#include "relay/tasks/TaskScheduler.h"
#include "settings/TypedSettings.h"

namespace site_clean_task_test {

namespace {

constexpr std::int64_t Day = 86'400'000'000LL;

class SiteCleanTaskTest : public GatherStateRoot {
 protected:
  std::uint32_t AddSite(const std::string& url, bool failingPolling, std::int64_t requestedDaysAgo) {
    const std::uint32_t id = map_->GetOrCreateID(MakeRef(url));
    std::lock_guard<std::mutex> hold(state_->Mutex());
    SiteStatus& record = state_->FindOrAddSiteStatus(id);
    record.failingPolling = failingPolling;
    record.lastRequestedTime = CurrentLocalTimePoint() - requestedDaysAgo * Day;
    return id;
  }
  bool Held(std::uint32_t id) {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    return state_->SitesUnderLock().count(id) != 0;
  }
  Event stop_;
};

TEST_F(SiteCleanTaskTest, DropsTheSitesNobodyAsksForThatFailToPoll) {
  struct Case {
    const char* days;  // stored setting; nullptr: the default
    std::int64_t usedDays;
  };
  for (const Case& c : {Case{nullptr, 7}, Case{"0", 7}, Case{"3", 3}}) {
    SCOPED_TRACE(c.days ? c.days : "default");
    if (c.days != nullptr) SetClient("_VLTRelay_SiteClean_SiteNotGatheringDays", c.days);
    const std::uint32_t stale = AddSite("http://parent/stale", true, c.usedDays + 1);
    const std::uint32_t asked = AddSite("http://parent/asked", true, c.usedDays - 1);
    const std::uint32_t polling = AddSite("http://parent/polling", false, 400);
    RelaySiteClean(*state_).Run(stop_);
    EXPECT_FALSE(Held(stale));
    EXPECT_TRUE(Held(asked));
    EXPECT_TRUE(Held(polling));
    EXPECT_TRUE(sink_->Has("debug: RelaySiteClean task: Clean sites not gathering from " +
                           std::to_string(c.usedDays) + " days."));
    // A stored 0 is mended, so the next pass reads 7 too.
    EXPECT_EQ(ConfigurationNumber(2, "VLTRelay", "SiteClean", "SiteNotGatheringDays", 99).Value(),
              c.days == nullptr ? 99u : static_cast<std::uint32_t>(c.usedDays));
  }
}

TEST_F(SiteCleanTaskTest, IsRegisteredOnlyWhenEnabled) {
  for (const char* enable : {"0", "1"}) {
    SCOPED_TRACE(enable);
    SetClient("_VLTRelay_SiteClean_Enable", enable);
    SetClient("_VLTRelay_SiteClean_IntervalHours", "12");
    TaskScheduler scheduler;
    RelaySiteClean(*state_).Schedule(scheduler);
    EXPECT_EQ(sink_->Has("debug: RelaySiteClean enabled every: 12 hours"), std::string(enable) == "1");
  }
}

}  // namespace

}  // namespace site_clean_task_test
