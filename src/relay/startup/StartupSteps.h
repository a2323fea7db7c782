#pragma once
// The steps of the relay's start-up, one function each, in the order RelayRun
// calls them (relay/RelayRun.cpp).
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "sites/masthead/MastheadHeaders.h"

class LogFileStatusUpdater;
class TaskScheduler;
struct RelayObjects;

// ---- banner and limits -----------------------------------------------------

// The relay's version, and the platform it was built for ("Debian 12 amd64").
extern const char* const RelayVersion;
extern const char* const RelayBuildPlatform;

// "sysname:{name} release:{rel} arch:{mach}" of the running kernel, or
// "Unknown" when it cannot be asked.
CopiedUString<UTF8> RunningPlatformText();
// "Veltro Relay version {v} built for {p} running on {running}".
CopiedUString<UTF8> BannerLine(UStringRef<UTF8> runningPlatform);
// A resource limit as logged: the unsigned decimal of its low 32 bits (an
// unlimited limit shows as 4294967295).
std::string LimitText(std::uint64_t limit);

// ---- steps, in order -------------------------------------------------------

// 1: the built-in defaults, then the HTTPServer settings of "VLTRelay".
void ReadHTTPServerConfiguration(HTTPServerConfiguration& configuration);
// 2: the log file's path, size limit and rotation limit from the configuration.
void ConfigureLogFile(LogFileStatusUpdater& logFile, const HTTPServerConfiguration& configuration);
// 5: the TLS key log (when SSLPreMasterSecretPath is set).
void SetUpTLSKeyLog(const HTTPServerConfiguration& configuration);
// 6: the banner line.
void LogStartupBanner();
// The action masthead's headers for the choices start-up makes before the
// crypto library is set up (the deployment's character set in 7, the FIPS
// mode in 13). The masthead is loaded with its signature checked as every
// action masthead load checks it: a file anyone could put there must not
// switch FIPS off or pick the encoding. Empty when nothing is at the
// location. A masthead whose signature is refused counts as absent, after
// the critical line "The action masthead {path} was refused ({reason}):
// {choice} is not taken from it."; other failures (file errors, a file that
// is no masthead) pass on.
std::optional<MastheadHeaders> ReadVerifiedStartupMasthead(const FileLocation& masthead, const char* choice);
// 7, within InitializeLocaleAndTextEncodings: the deployment character set's
// name, from the masthead named by VLTClientActionMastheadPath, else the
// client settings, else "UTF-8".
std::string StartupDeploymentEncodingName();
// 7: the locale and the process-wide text encodings.
void InitializeLocaleAndTextEncodings();
// 8: HeadersSizeLimit (KiB) as the request parser's header size limit.
void ApplyHeaderSizeLimit();
// 8, with it: the soft limit on open files raised as far as the configured
// connections, the DMZ tunnel's streams, the relay's own transfers and the
// process's own descriptors need and the hard limit allows; where it allows
// too few, MaxConnections, the tunnel's stream bound and the transfers are
// lowered to what fits, and one critical line says so. MaxConnectionsPerClient
// above a quarter of the connections in force is lowered to that quarter,
// and another critical line says so. The bounds in force go into the
// configuration and are published (PublishConnectionSizing).
void FitConnectionsToOpenFileLimit(HTTPServerConfiguration& configuration);
// Storage location and single-instance lock (see RelayRun.cpp for why they
// come this early). False after the line of a failure has been logged.
bool TakeStorageLocationAndServiceLock();
// Right after the lock: the temporary files that earlier runs, killed
// before they could clean up, left in the temporary directory go. Only this
// instance can be using such files now.
void RemoveTemporaryLeftovers();
// 10: the trusted download certificates folder (failures logged, not fatal).
void CreateTrustedCertificatesFolder(const FileLocation& folder);
// 11 and 12: resource limits and the transfer library's version.
void LogResourceLimits();
void LogTransferLibraryVersion();
// 13, within SetUpCryptoLibrary: the FIPS mode (0 to 3) the masthead and
// the settings choose; then the same applied to the crypto library.
int SelectStartupFIPSMode(const FileLocation& masthead);
int SelectAndApplyFIPSMode(const FileLocation& masthead);
// 13: masthead location, FIPS mode and the crypto library. False after the
// lines of a failure ("... Exiting.") have been logged.
bool SetUpCryptoLibrary();
// 14: false after "SQLite threadsafe is disabled. Exiting." has been logged.
bool CheckSQLiteThreadSafety();
// 15 (failures logged, not fatal), 16, 17 (failures logged, not fatal).
void RegisterCertificateProvider();
void ProtectSettings();
// 17 is UpdateProxyKeys (http/client/ProxyConfiguration.h).

// The long-lived objects, tasks and the server run.
void MigrateAndOpenRegistrationList();
// The gather options, the site URL map and the gather state, from the mirror inbox.
void OpenGatherOptionsAndSiteMap(RelayObjects& objects);
// The process-wide revocation store from its file (GetRevocationListLocation).
void LoadRevocationLists();
void ApplyMastheadCryptoSettings(HTTPServerConfiguration& configuration);
void BuildRelayObjects(RelayObjects& objects);
void HookUpDownloadManager();
// The gather thread "GatherMain", which also drives the download manager's
// passes (without a download manager they run on their own thread).
void StartGatherThread(RelayObjects& objects);
// The upload manager and the upload settings, into the objects; the chunks
// a stopped relay was receiving are removed.
void StartUploadManager(RelayObjects& objects);
// 11 of the object graph: the document root with its "ConnectivityTest" file.
void CreateConnectivityTestFile(const FileLocation& documentRoot);
void RegisterRelayTasks(TaskScheduler& scheduler, RelayObjects& objects);
// Serves HTTP until ProcessStopEvent ends the server loop. Returns false at
// once (after a critical line) when it cannot start; true once stopped, also
// when the stop came while it still waited for its port.
bool RunPlugins(HTTPServerConfiguration& configuration, RelayObjects& objects);
// Shutdown: the revocation store back to its file.
void SaveRevocationLists();
