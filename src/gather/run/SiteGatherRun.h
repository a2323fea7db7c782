#pragma once
// SiteGatherRun: one gather of one site from the parent, on a thread of its
// own. The run asks the parent's gather service for the site's signed file
// list, decides whether there is anything new, verifies the list under the
// site's masthead, locks the new version's mirror directory, has the site
// content put in place and checked file by file (SiteContent.h), removes
// versions no longer served and reports exactly one outcome to the gather
// state.
//
//   auto params = std::make_shared<SiteGatherParams>(*state.PopNextRequest());
//   SiteGatherThread(params, options, stopEvent, state, requester);   // never throws
//
// The new version goes into a directory of its own; the served version
// changes only when the gather state commits the new directory after every
// file passed its hash check. Whatever fails before that leaves the version
// clients are served untouched.
//
// Every download after the first goes through GetWithRetry: transfer errors
// of the network kind are tried again twice, after 30 and 60 seconds spent
// waiting on the stop event, so a stop request ends the run at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "gather/GatherState.h"
#include "gather/run/DiffSites.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/Event.h"
#include "sites/filelists/FileListHeaders.h"
#include "sites/masthead/Masthead.h"

class GatherOptionsManager;
class HTTPRequester;
class DirectoryHeaderHandler;
class STDFileList;

VLT_DECLARE_EXCEPTION(GatherFilesInUse, DebuggableException);
VLT_DECLARE_EXCEPTION(EpochReset, NonDumpableDebuggableException);
VLT_DECLARE_EXCEPTION(GatherFinishedEarly, NonDumpableDebuggableException);
VLT_DECLARE_EXCEPTION(NoValidHashAlgorithm, DebuggableException);
VLT_DECLARE_EXCEPTION(NoMastheadMatchesURL, DebuggableException);

class SiteGatherRun {
 public:
  // Creates the gathercache folder and the site's "manydirlists_" folder.
  SiteGatherRun(const SiteGatherParams& params, GatherOptionsManager& options, Event& stopEvent,
                GatherState& gatherState, HTTPRequester& requester, HashAlgorithmList downloadHashAlgorithms);
  SiteGatherRun(const SiteGatherRun&) = delete;
  SiteGatherRun& operator=(const SiteGatherRun&) = delete;

  // The parent's query for the site: the gather service URL, the site URL,
  // the held many-version's digest and the expected version (or the flag
  // that a 404 is expected for a site never gathered).
  std::string MakeGatherRequestURL() const;
  // Sends the gather request into the file; GatherFinishedEarly for an empty
  // answer. Fills the four URLs from the answer's head.
  void RequestSiteFileList(const FileLocation& destination);
  void SendGatherRequest(UStringRef<UTF8> url, const FileLocation& destination, DirectoryHeaderHandler& handler);
  void GetFile(UStringRef<UTF8> url, const FileLocation& destination, UStringRef<UTF8> base);
  void GetWithRetry(std::uint32_t count, std::uint32_t intervalSeconds, UStringRef<UTF8> url,
                    const FileLocation& destination, UStringRef<UTF8> base);
  // GetWithRetry with the run's count and interval.
  void Download(UStringRef<UTF8> url, const FileLocation& destination, UStringRef<UTF8> base) {
    GetWithRetry(retryCount, retryIntervalSeconds, url, destination, base);
  }
  // siteDirectoryURL when the parent named no single full site, else empty.
  CopiedUString<UTF8> AlternateBaseURL() const;
  // Reads and verifies the signed list under the site's masthead.
  void ReadSiteFileList(const FileLocation& source, STDFileList& list, FileListHeaders& headers);

  const SiteGatherParams& params;
  GatherOptionsManager& options;
  Event& stopEvent;
  GatherState& gatherState;
  HTTPRequester& requester;
  FileLocation versionDirectory;
  CopiedUString<UTF8> siteDirectoryURL;
  CopiedUString<UTF8> fullSiteURL;
  CopiedUString<UTF8> allDiffsURL;
  CopiedUString<UTF8> singleFullSiteURL;
  FileLocation gatherCacheFolder;
  FileLocation manyDirListsFolder;
  HashAlgorithmList downloadHashAlgorithms;
  std::uint32_t retryIntervalSeconds = 30;
  std::uint32_t retryCount = 2;
  // The most bytes a download after the gather request may bring (0: no
  // limit); set from the verified list's sizes, so a parent that streams
  // without end is cut off.
  std::uint64_t transferLimit = 0;
  // The version's files shared with the committed version it was built
  // from: already on the disk, so the flush before the commit skips them,
  // and already checked, so the content check does not read them again.
  CommittedLinks committedLinks;

  // Test seams. The wait between tries: true when the stop event ended it
  // (default: a wait on the stop event). The inactivity limit of every
  // transfer (default 30 s).
  std::function<bool(std::int64_t microseconds)> waitForStop;
  std::int64_t inactivityTimeout = 30'000'000;

 private:
  EventInterruptor interruptor_;
};

// The run itself: reports success to the gather state, raises for every
// other ending.
void ProcessSiteGather(SiteGatherRun& run);

// The thread body of one run: every ending becomes one outcome of the gather
// state (none for an action-site epoch reset); nothing escapes. `prepare`
// (may be empty) sees the run before it starts: the tests' seam.
void SiteGatherThread(std::shared_ptr<SiteGatherParams> params, GatherOptionsManager& options, Event& stopEvent,
                      GatherState& gatherState, HTTPRequester& requester,
                      const std::function<void(SiteGatherRun&)>& prepare = {});

// The masthead that verifies the site's lists: the site's own, or for a
// custom or operator site the action site's. Looked up in the registry, then
// loaded from the usual places one file at a time. NoMastheadMatchesURL.
Masthead FindMastheadForURL(std::string_view siteURL);
