// The diagnostics page's registration: the page with its login, and its
// style sheet and script from the document root.
#include <memory>

#include "diagnostics/DiagnosticsFiles.h"
#include "diagnostics/RelayDiagnosticsPlugIn.h"
#include "forwarding/reports/ReportPlugIns.h"
#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPPlugIn.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "relay/RelayObjects.h"
#include "relay/server/RelayPlugIns.h"
#include "relay/startup/StartupSteps.h"
#include "settings/TypedSettings.h"

void RegisterDiagnosticsPlugIns(HTTPPlugInTable& table, HTTPServerConfiguration& configuration,
                                RelayObjects& objects, std::int32_t mode) {
  if (ConfigurationNumber(2, "VLTRelay", "DiagnosticsPlugIn", "Disable", 0).Value() != 0) return;
  if (!objects.gatherOptions || !objects.uploadOptions || !objects.urlMap || !objects.reports) return;
  CopiedUString<UTF8> password;
  try {
    password = ReadDiagnosticsPassword();  // a failure is logged there
  } catch (...) {
    // Without its password the page would be open to anyone: it is left out.
    if (IsLogCategoryEnabled("critical"))
      LogMessage("critical") << "Plug-in RelayDiagnostics not registered: the page password cannot be revealed";
    return;
  }
  try {
    InstallDiagnosticsFiles(configuration.ServerRootPath);
  } catch (...) {
    // The page still works; it shows without its style and script.
    if (IsLogCategoryEnabled("critical"))
      LogMessage("critical") << "The diagnostics page's style and script could not be written: "
                             << CurrentExceptionMessage().Ref();
  }
  const DiagnosticsPageSources sources{*objects.gatherOptions,
                                       *objects.uploadOptions,
                                       configuration,
                                       *objects.urlMap,
                                       objects.reports->forwardingBufferEstimate,
                                       objects.reports->fastDirectoryEstimate,
                                       MakeRef(RelayVersion)};
  table.Register(std::make_unique<RelayDiagnosticsPlugIn>(sources, mode, std::move(password)));
  table.Register(std::make_unique<RelayDiagnosticsStaticFilesPlugIn>(configuration.ServeStaticFiles));
}
