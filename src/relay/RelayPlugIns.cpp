#include "relay/RelayPlugIns.h"

#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "platform/HTTPServerConfiguration.h"
#include "relay/MastheadPlugin.h"
#include "relay/RelayObjects.h"
#include "relay/StartupSteps.h"

void RegisterRelayPlugIns(HTTPPlugInTable& table, HTTPServerConfiguration& configuration, RelayObjects& objects,
                          std::int32_t mode) {
  (void)configuration;
  (void)objects;
  (void)mode;
  // Download requests ("DownloadRequest") join once the download manager
  // exists to fetch what is missing.
  LogStepSkipped("plug-in DownloadRequest (service download manager)");
  // The gathered copy of the masthead is preferred once sites are gathered.
  table.Register(std::make_unique<MastheadPlugin>(MastheadPlugin::CommittedFolderLookup(), true));
}
