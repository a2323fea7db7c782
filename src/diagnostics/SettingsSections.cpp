// The settings sections and the relay status section of the diagnostics
// page. Rows read their values when the page is built.
#include <string>
#include <vector>

#include "diagnostics/DiagnosticsPage.h"
#include "diagnostics/DiagnosticsUnits.h"
#include "forwarding/queries/FastQueryStore.h"
#include "forwarding/reports/PostResultsConfiguration.h"
#include "forwarding/uploads/PostFileOptionsManager.h"
#include "forwarding/uploads/UploadManager.h"
#include "foundation/numbers/FloatingPointNumerals.h"
#include "gather/GatherOptions.h"
#include "platform/files/BufferDirCounter.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "registration/ClientRegisterSettings.h"
#include "settings/TypedSettings.h"

using namespace diagnostics_units;

namespace {


// Whole units only: the integer division drops the remainder, so 90,000,000 microseconds in
// minutes shows as 1, not 1.5. The cast to unsigned comes after the division, so the duration must
// not be negative; a negative one would show as a huge number.
std::string In(std::int64_t microseconds, std::int64_t unit) {
  return DiagnosticsNumber(static_cast<std::uint64_t>(microseconds / unit));
}

// Switches held as bool print in the same 1 or 0 form that a numeric setting used as a switch has.
std::string Flag(bool on) { return on ? "1" : "0"; }

// The value is looked up on each call and nothing is kept, so the page follows a changed setting
// the next time it is built.
std::uint32_t Number(std::string_view application, std::string_view module, std::string_view variable,
                     std::uint32_t defaultValue) {
  return ConfigurationNumber(2, application, module, variable, defaultValue).Value();
}

// Free text goes through DiagnosticsText before it becomes a row value. The sections below do the
// same with URLs, the host name and the throttle group; a new row with a text value has to follow
// suit.
std::string Text(std::string_view application, std::string_view module, std::string_view variable) {
  return DiagnosticsText(ConfigurationString(2, application, module, variable, "").Value().Ref());
}

// Label and value are joined into the markup exactly as given, so callers pass fixed labels and
// values already formatted for the page. Text read from a setting would have to go through
// DiagnosticsText first.
std::string FormLine(std::string_view label, const std::string& value) {
  return "<div class=\"formline\"><div class=\"formlabel\">" + std::string(label) +
         "</div><div class=\"forminput\">" + value + "</div></div>";
}

// The same two quantities come in twice: as doubles for the percentage and as integers so that the
// counts print exactly. Callers must pass matching pairs. With a total of 50, a limit of 200 and
// the unit "Files", the part in parentheses reads "( 50 / 200 Files )". A limit of 0 is handed on
// as it is, so that case is left to DiagnosticsPercent.
std::string Fullness(double part, double whole, std::uint64_t total, std::uint64_t limit, std::string_view unit) {
  return DiagnosticsPercent(part, whole) + "% ( " + DiagnosticsNumber(total) + " / " + DiagnosticsNumber(limit) +
         " " + std::string(unit) + " )";
}

}  // namespace

// The defaults written here, such as 100 for RelayWeight, only decide what the page displays. They
// have to agree with the defaults used where each setting takes effect, or the page would
// misreport a relay that leaves the setting out.
std::string RelayControlSettingsSection() {
  const DiagnosticsRow rows[] = {
      {"_VLTClient_Relay_NameOverride", Text("VLTClient", "Relay", "NameOverride")},
      {"_VLTRelay_Register_Affiliation_AdvertisementList",
       Text("VLTRelay", "Register", "Affiliation_AdvertisementList")},
      {"_VLTRelay_Comm_Authenticating", DiagnosticsNumber(Number("VLTRelay", "Comm", "Authenticating", 0))},
      {"_VLTRelay_Selection_AutoSelectableRelay",
       DiagnosticsNumber(Number("VLTRelay", "Selection", "AutoSelectableRelay", 1))},
      {"_VLTRelay_Selection_RelayPriority", DiagnosticsNumber(Number("VLTRelay", "Selection", "RelayPriority", 0))},
      {"_VLTRelay_Selection_RelayWeight", DiagnosticsNumber(Number("VLTRelay", "Selection", "RelayWeight", 100))},
  };
  return SettingsSectionMarkup("RelayControlSettingsSection", "Relay Control Settings", "", rows, std::size(rows));
}

