/*
 * Turns stored settings into values the gather code can use: numbers with defaults and bounds,
 * times in microseconds, sizes in bytes, and folders. The manager's getters mostly go through
 * Number, YesNo and Text, which take the lock and read a client setting by its full key. Others
 * use Typed, which builds its setting from application, module and variable and leaves locking to
 * the caller. Folder functions start from a setting or a default root, extend it with Join, and
 * wrap the result in Created where the folder has to exist.
 */
#include "gather/GatherOptions.h"

#include <string>

#include "crypto/digests/HashValue.h"
#include "platform/files/FileOperations.h"
#include "platform/locations/RootedPath.h"
#include "settings/ConfigurationFiles.h"
#include "settings/SettingsSections.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"

namespace {

// Time getters return 64-bit microseconds, whatever unit the setting itself is stored in.
constexpr std::int64_t MicrosecondsPerSecond = 1'000'000;
constexpr std::int64_t MicrosecondsPerMinute = 60 * MicrosecondsPerSecond;

FileLocation Join(const FileLocation& parent, const char* name) { return FileLocation::Child(parent, MakeRef(name)); }

// The directory is asked for on every call, not once per process, so a folder removed while the
// relay runs is requested again at the next use.
FileLocation Created(FileLocation location) {
  ForceDirectoryExistenceUnchecked(location);
  return location;
}

// A typed setting of scope 2 ("_{app}_{mod}_{var}"), default when absent.
std::uint32_t Typed(const char* application, const char* module, const char* variable, std::uint32_t defaultValue) {
  // Neither a lock nor a maximum is applied here. Manager getters hold mutex_ around this call,
  // and the number comes back without any unit conversion.
  return ConfigurationNumber(2, application, module, variable, defaultValue).Value();
}

// The product needs 64 bits: 72 minutes are 4,320,000,000 microseconds, already too many for 32
// bits. The largest 32-bit input gives about 2.6e17, which still fits.
std::int64_t Minutes(std::uint32_t value) { return static_cast<std::int64_t>(value) * MicrosecondsPerMinute; }

// Throws at the first byte outside ASCII: 0x7F passes and 0x80 does not. Empty text passes, so an
// unset URL is no error here.
void RejectNonAscii(const CopiedUString<UTF8>& text) {
  for (const std::uint8_t* p = text.Ref().Begin(); p != text.Ref().End(); ++p) {
    if (*p >= 0x80) throw URLPathNonAscii();
  }
}

// A location setting: its path when set, else the default built by `fallback`.
template <class Fallback>
FileLocation ServerFolder(const char* module, const char* variable, Fallback fallback) {
  // A setting that is present but empty counts as unset. The fallback runs only in that case, so a
  // default whose own storage folder is missing cannot disturb a configured path.
  CopiedUString<UTF8> text;
  ReadSettingString(1, MakeRef("Keystone Server"), MakeRef(module), MakeRef(variable), text);
  if (!text.IsEmpty()) return FileLocation(text.Ref());
  return fallback();
}

// The same rule as ServerFolder, but in scope 2 and under the application the caller names.
template <class Fallback>
FileLocation ClientFolder(const char* application, const char* module, const char* variable, Fallback fallback) {
  CopiedUString<UTF8> text;
  ReadSettingString(2, MakeRef(application), MakeRef(module), MakeRef(variable), text);
  if (!text.IsEmpty()) return FileLocation(text.Ref());
  return fallback();
}

}  // namespace

// ---- reading -------------------------------------------------------------------

std::uint32_t GatherOptionsManager::Number(const char* key, std::uint32_t defaultValue, std::uint32_t maximum) const {
  // The lock spans the read and any correction written back. It may already be held by this
  // thread, as GetMaxSiteListBytes does not but HasHashIndex does for its YesNo calls.
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  std::uint32_t value = defaultValue;
  // The default is passed twice: as the starting value of the variable and as the value the reader
  // falls back on.
  ReadClientSettingNumber(MakeRef(key), value, 0, maximum, defaultValue);
  return value;
}

