#include "gather/run/SiteGatherRun.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "crypto/setup/CurrentTime.h"
#include "encoding/ICUResult.h"
#include "formats/url/URLResolution.h"
#include "foundation/errors/LogSeam.h"
#include "gather/DirectoryHeaderHandler.h"
#include "gather/GatherCacheLock.h"
#include "gather/GatherOptions.h"
#include "gather/MirrorLayout.h"
#include "gather/SiteVersionQueries.h"
#include "gather/run/ComputersRevokedList.h"
#include "gather/run/DiffSites.h"
#include "gather/run/GatherTransfers.h"
#include "gather/run/SiteContent.h"
#include "http/client/HTTPRequester.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/files/MirrorDirectoryLocks.h"
#include "platform/locations/TemporaryLocations.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/FileListMessages.h"
#include "sites/filelists/SitePaths.h"
#include "sites/filelists/SiteURL.h"
#include "sites/masthead/MastheadRegistry.h"
#include "sites/masthead/MastheadSignaturePolicy.h"
#include "sites/trust/SiteContentPolicies.h"

namespace {

void RunLog(const char* category, const std::string& line) {
  if (IsLogCategoryEnabled(MakeRef(category))) LogMessage(MakeRef(category)) << line;
}

std::string Text(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }

bool RunIsZero(const ManyVersion& version) { return version == ManyVersion(); }

// Removes the regular files directly in the directory, so a version gathered
// again starts from nothing; links and directories stay.
void EmptyVersionDirectory(const FileLocation& directory) {
  std::vector<FileLocation> files;
  for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    if (entry.RawKind() == FileStats::kEntry && entry.IsRegularFile()) files.push_back(entry.Location());
  }
  for (const FileLocation& file : files) DeleteFile(file);
}

}  // namespace

SiteGatherRun::SiteGatherRun(const SiteGatherParams& p, GatherOptionsManager& o, Event& stop, GatherState& state,
                             HTTPRequester& r, HashAlgorithmList hashes)
    : params(p),
      options(o),
      stopEvent(stop),
      gatherState(state),
      requester(r),
      gatherCacheFolder(GetGatherCacheFolder()),
      manyDirListsFolder(state.GetManyDirListsFolder(p.siteID)),
      downloadHashAlgorithms(std::move(hashes)),
      interruptor_(stop) {
  waitForStop = [this](std::int64_t microseconds) { return stopEvent.Wait(microseconds); };
}

std::string SiteGatherRun::MakeGatherRequestURL() const {
  std::string url = Text(options.GetParentRelayURL().Ref());
  url += "?url=" + SiteURLQueryValue(AsStringView(params.siteURL.Ref()));
  url += "&ManyVersionSHA1=" + HashNumberList(params.heldManyVersion);
  const ExpectedVersion& expected = params.expectedVersion;
  if (expected.IsSet() && expected.Value() != 0) {
    url += (expected.IsCRC() ? "&ExpectedManyVersionCRC=" : "&ExpectedVersion=") + std::to_string(expected.Value());
  } else if (params.committedVersion == 0 && RunIsZero(params.heldManyVersion)) {
    url += "&Expect404Flag=true";
  }
  return url;
}

void SiteGatherRun::RequestSiteFileList(const FileLocation& destination) {
  const std::string url = MakeGatherRequestURL();
  DirectoryHeaderHandler handler(MakeRef(GatherClientVersion));
  handler.lastServerDate = CopiedUString<UTF8>(MakeRef("<keystonemirror>"));
  handler.clientSiteVersion = static_cast<std::int32_t>(params.committedVersion);
  handler.childSiteVersion = std::max(params.committedVersion, params.childVersion);
  const bool heldLeads = ManyVersion::DominatesAfterFirstDifference(params.heldManyVersion.Components(),
                                                                    params.childManyVersion.Components());
  handler.clientManyVersion =
      CopiedUString<UTF8>(MakeRef(FormatNumberList(heldLeads ? params.heldManyVersion : params.childManyVersion)));
  handler.clientValid = true;
  handler.deploymentSerialNumber = params.serialNumber;
  SendGatherRequest(MakeRef(url), destination, handler);
  // An up-to-date site costs one request with an empty answer.
  if (handler.lengthMissing || handler.contentLength == 0) throw GatherFinishedEarly();
  siteDirectoryURL = RebaseHeaderURL(handler.localAddress.Ref(), MakeRef(url));
  fullSiteURL = RebaseHeaderURL(handler.fullSiteURL.Ref(), MakeRef(url));
  allDiffsURL = RebaseHeaderURL(handler.allDiffsURL.Ref(), MakeRef(url));
  singleFullSiteURL = RebaseHeaderURL(handler.singleFullSiteURL.Ref(), MakeRef(url));
}