// Most rows come from the configuration object the server runs with, not from a fresh look at the
// settings; WriteMiniDumps and ForceTLS are the two looked up here. The rows are a vector, unlike
// the fixed arrays of the other sections, because some of them are conditional.
std::string HTTPServerSettingsSection(const HTTPServerConfiguration& c) {
  std::vector<DiagnosticsRow> rows;
  // With dynamic throttling off, all four rows are left out, so the page never shows the enabled
  // row as 0. That is why its value can be the constant "1".
  if (c.DynamicThrottleEnabled) {
    // The configuration holds a fraction and the page shows a percentage: 0.25 becomes 25. The
    // text lives in this local, so the row below takes its own std::string copy of the view before
    // the block ends.
    const FloatingPointText percentage = FormatFloatingPoint(c.DynamicThrottlePercentage * 100.0, 1);
    rows.push_back({"_VLTRelay_HTTPServer_DynamicThrottleEnabled", "1"});
    rows.push_back({"_VLTRelay_HTTPServer_DynamicThrottleMaxKBPS", DiagnosticsNumber(c.DynamicThrottleMaxKBPS)});
    rows.push_back({"_VLTRelay_HTTPServer_DynamicThrottleMinKBPS", DiagnosticsNumber(c.DynamicThrottleMinKBPS)});
    rows.push_back({"_VLTRelay_HTTPServer_DynamicThrottlePercentage", std::string(percentage.View())});
  }
  rows.push_back({"_VLTRelay_HTTPServer_HostName", DiagnosticsText(c.HostName.Ref())});
  rows.push_back({"_VLTRelay_HTTPServer_HttpLogExpirationDays", DiagnosticsNumber(c.HttpLogExpirationDays)});
  rows.push_back({"_VLTRelay_HTTPServer_LogFileSizeLimit", DiagnosticsNumber(c.LogFileSizeLimit)});
  rows.push_back({"_VLTRelay_HTTPServer_MaxConnections", DiagnosticsNumber(c.MaxConnections)});
  rows.push_back({"_VLTRelay_HTTPServer_MaxRequestLineLength", DiagnosticsNumber(c.MaxRequestLineLength)});
  rows.push_back({"_VLTRelay_HTTPServer_PortNumber", DiagnosticsNumber(c.PortNumber)});
  // Timeouts are kept in microseconds and shown in whole seconds, so 1,500,000 appears as 1.
  // WriteTimeOut is treated the same way.
  rows.push_back({"_VLTRelay_HTTPServer_ReadTimeOut", In(c.ReadTimeOut, MicrosecondsPerSecond)});
  rows.push_back({"_VLTRelay_HTTPServer_ThrottleKBPS", DiagnosticsNumber(c.ThrottleKBPS)});
  rows.push_back({"_VLTRelay_HTTPServer_UseKeepAlive", Flag(c.UseKeepAlive)});
  rows.push_back({"_VLTRelay_HTTPServer_UseSSLFlag", Flag(c.UseSSLFlag)});
  // Read through LoadRequireTLS13, the counterpart of the StoreRequireTLS13 call in
  // TakeOverMastheadTLS13Demand. ServePage runs that takeover before it builds the page, so this
  // row already reflects the demand of the current masthead.
  rows.push_back({"_VLTRelay_HTTPServer_RequireTLS13", Flag(LoadRequireTLS13(c))});
  rows.push_back({"_VLTRelay_HTTPServer_WriteTimeOut", In(c.WriteTimeOut, MicrosecondsPerSecond)});
  rows.push_back({"_VLTRelay_HTTPServer_WriteMiniDumps",
                  DiagnosticsNumber(Number("VLTRelay", "HTTPServer", "WriteMiniDumps", 0))});
  // This setting belongs to VLTServer, not VLTRelay, and gets a row only when it is nonzero. The
  // row prints the number itself instead of a flag, so a value of 2 shows as 2.
  if (Number("VLTServer", "HTTPServer", "ForceTLS", 0) != 0) {
    rows.push_back({"_VLTServer_HTTPServer_ForceTLS", DiagnosticsNumber(Number("VLTServer", "HTTPServer", "ForceTLS", 0))});
  }
  return SettingsSectionMarkup("HTTPServerSettingsSection", "HTTPServer Settings", "", rows.data(), rows.size());
}

