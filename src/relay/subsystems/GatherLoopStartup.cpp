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
#include "gather/loop/OwnServerNotifications.h"
#include "http/client/HTTPRequester.h"
#include "http/client/RelayHTTPRequester.h"
#include "relay/subsystems/DownloadStartup.h"
#include "relay/server/RelayHTTPServer.h"
#include "relay/RelayObjects.h"
#include "relay/startup/StartupSteps.h"
#include "relay/SystemService.h"

namespace {

// A masthead that changes the TLS requirements or the signers reaches the
// relay's server as a request to its own port; the port is read anew for
// every request, the certificate to pin is the one the server presents then.
OwnServer CurrentOwnServer() {
  return OwnServer{static_cast<std::uint16_t>(GetRelayPortNumber()), RelayNotificationToken(),
                   CurrentRelayServerCertificate()};
}

// The gather that fires these has committed its site already: a refresh
// that fails is logged here and does not turn that gather into a failure.
void LogRefreshFailure(const char* what) {
  if (IsLogCategoryEnabled(MakeRef("critical"))) {
    LogMessage(MakeRef("critical")) << what << CurrentExceptionMessage().Ref();
  }
}

void AttachOwnServerNotifications(GatherState& state) {
  state.tlsSettingsNotification.push_back([](bool requireTLS13, UStringRef<UTF8> cipherList) {
    try {
      // A plain requester: no proxy, no client certificate, no parent's trust.
      HTTPRequester requester;
      SendTLSRefreshedNotification(requester, CurrentOwnServer(), requireTLS13, cipherList);
    } catch (...) {
      LogRefreshFailure("The relay's TLS settings were not refreshed: ");
    }
  });
  state.signerNotification.push_back([](bool) {
    try {
      HTTPRequester requester;
      SendCertificateReloadNotification(requester, CurrentOwnServer());
    } catch (...) {
      LogRefreshFailure("The relay's client trust store was not reloaded: ");
    }
  });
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
  AttachOwnServerNotifications(state);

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