bool GatherOptionsManager::YesNo(const char* key, bool defaultValue) const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  bool value = defaultValue;
  ReadClientSettingBool(MakeRef(key), value, defaultValue);
  return value;
}

CopiedUString<UTF8> GatherOptionsManager::Text(const char* key) const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  CopiedUString<UTF8> text;
  // Whether the key was found is dropped here. Getters that treat an absent key differently from
  // an empty one, such as GetThrottleGroup, call ReadClientSetting themselves.
  ReadClientSetting(MakeRef(key), text);
  return text;
}

// ---- download folders ------------------------------------------------------------

FileLocation GatherOptionsManager::GetDownloadStateDatabaseLocation() const {
  return Join(GetMirrorConfigFolder(), "DownloadState.db");
}
FileLocation GatherOptionsManager::GetDownloadPluginsDatabaseLocation() const {
  return Join(GetMirrorConfigFolder(), "DownloadPlugins.db");
}
FileLocation GatherOptionsManager::GetDownloadCacheDatabaseLocation() const {
  return Join(GetMirrorConfigFolder(), "DownloadCache.db");
}
FileLocation GatherOptionsManager::GetWhitelistLocation() const {
  return Join(GetMirrorConfigFolder(), "DownloadWhitelist.txt");
}

FileLocation GatherOptionsManager::GetDownloadsDirectory() const {
  // This root has its own client setting and is not taken from GetWWWRootFolder, so the two can
  // point to different places. With the setting unset, downloads lie in
  // /var/opt/VLTRelay/wwwrootvlt/vxmirror/downloads.
  const FileLocation root = ClientFolder("VLTRelay", "HTTPServer", "ServerRootPath", [] {
    return FileLocation(MakeRef(UnixPlatform::RootedPath("/var/opt/VLTRelay/wwwrootvlt")));
  });
  return Join(Join(root, "vxmirror"), "downloads");
}

FileLocation GatherOptionsManager::GetCacheDirectory() const { return Created(Join(GetDownloadsDirectory(), "sha1")); }
FileLocation GatherOptionsManager::GetActionURLsDirectory() const { return Join(GetDownloadsDirectory(), "ActionURLs"); }
FileLocation GatherOptionsManager::GetActiveDownloadsDirectory() const {
  return Created(Join(GetDownloadsDirectory(), "ActiveDownloads"));
}

FileLocation GatherOptionsManager::GetProgressFileLocation(const DownloadRequestTarget& target) const {
  // The directory is created on the way, so a progress file can be placed there at once.
  return ProgressFileIn(GetActiveDownloadsDirectory(), target);
}

CopiedUString<UTF8> GatherOptionsManager::GetDownloadsURLPath() const {
  // These URL parts repeat the "vxmirror" and "downloads" that GetDownloadsDirectory joins to the
  // root, and the two builders below spell them out again. A change to one needs the same change
  // in the others.
  return CopiedUString<UTF8>(MakeRef("/vxmirror/downloads"));
}

CopiedUString<UTF8> GatherOptionsManager::GetCachedFileURLPath(const OpenSSLHashValue& hash) const {
  std::string path = "/vxmirror/downloads/";
  path += AsStringView(hash.AlgorithmName().Ref());
  path += '/';
  path += AsStringView(hash.ToHexString().Ref());
  return CopiedUString<UTF8>(MakeRef(path));
}

CopiedUString<UTF8> GatherOptionsManager::GetActionURLsFileURLPath(std::uint32_t actionID) const {
  // Action 7 gives /vxmirror/downloads/ActionURLs/dl_7. The middle part matches the folder name in
  // GetActionURLsDirectory.
  return CopiedUString<UTF8>(MakeRef("/vxmirror/downloads/ActionURLs/dl_" + std::to_string(actionID)));
}

// ---- download values ------------------------------------------------------------

