// The gather thread's place in the start-up: it starts the queued site
// gathers, installs archived sites from the mirror inbox and drives the
// download manager's work passes.
#include <memory>

#include "downloads/manager/ServiceDownloadManager.h"
#include "foundation/errors/LogSeam.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/loop/ArchivedSites.h"
#include "gather/loop/GatherMain.h"
#include "http/client/RelayHTTPRequester.h"
#include "relay/subsystems/DownloadStartup.h"
#include "relay/server/RelayHTTPServer.h"
#include "relay/RelayObjects.h"
#include "relay/startup/StartupSteps.h"
#include "relay/server/ServerRefreshRequests.h"
#include "relay/SystemService.h"

namespace {

// A masthead that changes the TLS requirements or the signers is applied by
// the relay's server in this process, at its next pass.
void AttachServerRefreshes(GatherState& state, ServerRefreshRequests& refreshes) {
  state.tlsSettingsNotification.push_back([&refreshes](bool requireTLS13, UStringRef<UTF8> cipherList) {
    refreshes.RequestTLSSettings(requireTLS13, cipherList);
  });
  state.signerNotification.push_back([&refreshes](bool) { refreshes.RequestTrustStoreReload(); });
}

}  // namespace

void StartGatherThread(RelayObjects& objects) {
  RelayDownloads* downloads = objects.downloads.get();
  if (!objects.gatherOptions || !objects.gatherState || !objects.urlMap || !objects.parentRequester) {
    if (downloads != nullptr) downloads->Start();
    return;
  }
  GatherOptionsManager& options = *objects.gatherOptions;
  GatherState& state = *objects.gatherState;
  URLToGatherIDMap& urlMap = *objects.urlMap;
  // Questions about the parent's site versions go out through the same
  // requester as the gathers.
  state.SetParentRequester(objects.parentRequester.get());
  // Before the thread starts: the gathers fire these lists.
  AttachServerRefreshes(state, *objects.serverRefreshes);

  GatherMainLoop::Work work = GatherMainLoop::SiteGatherWork(options, ProcessStopEvent, state, *objects.parentRequester);
  work.unpackArchive = [&options, &state, &urlMap](const FileLocation& archive) {
    UnpackArchivedSite(archive, options, state, urlMap);
  };
  if (downloads != nullptr) {
    work.pluginPass = [downloads] { downloads->RunPass(); };
    ServiceDownloadManager& manager = downloads->Manager();
    work.downloadsInProgress = [&manager] { return manager.DownloadsInProgress(); };
    work.wake = &downloads->WakeEvent();
  }
  objects.gatherLoop = std::make_unique<GatherMainLoop>(options, ProcessStopEvent, state, std::move(work));
  objects.gatherLoop->Start();
}