std::string GatherSettingsSection(const GatherOptionsManager& o) {
  // Units differ from row to row, so check the getter before copying a line. The cache limit is in
  // bytes and is shifted down to MB (1,073,741,824 >> 20 is 1024), while the diff cache limit is
  // already in MB. Durations are divided into minutes, seconds or milliseconds, but the indexer
  // wait time is printed unconverted. The throttle percentage is also printed as it is, without
  // the factor of 100 used in the HTTP server section.
  const DiagnosticsRow rows[] = {
      {"ConnectivityTestResult", DiagnosticsNumber(o.GetConnectivityTestResult())},
      {"DownloadMirror URL", DiagnosticsText(o.GetDownloadMirrorURL().Ref())},
      {"_VLTGather_ConnectivityTest_SuccessInterval", In(o.GetConnectivitySuccessInterval(), MicrosecondsPerMinute)},
      {"_VLTGather_ConnectivityTest_FailureInterval", In(o.GetConnectivityFailureInterval(), MicrosecondsPerMinute)},
      {"_VLTGather_Comm_ParentRelayURL", DiagnosticsText(o.GetParentRelayURL().Ref())},
      {"_VLTGather_Comm_UseUrlMoniker", Flag(o.GetUseUrlMoniker())},
      {"_VLTGather_Comm_UseDownloadService", Flag(o.GetUseDownloadService())},
      {"_VLTGather_Download_CacheLimitMB", DiagnosticsNumber(o.GetCacheLimit() >> 20)},
      {"_VLTGather_Download_CheckParentFlag", Flag(o.GetCheckParentFlag())},
      {"_VLTGather_Download_CheckInternetFlag", Flag(o.GetCheckInternetFlag())},
      {"_VLTGather_Download_DiffCacheLimitMB", DiagnosticsNumber(o.GetDiffCacheLimitMB())},
      {"_VLTGather_Download_DynamicThrottleEnabled", Flag(o.GetDynamicThrottleEnabled())},
      {"_VLTGather_Download_DynamicThrottleMaxBytesPerSecond",
       DiagnosticsNumber(o.GetDynamicThrottleMaxBytesPerSecond())},
      {"_VLTGather_Download_DynamicThrottleMinBytesPerSecond",
       DiagnosticsNumber(o.GetDynamicThrottleMinBytesPerSecond())},
      {"_VLTGather_Download_DynamicThrottlePercentage", DiagnosticsNumber(o.GetDynamicThrottlePercentage())},
      {"_VLTGather_Download_HasHashIndex", Flag(o.HasHashIndex())},
      {"_VLTGather_Download_HasUrlIndex", Flag(o.HasUrlIndex())},
      {"_VLTGather_Download_InactivityTimeout", In(o.GetInactivityTimeout(), MicrosecondsPerSecond)},
      {"_VLTGather_Download_LimitBytesPerSecond", DiagnosticsNumber(o.GetLimitBytesPerSecond())},
      {"_VLTGather_Download_MaxDownloadJobs", DiagnosticsNumber(o.GetMaxDownloadJobs())},
      {"_VLTGather_Download_NumVersionsToServe", DiagnosticsNumber(o.GetNumVersionsToServe())},
      {"_VLTGather_Download_RetryLimit", DiagnosticsNumber(o.GetRetryLimit())},
      {"_VLTGather_Download_RetryMinutes", In(o.GetRetryInterval(), MicrosecondsPerMinute)},
      {"_VLTGather_Download_ThrottleGroup", DiagnosticsText(o.GetThrottleGroup().Ref())},
      {"_VLTGather_Indexer_WaitTime", DiagnosticsNumber(o.GetIndexerWaitTime())},
      {"_VLTGather_Mirror_ActiveLoopDelayMilliseconds", In(o.GetActiveLoopDelay(), MicrosecondsPerMillisecond)},
      {"_VLTGather_Mirror_InactiveLoopDelayMilliseconds", In(o.GetInactiveLoopDelay(), MicrosecondsPerMillisecond)},
      {"_VLTGather_Mirror_PreGatherThresholdMinutes", In(o.GetPreGatherThreshold(), MicrosecondsPerMinute)},
      {"_VLTGather_Mirror_SiteVersionPollingPeriod", In(o.GetSiteVersionPollingPeriod(), MicrosecondsPerMinute)},
      {"_VLTGather_Log_GatherFailedAsError", Flag(o.GetLogGatherFailedAsError())},
      {"_VLTRelay_GatherMirror_ResolveVersionConflicts", DiagnosticsNumber(o.GetResolveVersionConflicts())},
      {"_VLTRelay_GatherMirror_UpstreamCheckPeriodMinutes", In(o.GetUpstreamCheckPeriod(), MicrosecondsPerMinute)},
  };
  // The 2 equals the number of leading rows without a "_VLT" name, ConnectivityTestResult and
  // DownloadMirror URL. Check it whenever a row is added, removed or moved at the top of the
  // array.
  return SettingsSectionMarkup("GatherSettingsSection", "Gather Settings", "Keystone Server\\GatherService Settings:",
                               rows, std::size(rows), 2, "VLT Client Settings:");
}