std::uint32_t GatherOptionsManager::GetRetryLimit() const { return Number("_VLTGather_Download_RetryLimit", 5); }
std::int64_t GatherOptionsManager::GetRetryInterval() const {
  // The default of 10 minutes comes back as 600,000,000.
  return Minutes(Number("_VLTGather_Download_RetryMinutes", 10));
}
std::uint32_t GatherOptionsManager::GetMaxDownloadJobs() const {
  // The default is the largest 32-bit number, in effect no limit on jobs.
  return Number("_VLTGather_Download_MaxDownloadJobs", 4294967295u);
}
std::uint64_t GatherOptionsManager::GetCacheLimit() const {
  // Widening has to come before the multiplication: 4096 MB are 4,294,967,296 bytes, which would
  // wrap to 0 in 32 bits. The default of 1024 gives 1,073,741,824.
  return static_cast<std::uint64_t>(Number("_VLTGather_Download_CacheLimitMB", 1024)) * 1'048'576u;
}
bool GatherOptionsManager::GetUseDownloadService() const { return YesNo("_VLTGather_Comm_UseDownloadService", false); }
bool GatherOptionsManager::GetUseUrlMoniker() const { return YesNo("_VLTGather_Comm_UseUrlMoniker", true); }
bool GatherOptionsManager::GetCheckParentFlag() const { return YesNo("_VLTGather_Download_CheckParentFlag", true); }
bool GatherOptionsManager::GetCheckInternetFlag() const {
  return YesNo("_VLTGather_Download_CheckInternetFlag", true);
}
std::int64_t GatherOptionsManager::GetInactivityTimeout() const {
  // This setting is in seconds, unlike the retry interval: 30 becomes 30,000,000.
  return static_cast<std::int64_t>(Number("_VLTGather_Download_InactivityTimeout", 30)) * MicrosecondsPerSecond;
}

DownloadThrottleSettings GatherOptionsManager::GetDynamicThrottleSettings() const {
  // Going through the single getters gives the record the same defaults and the same percentage
  // bound of 100 that direct callers see.
  DownloadThrottleSettings settings;
  settings.Dynamic.percentage = GetDynamicThrottlePercentage();
  settings.Dynamic.minBytesPerSecond = GetDynamicThrottleMinBytesPerSecond();
  settings.Dynamic.maxBytesPerSecond = GetDynamicThrottleMaxBytesPerSecond();
  settings.Dynamic.enabled = GetDynamicThrottleEnabled();
  settings.ThrottleGroup = GetThrottleGroup();
  settings.LimitBytesPerSecond = GetLimitBytesPerSecond();
  return settings;
}

// ---- indexes ----------------------------------------------------------------------

bool GatherOptionsManager::HasHashIndex() const {
  // Held over both reads so that the choice of name and the value belong together with respect to
  // other locked getters. YesNo locks again on this thread, which a non-recursive mutex would not
  // allow.
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  CopiedUString<UTF8> ignored;
  // The older name counts only while the newer one is absent; a present but
  // unreadable newer value still wins and gives its default.
  if (!ReadClientSetting(MakeRef("_VLTGather_Download_HasHashIndex"), ignored)) {
    return YesNo("_VLTGather_Download_HasSha1Index", false);
  }
  return YesNo("_VLTGather_Download_HasHashIndex", false);
}
bool GatherOptionsManager::HasUrlIndex() const { return YesNo("_VLTGather_Download_HasUrlIndex", false); }
FileLocation GatherOptionsManager::GetHashIndexPath() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  CopiedUString<UTF8> text;
  // The older name is consulted only when the newer one is absent; a newer value that is present
  // but empty still wins.
  if (!ReadClientSetting(MakeRef("_VLTGather_Download_HashIndexPath"), text)) {
    ReadClientSetting(MakeRef("_VLTGather_Download_Sha1IndexPath"), text);
  }
  return FileLocation(text.Ref());
}
FileLocation GatherOptionsManager::GetUrlIndexPath() const {
  return FileLocation(Text("_VLTGather_Download_UrlIndexPath").Ref());
}
FileLocation GatherOptionsManager::GetIndexerTriggerPath() const {
  return FileLocation(Text("_VLTGather_Indexer_TriggerPath").Ref());
}
std::uint32_t GatherOptionsManager::GetIndexerWaitTime() const { return Number("_VLTGather_Indexer_WaitTime", 32); }