void SiteGatherRun::SendGatherRequest(UStringRef<UTF8> url, const FileLocation& destination,
                                      DirectoryHeaderHandler& handler) {
  HTTPRequestOptions requestOptions = MakeGatherRequestOptions(interruptor_);
  requestOptions.inactivityTimeout = inactivityTimeout;
  GetURLWithTime(url, destination, handler, stopEvent, requester, requestOptions, options.GetMaxSiteListBytes());
}

void SiteGatherRun::GetFile(UStringRef<UTF8> url, const FileLocation& destination, UStringRef<UTF8> base) {
  HTTPRequestOptions requestOptions = MakeGatherRequestOptions(interruptor_);
  requestOptions.inactivityTimeout = inactivityTimeout;
  GetURLFromBase(url, destination, base, stopEvent, requester, requestOptions, transferLimit);
}

void SiteGatherRun::GetWithRetry(std::uint32_t count, std::uint32_t intervalSeconds, UStringRef<UTF8> url,
                                 const FileLocation& destination, UStringRef<UTF8> base) {
  for (;;) {
    if (count == 0) {
      GetFile(url, destination, base);
      return;
    }
    std::int32_t code = 0;
    try {
      GetFile(url, destination, base);
      return;
    } catch (const GatherURLFailure& failure) {
      if (!IsRetriedTransferCode(failure.Code())) throw GatherURLFailure::Again(failure);
      code = failure.Code();
    }
    if (waitForStop(static_cast<std::int64_t>(intervalSeconds) * 1'000'000)) throw GatherCancelled();
    RunLog("debug", "cURL error code : " + std::to_string(code) + ". Retrying Get of URL " + Text(url) +
                     " after an interval of " + std::to_string(intervalSeconds) + " seconds");
    --count;
    intervalSeconds *= 2;
  }
}

CopiedUString<UTF8> SiteGatherRun::AlternateBaseURL() const {
  return singleFullSiteURL.IsEmpty() ? siteDirectoryURL : CopiedUString<UTF8>();
}

void SiteGatherRun::ReadSiteFileList(const FileLocation& source, STDFileList& list, FileListHeaders& headers) {
  const std::string url = Text(params.siteURL.Ref());
  const SiteURL site(url);
  const Masthead masthead = FindMastheadForURL(url);
  if (site.IsCustomSite()) {
    CustomSiteSignaturePolicy policy(masthead, site.GetSiteName(), CustomSiteRoleMode::OwnerOrUser);
    ReadSignedFileListFileWithDigestFallback(source, params.committedVersion, list, policy, &headers);
    return;
  }
  const bool authorized = site.IsActionSite() || site.IsOperatorSite();
  const std::uint32_t operatorNumber = site.IsOperatorSite() ? site.GetOperatorNumber() : 0;
  FileListSignaturePolicy policy(authorized, operatorNumber, site.IsOperatorSite(), false, "");
  policy.SetMasthead(masthead);
  ReadSignedFileListFileWithDigestFallback(source, params.committedVersion, list, policy, &headers);
}

Masthead FindMastheadForURL(std::string_view siteURL) {
  try {
    const SiteURL site(siteURL);
    const std::string key =
        site.IsCustomSite() || site.IsOperatorSite() ? MakeActionSiteURL(siteURL) : std::string(siteURL);
    MastheadRegistry& registry = MastheadRegistry::Instance();
    if (registry.Contains(key)) return registry.FindByURL(key);
    std::vector<FileLocation> candidates;
    if (const char* named = std::getenv("VLTClientActionMastheadPath"); named != nullptr && *named != '\0') {
      const FileLocation location = FileLocation::FromLocalPath(named);
      if (Exists(location)) candidates.push_back(location);
    }
    const auto addMatches = [&candidates](const FileLocation& folder, const char* pattern) {
      if (!IsDirectory(folder)) return;
      for (UnixPlatform::FileLoop loop(folder, MakeRef(pattern)); loop.HasEntry(); loop.Next()) {
        candidates.push_back(loop.GetCurrent().Location());
      }
    };
    const FileLocation actionFolder = GetClientActionSiteFolder();
    addMatches(actionFolder, "*.?qdm");
    addMatches(FileLocation::Child(actionFolder.Parent(), MakeRef("__Global")), "*.*qdm");
    addMatches(FileLocation::Child(GetGatherDBDataFolder(), MakeRef("gather")), "*.?qdm");
    for (const FileLocation& candidate : candidates) {
      try {
        registry.LoadFromFile(candidate, SiteMastheads | AcceptRepositorySite | AcceptConsumerSite);
      } catch (...) {
        continue;
      }
      if (registry.Contains(key)) return registry.FindByURL(key);
    }
  } catch (...) {
  }
  throw NoMastheadMatchesURL();
}