std::string ClientRegisterSettingsSection(const ClientRegisterSettings& s) {
  // GetIntSetting takes the bare setting name, so the name in each call must match the end of its
  // row label by hand. DisableChildUDPMessages shows 1 for any nonzero value. The parent relay URL
  // comes from ReadParentRelayURL, not from the settings object passed in.
  const DiagnosticsRow rows[] = {
      {"_Keystone Server_ClientRegister_BatchCount", DiagnosticsNumber(s.GetIntSetting("BatchCount", 100))},
      {"_Keystone Server_ClientRegister_BatchDelay", In(s.GetBatchDelay(), MicrosecondsPerMillisecond)},
      {"_Keystone Server_ClientRegister_ClientRegistrationExpirationPeriod",
       In(s.GetRegistrationExpirationPeriod(), MicrosecondsPerMinute)},
      {"_Keystone Server_ClientRegister_DisableChildUDPMessages",
       Flag(s.GetIntSetting("DisableChildUDPMessages", 0) != 0)},
      {"_Keystone Server_ClientRegister_MaxChildCount", DiagnosticsNumber(s.GetIntSetting("MaxChildCount", 0))},
      {"_Keystone Server_ClientRegister_MaxChildRelayCount",
       DiagnosticsNumber(s.GetIntSetting("MaxChildRelayCount", 0))},
      {"_Keystone Server_ClientRegister_MinHopEstimateLimit",
       DiagnosticsNumber(s.GetIntSetting("MinHopEstimateLimit", 0))},
      {"_Keystone Server_ClientRegister_MaxHopEstimateLimit",
       DiagnosticsNumber(s.GetIntSetting("MaxHopEstimateLimit", 0))},
      {"_Keystone Server_ClientRegister_MaxRelayPathLength",
       DiagnosticsNumber(s.GetIntSetting("MaxRelayPathLength", 32))},
      {"_Keystone Server_ClientRegister_ParentRelayURL", DiagnosticsText(ReadParentRelayURL().Ref())},
      {"_Keystone Server_ClientRegister_PingRepetitionCount",
       DiagnosticsNumber(s.GetIntSetting("PingRepetitionCount", 1))},
      {"_Keystone Server_ClientRegister_PingRequestPort", DiagnosticsNumber(s.GetClientPingPort())},
      {"_Keystone Server_ClientRegister_UDPMessagePort", DiagnosticsNumber(s.GetIntSetting("UDPMessagePort", 52311))},
  };
  return SettingsSectionMarkup("ClientRegisterSettingsSection", "Client Register Settings", "", rows,
                               std::size(rows));
}