// ---- gather values ------------------------------------------------------------------

std::uint32_t GatherOptionsManager::GetLimitBytesPerSecond() const {
  return Number("_VLTGather_Download_LimitBytesPerSecond", 0);
}
CopiedUString<UTF8> GatherOptionsManager::GetThrottleGroup() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  CopiedUString<UTF8> text;
  // The default group applies only when the key is absent. A key stored with empty text returns
  // empty text.
  if (!ReadClientSetting(MakeRef("_VLTGather_Download_ThrottleGroup"), text)) {
    return CopiedUString<UTF8>(MakeRef("ipaddress"));
  }
  return text;
}
bool GatherOptionsManager::GetDynamicThrottleEnabled() const {
  // Read as a number, not through YesNo: 0 is off and any other number is on.
  return Number("_VLTGather_Download_DynamicThrottleEnabled", 0) != 0;
}
std::uint32_t GatherOptionsManager::GetDynamicThrottleMaxBytesPerSecond() const {
  // Together with the minimum's default of 0, this default leaves the rate without an effective
  // floor or ceiling.
  return Number("_VLTGather_Download_DynamicThrottleMaxBytesPerSecond", 4294967295u);
}
std::uint32_t GatherOptionsManager::GetDynamicThrottleMinBytesPerSecond() const {
  return Number("_VLTGather_Download_DynamicThrottleMinBytesPerSecond", 0);
}
std::uint32_t GatherOptionsManager::GetDynamicThrottlePercentage() const {
  return Number("_VLTGather_Download_DynamicThrottlePercentage", 0, 100);
}
std::uint32_t GatherOptionsManager::GetNumVersionsToServe() const {
  return Number("_VLTGather_Download_NumVersionsToServe", 7);
}
// A stored 0 would refuse every answer; it reads as the default.
std::uint64_t GatherOptionsManager::GetMaxSiteListBytes() const {
  // The bound keeps the result at or below 2^40 bytes, and the default of 256 gives 268,435,456.
  const std::uint32_t megabytes = Number("_VLTGather_Download_MaxSiteListMB", 256, 1'048'576);
  // The braces widen the number before the shift; 4096 shifted by 20 in 32 bits would be 0.
  return std::uint64_t{megabytes == 0 ? 256u : megabytes} << 20;
}
std::uint64_t GatherOptionsManager::GetTransferSlackBytes() const {
  // A stored 0 is kept here and means no slack at all, unlike in GetMaxSiteListBytes.
  return std::uint64_t{Number("_VLTGather_Download_TransferSlackMB", 256, 1'048'576)} << 20;
}
std::uint32_t GatherOptionsManager::GetMaxNewSiteIDsPerRequester() const {
  const std::uint32_t bound = Number("_VLTGather_Mirror_MaxNewSiteIDsPerRequester", 2'000);
  // Number accepts 0 as within its range, so the replacement has to happen here. It affects only
  // the returned value; the stored 0 stays in the file.
  return bound == 0 ? 2'000 : bound;
}
std::uint32_t GatherOptionsManager::GetMaxSiteIDs() const {
  const std::uint32_t bound = Number("_VLTGather_Mirror_MaxSiteIDs", 20'000);
  return bound == 0 ? 20'000 : bound;
}
std::uint32_t GatherOptionsManager::GetNumMarqueeVersionsToServe() const {
  return Number("_VLTGather_Download_NumMarqueeVersionsToServe", 1);
}
std::uint32_t GatherOptionsManager::GetDiffCacheLimitMB() const {
  return Number("_VLTGather_Download_DiffCacheLimitMB", 4);
}
bool GatherOptionsManager::GetLogGatherFailedAsError() const {
  return Number("_VLTGather_Log_GatherFailedAsError", 1) != 0;
}
// The maximum equals the default, so the values a caller has to handle are 0, 1 and 2.
std::uint32_t GatherOptionsManager::GetUseHttps() const { return Number("_VLTGather_Use_Https", 2, 2); }
bool GatherOptionsManager::GetRefreshGatherOnFileError() const {
  return YesNo("_VLTGather_RefreshGatherOnFileError", false);
}

CopiedUString<UTF8> GatherOptionsManager::GetParentRelayURL() const {
  CopiedUString<UTF8> text = Text("_VLTGather_Comm_ParentRelayURL");
  // The check runs on each call, so a bad setting keeps throwing until it is edited. Callers must
  // be ready for URLPathNonAscii as well as for an empty text.
  RejectNonAscii(text);
  return text;
}

CopiedUString<UTF8> GatherOptionsManager::GetDownloadMirrorURL() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  bool found = false;
  CopiedUString<UTF8> text = GetGatherServiceSettings().GetString(MakeRef("DownloadMirror URL"), found);
  RejectNonAscii(text);
  return text;
}

std::uint32_t GatherOptionsManager::GetConnectivityTestResult() const {
  bool found = false;
  return GetGatherServiceSettings().GetNumber(MakeRef("ConnectivityTestResult"), found);
}

void GatherOptionsManager::SetConnectivityTestResult(std::uint32_t result) const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  try {
    GetGatherServiceSettings().SetNumber(MakeRef("ConnectivityTestResult"), result);
  } catch (...) {
    // The result is advisory; the next test writes it again.
  }
}

