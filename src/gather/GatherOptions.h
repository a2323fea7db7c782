#pragma once
// GatherOptionsManager: the one reader of the gather and download settings.
//
// It keeps no values: every getter reads the settings store again, applies
// the option's default, bounds and unit, and returns the result, so an edited
// configuration file takes effect at the next call. Numbers that are not
// numerals or lie above their maximum are corrected and the correction is
// written back (ReadClientSettingNumber), so the file shows what the relay uses.
//
//   GatherOptionsManager options;
//   TimeInterval wait = options.GetRetryInterval();   // minutes in the file, µs here
//   FileLocation inbox = GetMirrorInboxFolder();        // created when missing
//
// The free functions below derive the folders of the mirrored sites and a
// few server-side folders from their settings; they take no lock.
#include <cstdint>
#include <mutex>

#include "downloads/manager/DownloadOptions.h"
#include "foundation/errors/Exceptions.h"
#include "formats/url/URLEncoding.h"  // URLPathNonAscii, shared with the URL codecs
#include "foundation/text/UString.h"
#include "http/client/HTTPRequestOptions.h"
#include "platform/locations/FileLocation.h"

class OpenSSLHashValue;


// The record the download throttling request headers are written from.
struct DownloadThrottleSettings {
  std::uint64_t LimitBytesPerSecond = 0;
  CopiedUString<UTF8> ThrottleGroup;
  DynamicThrottleSettings Dynamic;
};

// What the local hash and URL indexes are and where they lie.
class HashIndexOptions {
 public:
  virtual ~HashIndexOptions() = default;
  virtual FileLocation GetHashIndexPath() const = 0;
  virtual FileLocation GetUrlIndexPath() const = 0;
  virtual FileLocation GetIndexerTriggerPath() const = 0;
  virtual std::uint32_t GetIndexerWaitTime() const = 0;
  virtual bool HasHashIndex() const = 0;
  virtual bool HasUrlIndex() const = 0;
};

class GatherOptionsManager : public DownloadOptions, public HashIndexOptions {
 public:
  GatherOptionsManager() = default;
  GatherOptionsManager(const GatherOptionsManager&) = delete;
  GatherOptionsManager& operator=(const GatherOptionsManager&) = delete;

  // ---- download folders and files -------------------------------------
  // The mirror config folder (created) + "DownloadState.db".
  FileLocation GetDownloadStateDatabaseLocation() const override;
  FileLocation GetDownloadPluginsDatabaseLocation() const;
  FileLocation GetDownloadCacheDatabaseLocation() const;
  // _VLTRelay_HTTPServer_ServerRootPath + "vxmirror" + "downloads"; not created.
  FileLocation GetDownloadsDirectory() const override;
  // "sha1" in the downloads folder, created.
  FileLocation GetCacheDirectory() const override;
  // "ActionURLs" in the downloads folder, not created.
  FileLocation GetActionURLsDirectory() const override;
  // "ActiveDownloads" in the downloads folder, created.
  FileLocation GetActiveDownloadsDirectory() const override;
  FileLocation GetWhitelistLocation() const override;
  FileLocation GetProgressFileLocation(const DownloadRequestTarget& target) const override;
  // "/vxmirror/downloads", "/vxmirror/downloads/{alg}/{hex}", ".../ActionURLs/dl_{id}".
  CopiedUString<UTF8> GetDownloadsURLPath() const;
  CopiedUString<UTF8> GetCachedFileURLPath(const OpenSSLHashValue& hash) const;
  CopiedUString<UTF8> GetActionURLsFileURLPath(std::uint32_t actionID) const;