std::string UploadManagerSettingsSection(const PostFileOptionsManager& o) {
  // Both are filled by the call below and printed only when it returns true, so these zeros never
  // reach the page.
  std::uint32_t chunkSize = 0;
  std::uint64_t throttleKBPS = 0;
  // This has to run before the array is initialized, because the last two rows use its results.
  const bool installed = UploadManager::CurrentChunkAndThrottle(chunkSize, throttleKBPS);
  const std::string notApplicable = "not applicable on root server";
  // Chunk size and throttle appear twice on purpose: the PostFile rows show the options, the
  // UploadManager rows what CurrentChunkAndThrottle reports. The PostFile throttle is in bytes per
  // second and is shifted to KB (1,048,576 >> 10 is 1024); the other is already in KB and must not
  // be shifted again.
  const DiagnosticsRow rows[] = {
      {"_VLTRelay_PostFile_ChunkSize", DiagnosticsNumber(o.GetChunkSize())},
      {"_VLTRelay_PostFile_ComputerFolderCount", DiagnosticsNumber(o.GetComputerFolderCount())},
      {"_VLTRelay_PostFile_ThrottleKBPS", DiagnosticsNumber(o.GetThrottleBytesPerSecond() >> 10)},
      {"_VLTRelay_PostFile_TimeoutSeconds", In(o.GetTimeout(), MicrosecondsPerSecond)},
      {"_VLTRelay_UploadManager_BufferDirectoryMaxCount", DiagnosticsNumber(o.GetBufferDirectoryMaxCount())},
      {"_VLTRelay_UploadManager_BufferDirectoryMaxSize", DiagnosticsNumber(o.GetBufferDirectoryMaxSize())},
      {"_VLTRelay_UploadManager_CompressedFileMaxSize", DiagnosticsNumber(o.GetCompressedFileMaxSize())},
      {"_VLTRelay_UploadManager_ChunkSize", installed ? DiagnosticsNumber(chunkSize) : notApplicable},
      {"_VLTRelay_UploadManager_ThrottleKBPS", installed ? DiagnosticsNumber(throttleKBPS) : notApplicable},
  };
  return SettingsSectionMarkup("UploadManagerSettingsSection", "Upload Manager Settings", "", rows,
                               std::size(rows));
}