std::int64_t GatherOptionsManager::GetConnectivitySuccessInterval() const {
  // Typed takes no lock, so this getter and the ones below that use it take it themselves.
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return Minutes(Typed("VLTGather", "ConnectivityTest", "SuccessInterval", 10));
}
std::int64_t GatherOptionsManager::GetConnectivityFailureInterval() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return Minutes(Typed("VLTGather", "ConnectivityTest", "FailureInterval", 1));
}
std::int64_t GatherOptionsManager::GetPreGatherThreshold() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // The default of 1440 minutes is one day, 86,400,000,000 microseconds.
  return Minutes(Typed("VLTGather", "Mirror", "PreGatherThresholdMinutes", 1440));
}
std::int64_t GatherOptionsManager::GetSiteVersionPollingPeriod() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return Minutes(Typed("VLTGather", "Mirror", "SiteVersionPollingPeriod", 30));
}
std::int64_t GatherOptionsManager::GetActiveLoopDelay() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Milliseconds to microseconds: the default 1000 becomes 1,000,000. The cast comes first because
  // from 4,294,968 ms on the product no longer fits in 32 bits.
  return static_cast<std::int64_t>(Typed("VLTGather", "Mirror", "ActiveLoopDelayMilliseconds", 1000)) * 1000;
}
std::int64_t GatherOptionsManager::GetInactiveLoopDelay() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return static_cast<std::int64_t>(Typed("VLTGather", "Mirror", "InactiveLoopDelayMilliseconds", 3000)) * 1000;
}
std::uint32_t GatherOptionsManager::GetResolveVersionConflicts() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // The application here is VLTRelay, so the setting's name starts with _VLTRelay_GatherMirror,
  // not with _VLTGather.
  return Typed("VLTRelay", "GatherMirror", "ResolveVersionConflicts", 1);
}
std::int64_t GatherOptionsManager::GetUpstreamCheckPeriod() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return Minutes(Typed("VLTRelay", "GatherMirror", "UpstreamCheckPeriodMinutes", 360));
}