void ProcessSiteGather(SiteGatherRun& run) {
  const SiteGatherParams& params = run.params;
  const std::string siteURL = Text(params.siteURL.Ref());
  TemporaryFileLocation answer;
  run.RequestSiteFileList(answer.Location());

  STDFileList list(false);
  FileListHeaders headers;
  try {
    run.ReadSiteFileList(answer.Location(), list, headers);
  } catch (const NotASignedMessage&) {
    std::string line = "Unable to find ( or problems occurred ) with site id for URL: " + siteURL;
    if (params.requesterAddress) line += " - from " + std::string(params.requesterAddress->ToText().View());
    RunLog("critical", line);
    throw;
  }
  if (list.HasActionSiteEpoch() && run.gatherState.SetActionSiteEpoch(params.siteID, list.ActionSiteEpoch())) {
    throw EpochReset();
  }

  run.transferLimit = SizeBound(list, run.options.GetTransferSlackBytes());

  const std::uint32_t version = list.GetVersion();
  const ManyVersion& many = list.SourceVersions();
  const bool integral = RunIsZero(many);
  if (params.corrupted) {
    CleanupCorrupted(run.manyDirListsFolder);
  } else if (integral ? params.committedVersion >= version
                      : ManyVersion::AllComponentsAtLeast(params.heldManyVersion.Components(), many.Components())) {
    throw GatherFinishedEarly();
  }

  const FileLocation sites = GetMirrorSitesFolder();
  run.versionDirectory = GetSiteMirrorDirectory(sites, params.siteID, version, &many);
  MirrorDirectoryLockToken lock;
  try {
    lock.AcquireLock(run.versionDirectory);
  } catch (...) {
    throw GatherFilesInUse();
  }
  if (!params.corrupted) {
    const FileLocation committed = run.gatherState.GetCommittedLocation(params.siteID, nullptr);
    if (FileLocation::Compare(committed, run.versionDirectory) == 0) {
      RunLog("debug", std::to_string(params.siteID) +
                       ": GatherFinishedEarly.  Site location already committed: " + Text(committed.ToText().Ref()));
      throw GatherFinishedEarly();
    }
  }
  if (!Exists(run.versionDirectory)) {
    ForceDirectoryExistence(run.versionDirectory);
  } else {
    EmptyVersionDirectory(run.versionDirectory);
  }

  const FileLocation dirList = FileLocation::Child(run.versionDirectory, MakeRef(MirrorNames::SiteDirList));
  const FileLocation dirListCompressed =
      FileLocation::Child(run.versionDirectory, MakeRef(MirrorNames::SiteDirListCompressed));
  if (integral) {
    ForceCopyFile(answer.Location(), dirListCompressed);
    DecompressFile(dirListCompressed, dirList);
    CheckSha1(run, list, headers);
    DeleteOldMirrorDirectories(
        sites, params.siteID, version,
        params.isMarqueeSite ? run.options.GetNumMarqueeVersionsToServe() : run.options.GetNumVersionsToServe());
  } else {
    {
      // From the list naming it until the content is in the shared store, a
      // sweep of the store must not run: it would take the content for
      // unreferenced.
      GatherCacheLock::Writing storing(GatherCacheLock::Instance());
      ForceCopyFile(answer.Location(), GetManyDirListCompressedPath(run.manyDirListsFolder, many));
      DecompressFile(GetManyDirListCompressedPath(run.manyDirListsFolder, many),
                     GetManyDirListPath(run.manyDirListsFolder, many));
      CheckSha1Many(run, list);
    }
    try {
      run.Download(ResolveURL(MakeRef(MirrorNames::SiteDirListCompressed), run.singleFullSiteURL.Ref()).Ref(),
                   dirListCompressed, run.AlternateBaseURL().Ref());
      DecompressFile(dirListCompressed, dirList);
    } catch (const GatherCancelled&) {
      throw;
    } catch (...) {
      run.Download(ResolveURL(MakeRef(MirrorNames::SiteDirList), run.singleFullSiteURL.Ref()).Ref(), dirList,
                   run.AlternateBaseURL().Ref());
      CompressFile(dirList, dirListCompressed);
    }
    STDFileList single(false);
    FileListHeaders singleHeaders;
    run.ReadSiteFileList(dirList, single, singleHeaders);
    VLT_REQUIRE(list.GetVersion() == single.GetVersion());
    CheckSha1(run, single, singleHeaders);
    DeleteOldManyMirrorDirectories(run.manyDirListsFolder, sites, params.siteID, run.options.GetNumVersionsToServe());
  }
  // Content files were written without waiting for the disk one by one;
  // the version reaches the disk as a whole before anything refers to it.
  // An integral version's gather writes nothing outside its directory, so
  // flushing that directory is enough; a many-version gather also fills the
  // shared store and the site's list folder, and flushes the file system.
  if (integral) {
    FlushVersionToDisk(run.versionDirectory, run.committedLinks.files);
  } else {
    FlushToDisk(run.versionDirectory);
  }
  // The action site's list of revoked computers takes effect with the
  // version that carries it: installed from the verified copy before the
  // commit, so a list that cannot be installed fails the gather instead.
  if (SiteURL(siteURL).IsActionSite()) InstallComputersRevokedList(list, run.versionDirectory);
  if (run.gatherState.SuccessfulSiteGather(params.siteID, MakeRef("Gather successful."), version, many,
                                           params.expectedVersion, run.versionDirectory)) {
    return;
  }
  // Cleanup removed the site while it was gathered (leaving this directory,
  // which the run held locked). Nothing names the copy any more, so it goes
  // now rather than stay on disk for good.
  RunLog("debug", std::to_string(params.siteID) + ": site removed during its gather; erasing " +
                      Text(run.versionDirectory.ToText().Ref()));
  if (!integral) {
    ForceNonexistence(GetManyDirListPath(run.manyDirListsFolder, many));
    ForceNonexistence(GetManyDirListCompressedPath(run.manyDirListsFolder, many));
  }
  DeleteRecursive(run.versionDirectory);
}

