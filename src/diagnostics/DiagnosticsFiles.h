#pragma once
// The style sheet and script of the diagnostics page, which the page loads
// from the server's document root ("Diagnostics/RelayDiagnostics.css" and
// "Diagnostics/RelayDiagnostics.js"). The relay writes them there when they
// are missing; a file an administrator put in their place is kept.
//
//   InstallDiagnosticsFiles(configuration.ServerRootPath);
#include <string_view>

#include "platform/locations/FileLocation.h"

std::string_view DiagnosticsStyleSheet();
std::string_view DiagnosticsScript();

// Writes each missing file (whole, in one step) under root/Diagnostics,
// making the folder first. File errors pass on.
void InstallDiagnosticsFiles(const FileLocation& root);