FileLocation GatherOptionsManager::GetCACertLocation() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  FileLocation fallback;
  // The default depends on a server folder that may not be configured. Catching that leaves the
  // fallback empty and lets the read below still find an explicit _VLTGather_CACert; without the
  // catch, a machine lacking the folder could not use its configured bundle.
  try {
    fallback = Join(GetServerReferenceFolder(), "ca-bundle.crt");
  } catch (const MissingRegistrySetting&) {
  }
  FileLocation location;
  ReadLocationSetting(MakeRef("_VLTGather_CACert"), location, fallback);
  return location;
}
bool GatherOptionsManager::GetCAVerifyStrict() const { return YesNo("_VLTGather_CAVerifyStrict", false); }
bool GatherOptionsManager::GetOcspVerify() const { return YesNo("_VLTGather_OcspVerify", false); }
bool GatherOptionsManager::GetUnsubscribeSiteOnDBError() const {
  return YesNo("_VLTGather_UnsubscribeSiteOnDBError", false);
}
std::uint32_t GatherOptionsManager::GetActiveReportTimeThreshold() const {
  return Number("_VLTGather_ActiveReportTimeThreshold", 2592000);
}
bool GatherOptionsManager::GetBroadcastPings() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // The reload has to precede the read, or the value could come from configuration loaded earlier.
  // Both happen under the same lock.
  ReloadConfigFiles();
  return Typed("VLTGather", "Download", "BroadcastPings", 1) != 0;
}

// ---- free functions -------------------------------------------------------------------

FileLocation GetWWWRootFolder() {
  // The module name is empty for this setting. Created wraps the configured path as well as the
  // default, so either one is made to exist.
  return Created(ServerFolder("", "wwwRootFolder", [] { return Join(GetServerStoragePath(), "wwwrootvlt"); }));
}
// With the root setting unset and a storage path of /srv, this is
// /srv/wwwrootvlt/vxmirror/vxsites. The gather cache and the diff cache are siblings inside it.
FileLocation GetMirrorSitesFolder() { return Created(Join(Join(GetWWWRootFolder(), "vxmirror"), "vxsites")); }
FileLocation GetGatherCacheFolder() { return Created(Join(GetMirrorSitesFolder(), "gathercache")); }
FileLocation GetDiffCacheFolder() { return Created(Join(GetMirrorSitesFolder(), "DiffCache")); }
FileLocation GetClientActionSiteFolder() {
  return ClientFolder("VLTRelay", "GatherMirror", "ClientActionSiteFolder",
                      [] { return Join(Join(GetClientStoragePath(), "__VLTData"), "actionsite"); });
}
FileLocation GetGatherDBDataFolder() {
  return ServerFolder("GatherDB", "DataDirectoryPath", [] { return Join(GetServerStoragePath(), "GatherDBData"); });
}
FileLocation GetIngestorBufferDir() {
  // The default is computed only when BufferDir is unset, so a configured buffer folder does not
  // need the server storage path.
  return Created(ServerFolder("Ingestor", "BufferDir",
                              [] { return Join(Join(GetServerStoragePath(), "IngestorData"), "BufferDir"); }));
}
FileLocation GetIngestorFastBufferDir() {
  return Created(ServerFolder("Ingestor", "FastBufferDir",
                              [] { return Join(Join(GetServerStoragePath(), "IngestorData"), "FastBufferDir"); }));
}
FileLocation GetUnpackDirectoryPath() {
  // Has no default folder: callers get an empty location and have to test for it before joining a
  // name to it.
  return ClientFolder("VLTRelay", "GatherService", "UnpackDirectoryPath", [] { return FileLocation(); });
}
// Home of the download databases and the whitelist; the inbox below is its sibling.
FileLocation GetMirrorConfigFolder() { return Created(Join(GetMirrorServerDirectory(), "config")); }
FileLocation GetMirrorInboxFolder() { return Created(Join(GetMirrorServerDirectory(), "inbox")); }
std::uint32_t GetRelayPortNumber() { return Typed("VLTRelay", "HTTPServer", "PortNumber", 52311); }