void SiteGatherThread(std::shared_ptr<SiteGatherParams> params, GatherOptionsManager& options, Event& stopEvent,
                      GatherState& gatherState, HTTPRequester& requester,
                      const std::function<void(SiteGatherRun&)>& prepare) {
  const std::uint32_t siteID = params->siteID;
  const ExpectedVersion expected = params->expectedVersion;
  const IPAddress* requesterAddress = params->requesterAddress ? &*params->requesterAddress : nullptr;
  // An outcome that cannot be recorded is logged; the thread ends either way.
  try {
    try {
      RunLog("debug", "Beginning gather of site " + Text(params->siteURL.Ref()));
      SiteGatherRun run(*params, options, stopEvent, gatherState, requester,
                        AllowedHashAlgorithms::Instance().GetDownloadAlgorithms());
      if (prepare) prepare(run);
      ProcessSiteGather(run);
    } catch (const GatherFilesInUse&) {
      gatherState.RetrySiteGather(siteID, expected,
                                  MakeRef("Files in use by some other process.  Will try again later."));
    } catch (const InvalidActionSiteEpoch&) {
      gatherState.FailedSiteGather(
          siteID, expected,
          MakeRef("Discarding site (id " + std::to_string(siteID) + ") because it has an invalid action site epoch."),
          requesterAddress);
    } catch (const EpochReset&) {
    } catch (const GatherCancelled&) {
      gatherState.FailedSiteGather(siteID, expected, MakeRef("Gather cancelled by stop request."), requesterAddress);
    } catch (const GatherFinishedEarly&) {
      gatherState.GatheredSameVersion(siteID, expected, MakeRef("Already have latest version of site."));
    } catch (const ICUResult&) {
      gatherState.FailedSiteGather(
          siteID, expected,
          MakeRef("WARNING: gathering attempt of site with id: " + std::to_string(siteID) +
                  " failed due to an encoding error. If forcibly gathered, this site version could result "
                  "unreliable.\r\n" +
                  Text(CurrentExceptionMessage().Ref())),
          requesterAddress);
    } catch (...) {
      gatherState.FailedSiteGather(siteID, expected, CurrentExceptionMessage().Ref(), requesterAddress);
    }
  } catch (...) {
    RunLog("critical", std::to_string(siteID) + ": " + Text(CurrentExceptionMessage().Ref()));
  }
}