// Unlike the settings sections, this one reports live state and changes some: the counter is
// refreshed in place, which is why it is not const. An empty `sizing` leaves out the four
// connection lines.
std::string RelayStatusSection(PostResultsConfiguration& configuration, BufferDirCounter& forwarding,
                               std::uint32_t openFileLimit, const std::optional<ConnectionSizing>& sizing) {
  const std::uint32_t maxSize = configuration.BufferDirectoryMaxSize();
  const std::uint32_t maxCount = configuration.BufferDirectoryMaxCount();
  // The count limit goes before the size limit. Both are std::uint32_t, so swapping them would
  // still compile and would test files against bytes.
  const bool overloaded = forwarding.RefreshAndTest(configuration.GetForwardingBufferDirectory(), maxCount, maxSize);
  // Read after RefreshAndTest, so that the totals shown are those of the refresh that decided the
  // overload warning.
  const std::uint64_t totalSize = forwarding.TotalBytes();
  const std::uint64_t totalCount = forwarding.FileCount();

  const std::uint32_t minTime = Number("VLTRelay", "Query", "MinTime", 60);
  // The cast to 64 bits comes before the shift from MB to bytes. In 32 bits a setting of 4096
  // would wrap to 0; here it gives 4,294,967,296. The default of 100 gives 104,857,600.
  const std::uint64_t queryLimit = static_cast<std::uint64_t>(Number("VLTRelay", "Query", "MemoryLimit", 100)) << 20;
  const std::uint64_t resultsLimit = static_cast<std::uint64_t>(Number("VLTRelay", "Query", "ResultsMemoryLimit", 100))
                                     << 20;
  // Each store is asked once, so the percentage and the byte count on its line agree even if
  // queries arrive while the page is being built.
  const std::uint64_t queryBytes = GetFastQueryStore().TotalBytes();
  const std::uint64_t resultBytes = GetFastResultStore().TotalBytes();

  std::string out = "<div class=\"sectiontitle\">Relay Status Information</div><br>";
  out += FormLine("Ingestor File Size Limit:", Fullness(static_cast<double>(totalSize), static_cast<double>(maxSize),
                                                        totalSize, maxSize, "Bytes"));
  out += FormLine("Ingestor File Count Limit:", Fullness(static_cast<double>(totalCount), static_cast<double>(maxCount),
                                                         totalCount, maxCount, "Files"));
  out += FormLine("Max Open File Limit:", DiagnosticsNumber(openFileLimit) + " Files ");
  if (sizing) {
    // The bounds in force, and where one runs below what was asked of it,
    // what it was lowered from and why.
    const auto bound = [&sizing](std::uint64_t used, LoweredBound::Bound which) {
      // The number alone is the whole text unless FindLowered has an entry for this bound. A
      // built-in 1000 cut to 256 by the open file limit reads "256 (lowered from the built-in 1000
      // for the open file limit)".
      std::string text = DiagnosticsNumber(used);
      if (const std::optional<LoweredBound> lowered = FindLowered(*sizing, which)) {
        // A null `setting` marks a bound that no setting gave, and it must be tested because
        // appending a null pointer to a string is undefined. Every reason other than OpenFileLimit
        // gets the quarter-of-the-connections wording, so a new reason needs a branch of its own.
        text += std::string(" (lowered from ") + (lowered->setting != nullptr ? lowered->setting : "the built-in") +
                " " + DiagnosticsNumber(lowered->from) +
                (lowered->reason == LoweredBound::Reason::OpenFileLimit
                     ? " for the open file limit)"
                     : ": one client address holds at most a quarter of the connections)");
      }
      return text;
    };
    const ConnectionBounds& used = sizing->bounds;
    // Each value must be paired with its own enumerator. Nothing checks this, and a mismatch would
    // put one bound's explanation behind another bound's number.
    out += FormLine("Max Connections:", bound(used.connections, LoweredBound::Bound::Connections));
    out += FormLine("Max Connections Per Client:", bound(used.perClient, LoweredBound::Bound::PerClient));
    out += FormLine("Max DMZ Tunnel Streams:", bound(used.tunnelStreams, LoweredBound::Bound::TunnelStreams));
    out += FormLine("Max Transfers To The Parent:", bound(used.transfers, LoweredBound::Bound::Transfers));
  }
  if (overloaded) {
    out += "<div class=\"warning\">Warning! The Ingestor buffer directory is overloaded and new posts will not be "
           "accepted.</div>";
  }
  out += FormLine("Timeout for queries in queue:", DiagnosticsNumber(minTime) + " minutes");
  out += FormLine("Size of queries in queue:", Fullness(static_cast<double>(queryBytes), static_cast<double>(queryLimit),
                                                        queryBytes, queryLimit, "Bytes"));
  out += FormLine("Size of results queue:", Fullness(static_cast<double>(resultBytes),
                                                     static_cast<double>(resultsLimit), resultBytes, resultsLimit,
                                                     "Bytes"));
  // The handler must stay in double quotes, after a space and without a character reference.
  // DiagnosticsContentSecurityPolicy finds it by that form and adds its hash to the policy;
  // otherwise the browser would refuse to run it.
  out += "<br><BUTTON onClick=\"queryChannelEmptyQueues()\">Empty Query Queues</BUTTON><br><br><hr>";
  return out;
}
