#include "relay/RelayPlugIns.h"

#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "platform/HTTPServerConfiguration.h"
#include "relay/MastheadPlugin.h"
#include "http/client/RelayHTTPRequester.h"
#include "relay/RegistrationStartup.h"
#include "relay/RelayObjects.h"
#include "relay/StartupSteps.h"

void RegisterRelayPlugIns(HTTPPlugInTable& table, HTTPServerConfiguration& configuration, RelayObjects& objects,
                          std::int32_t mode) {
  (void)configuration;
  // Download requests ("DownloadRequest") join once the download manager
  // exists to fetch what is missing.
  LogStepSkipped("plug-in DownloadRequest (service download manager)");
  // Registrations and chain-version questions go on to the parent.
  if (objects.parentRequester) RegisterRelayRegistrationPlugIns(table, *objects.parentRequester, mode);
  // The gathered copy of the masthead is preferred once sites are gathered.
  table.Register(std::make_unique<MastheadPlugin>(MastheadPlugin::CommittedFolderLookup(), true));
}