  // ---- download values --------------------------------------------------
  std::uint32_t GetRetryLimit() const override;
  // Microseconds.
  std::int64_t GetRetryInterval() const override;
  std::uint32_t GetMaxDownloadJobs() const override;
  // Bytes.
  std::uint64_t GetCacheLimit() const;
  std::int64_t GetMinimumCacheAge() const { return 86'400'000'000LL; }
  std::int64_t GetOneHourInterval() const { return 3'600'000'000LL; }
  bool GetUseDownloadService() const;
  bool GetUseUrlMoniker() const;
  bool GetCheckParentFlag() const override;
  bool GetCheckInternetFlag() const override;
  std::int64_t GetInactivityTimeout() const;
  DownloadThrottleSettings GetDynamicThrottleSettings() const;

  // ---- hash and URL indexes --------------------------------------------
  bool HasHashIndex() const override;
  bool HasUrlIndex() const override;
  FileLocation GetUrlIndexPath() const override;
  FileLocation GetHashIndexPath() const override;
  FileLocation GetIndexerTriggerPath() const override;
  std::uint32_t GetIndexerWaitTime() const override;

  // ---- gather values ----------------------------------------------------
  std::uint32_t GetLimitBytesPerSecond() const;
  CopiedUString<UTF8> GetThrottleGroup() const;
  bool GetDynamicThrottleEnabled() const;
  std::uint32_t GetDynamicThrottleMaxBytesPerSecond() const;
  std::uint32_t GetDynamicThrottleMinBytesPerSecond() const;
  std::uint32_t GetDynamicThrottlePercentage() const;
  std::uint32_t GetNumVersionsToServe() const;
  std::uint32_t GetNumMarqueeVersionsToServe() const;
  std::uint32_t GetDiffCacheLimitMB() const;
  bool GetLogGatherFailedAsError() const;
  std::uint32_t GetUseHttps() const;
  bool GetRefreshGatherOnFileError() const;
  // The most bytes the parent's answer to a gather request (the site's
  // signed list) may have before the transfer is cut:
  // _VLTGather_Download_MaxSiteListMB (default 256) × 1,048,576.
  std::uint64_t GetMaxSiteListBytes() const;
  // What a content download of a gather (archive, diff site, list) may have
  // beyond four times the sizes its list declares (an all-diffs archive
  // holds one diff site per older version):
  // _VLTGather_Download_TransferSlackMB (default 256) × 1,048,576.
  std::uint64_t GetTransferSlackBytes() const;
  // Bounds on the site IDs that clients' and child relays' requests make
  // (a new ID is a map entry, a gather record and a request to the parent):
  // new IDs for one requester within an hour,
  // _VLTGather_Mirror_MaxNewSiteIDsPerRequester (default 2,000), and IDs in
  // the map in all, _VLTGather_Mirror_MaxSiteIDs (default 20,000). A
  // deployment's sites (the action site, external, operator and custom
  // sites) number in the hundreds, a large one's in the low thousands, and a
  // child relay asks once for each. A stored 0 reads as the default. A
  // quarter of the map is room kept for this machine, the computers
  // registered through the relay and the deployment's own sites (GatherState).
  std::uint32_t GetMaxNewSiteIDsPerRequester() const;
  std::uint32_t GetMaxSiteIDs() const;
  // URLPathNonAscii when the text holds a byte of 0x80 or above.
  CopiedUString<UTF8> GetParentRelayURL() const;
  CopiedUString<UTF8> GetDownloadMirrorURL() const;
  // Read without the lock.
  std::uint32_t GetConnectivityTestResult() const;
  // A failure of the write is swallowed.
  void SetConnectivityTestResult(std::uint32_t result) const;
  // Microseconds.
  std::int64_t GetConnectivitySuccessInterval() const;
  std::int64_t GetConnectivityFailureInterval() const;
  std::int64_t GetPreGatherThreshold() const;
  std::int64_t GetSiteVersionPollingPeriod() const;
  std::int64_t GetActiveLoopDelay() const;
  std::int64_t GetInactiveLoopDelay() const;
  std::uint32_t GetResolveVersionConflicts() const;
  std::int64_t GetUpstreamCheckPeriod() const;

  FileLocation GetCACertLocation() const;
  bool GetCAVerifyStrict() const;
  bool GetOcspVerify() const;
  bool GetUnsubscribeSiteOnDBError() const;
  std::uint32_t GetActiveReportTimeThreshold() const;
  bool GetBroadcastPings() const;

 private:
  std::uint32_t Number(const char* key, std::uint32_t defaultValue, std::uint32_t maximum = 4294967295u) const;
  bool YesNo(const char* key, bool defaultValue) const;
  CopiedUString<UTF8> Text(const char* key) const;

  // Serialises reads and their write-backs; recursive because one getter
  // may be reached through another.
  mutable std::recursive_mutex mutex_;
};

// ---- folders of the mirrored sites and of the server ----------------------
// Each is read afresh; "created" folders are made to exist with their parents
// on every call. MissingRegistrySetting when a needed storage folder is unset.
FileLocation GetWWWRootFolder();            // created
FileLocation GetMirrorSitesFolder();        // www root + "vxmirror" + "vxsites", created
FileLocation GetGatherCacheFolder();        // sites + "gathercache", created
FileLocation GetDiffCacheFolder();          // sites + "DiffCache", created
FileLocation GetClientActionSiteFolder();   // not created
FileLocation GetGatherDBDataFolder();       // not created
FileLocation GetIngestorBufferDir();        // created
FileLocation GetIngestorFastBufferDir();    // created
FileLocation GetUnpackDirectoryPath();      // empty when unset; not created
FileLocation GetMirrorConfigFolder();       // mirror server directory + "config", created
FileLocation GetMirrorInboxFolder();        // mirror server directory + "inbox", created
std::uint32_t GetRelayPortNumber();
