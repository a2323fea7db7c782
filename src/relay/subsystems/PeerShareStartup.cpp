#include "relay/subsystems/PeerShareStartup.h"

#include <vector>

#include "foundation/errors/LogSeam.h"
#include "gather/GatherState.h"
#include "http/server/HTTPPlugIn.h"
#include "notifications/OutgoingNotificationQueue.h"
#include "peershare/FileTrackerDatabase.h"
#include "peershare/ServedFileStatusQueue.h"
#include "peershare/SkeinNotifier.h"
#include "peershare/SkeinRequestManager.h"
#include "peershare/SkeinTrackerPlugIn.h"
#include "relay/subsystems/RegistrationStartup.h"
#include "relay/RelayObjects.h"
#include "relay/tasks/TaskScheduler.h"

namespace {

constexpr std::int64_t SkeinCleanupHour = 3'600'000'000;

// Skein notifications carry the hash text as their payload and go only to
// the relay's own clients.
class OutgoingSkeinNotifier : public SkeinNotifier {
 public:
  explicit OutgoingSkeinNotifier(OutgoingNotificationQueue& queue) : queue_(queue) {}
  void NotifySkeinFile(std::uint64_t computerID, UStringRef<UTF8> hash) override {
    queue_.SendPeerShareFileAnswer(computerID, Bytes(hash));
  }
  void NotifySkeinSite(std::uint64_t computerID, UStringRef<UTF8> hash) override {
    queue_.SendPeerShareSiteAnswer(computerID, Bytes(hash));
  }

 private:
  static std::vector<std::uint8_t> Bytes(UStringRef<UTF8> hash) {
    const std::string_view text = AsStringView(hash);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  OutgoingNotificationQueue& queue_;
};

}  // namespace

PeerShareObjects::PeerShareObjects() = default;
PeerShareObjects::~PeerShareObjects() = default;

void BuildSkeinRequestManager(TaskScheduler& scheduler, RelayObjects& objects) {
  auto peerShare = std::make_unique<PeerShareObjects>();
  RelayFileTrackerAccessor* tracker = nullptr;
  try {
    peerShare->tracker = std::make_unique<RelayFileTrackerAccessor>(TheRegistrationList(), TrackerDatabaseFolder());
    tracker = peerShare->tracker.get();
  } catch (...) {
    // Only the storage path setting can fail here; the tracker is left out.
    LogLine("critical", "Peer sharing not started: " + std::string(AsStringView(CurrentExceptionMessage().Ref())));
    return;
  }
  PeriodicTaskBuilder(scheduler, "VLTRelay", "Skein", "DatabaseCleanupIntervalHours")
      .SetSettingUnit(SkeinCleanupHour)
      .SetDefaultInterval(24 * SkeinCleanupHour)
      .SetAction(MakeRef("SkeinDatabaseCleanup"))
      .Schedule([tracker](const Event&) { tracker->CleanupTrackerDB(); });
  peerShare->requests = std::make_unique<SkeinRequestManager>(TheRegistrationList(), *peerShare->tracker);
  peerShare->servedFiles = std::make_unique<ServedFileStatusQueue>(*peerShare->requests);
  objects.peerShare = std::move(peerShare);
}

void RegisterPeerSharePlugIns(HTTPPlugInTable& table, RelayObjects& objects) {
  // Without its tracker (logged when it failed) peer sharing is left out.
  if (!objects.peerShare || !objects.outgoingNotifications || !objects.gatherState) return;
  PeerShareObjects& peerShare = *objects.peerShare;
  peerShare.notifier = std::make_unique<OutgoingSkeinNotifier>(*objects.outgoingNotifications);
  GatherState& gathered = *objects.gatherState;
  table.Register(std::make_unique<SkeinTrackerPlugIn>(
      *peerShare.requests, *peerShare.notifier, [&gathered](UStringRef<UTF8> hash) {
        return std::make_pair(gathered.GetCommittedVersionForURLHash(hash),
                              gathered.GetCommittedManyVersionForURLHash(hash));
      }));
}
