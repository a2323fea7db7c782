#pragma once
// The relay's HTTP plug-ins: one line each in RegisterRelayPlugIns
// (relay/server/RelayPlugIns.cpp), in the order they are registered. A plug-in
// whose collaborators are missing is left out; its path then answers like
// any unregistered path.
#include <cstdint>

class HTTPPlugInTable;
struct HTTPServerConfiguration;
struct RelayObjects;

// `mode` is the authentication mode (0 open, 2 authenticating).
void RegisterRelayPlugIns(HTTPPlugInTable& table, HTTPServerConfiguration& configuration, RelayObjects& objects,
                          std::int32_t mode);
// "VLTGatherMirror" and "VLTGatherMirrorNew": the gathered sites for clients
// and child relays, and gathers asked for by hand (relay/subsystems/GatherPlugIns.cpp).
void RegisterGatherPlugIns(HTTPPlugInTable& table, RelayObjects& objects);
// "RelayDiagnostics", "rd", "cleanQC", "rd-proxy" and the page's two files
// (relay/subsystems/DiagnosticsPlugIns.cpp); left out while DiagnosticsPlugIn Disable is set.
void RegisterDiagnosticsPlugIns(HTTPPlugInTable& table, HTTPServerConfiguration& configuration,
                                RelayObjects& objects, std::int32_t mode);
