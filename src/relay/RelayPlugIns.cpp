#include "relay/RelayPlugIns.h"

#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "platform/HTTPServerConfiguration.h"
#include "relay/DownloadStartup.h"
#include "relay/MastheadPlugin.h"
#include "relay/RelayObjects.h"
#include "relay/StartupSteps.h"

void RegisterRelayPlugIns(HTTPPlugInTable& table, HTTPServerConfiguration& configuration, RelayObjects& objects,
                          std::int32_t mode) {
  (void)configuration;
  (void)mode;
  // DownloadRequest and vxmirror/downloads.
  if (objects.downloads) {
    objects.downloads->RegisterPlugIns(table);
  } else {
    LogStepSkipped("plug-ins DownloadRequest and vxmirror/downloads (download cache and manager)");
  }
  // The gathered copy of the masthead is preferred once sites are gathered.
  table.Register(std::make_unique<MastheadPlugin>(MastheadPlugin::CommittedFolderLookup(), true));
}
