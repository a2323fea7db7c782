// Removing sites that are no longer gathered, and the stored lists of a
// damaged site. Bookkeeping happens under the gather-state lock; directory
// trees are deleted after it is released, so gathers and plug-ins wait only
// for the records.
#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <vector>
#include <iterator>
#include <map>
#include <string>

#include "crypto/digests/HashValue.h"
#include "crypto/setup/CurrentTime.h"
#include "encoding/DateTime.h"
#include "encoding/TimeText.h"
#include "foundation/errors/LogSeam.h"
#include "gather/GatherCacheLock.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/MirrorLayout.h"
#include "sites/filelists/FileListMessages.h"
#include "sites/filelists/SiteFileList.h"
#include "sites/filelists/SitePaths.h"
#include "gather/URLToGatherIDMap.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/files/MirrorDirectoryLocks.h"

namespace {

void Debug(const std::string& line) {
  if (IsLogCategoryEnabled(MakeRef("debug"))) LogMessage(MakeRef("debug")) << line;
}

std::string PathText(const FileLocation& location) { return std::string(AsStringView(location.ToText().Ref())); }

// Every entry of the sites folder whose name matches the pattern; `who`
// names the operation in the log lines.
void RemoveMatchingEntries(const std::string& pattern, const std::string& who) {
  Debug(who + " delete pattern: " + pattern);
  for (UnixPlatform::FileLoop loop(GetMirrorSitesFolder(), MakeRef(pattern)); loop.HasEntry(); loop.Next()) {
    const FileStats& stats = loop.GetCurrent();
    const FileLocation entry = stats.Location();
    // Plain files and links of the site go too; only a directory has contents.
    if (stats.IsDirectory() && stats.RawKind() != FileStats::kLink) {
      // A gather of the site may be writing its next version here: that
      // directory stays, or the gather would commit a half-deleted copy.
      MirrorDirectoryLockToken inUse;
      try {
        inUse.AcquireLock(entry);
      } catch (...) {
        Debug(who + " task: " + PathText(entry) + " is in use by a gather; left in place");
        continue;
      }
      Debug(who + " task: Erasing " + PathText(entry));
      DeleteRecursive(entry);
    } else {
      Debug(who + " task: Erasing " + PathText(entry));
      ForceNonexistence(entry);
    }
  }
}

// Every entry of the sites folder that belongs to the site, by the kind of
// copy it last held.
void RemoveMirrorDirectories(std::uint32_t siteID, const FileLocation& committedLocation, const std::string& who) {
  const bool keystone = PathText(committedLocation).find("keystonemirror") != std::string::npos;
  RemoveMatchingEntries(
      std::string(keystone ? MirrorNames::KeystonePrefix : MirrorNames::ManyPrefix) + std::to_string(siteID) + "_*",
      who);
}

}  // namespace

void GatherState::RemoveLeftoversOfEndedSite(std::uint32_t siteID) {
  // The site never had a copy: any version directory of either kind, and
  // its lists folder (which every gather run makes), hold only what a
  // failed gather left.
  const std::string id = std::to_string(siteID);
  for (const std::string& pattern : {std::string(MirrorNames::KeystonePrefix) + id + "_*",
                                     std::string(MirrorNames::ManyPrefix) + id + "_*",
                                     std::string(MirrorNames::ManyDirListsPrefix) + id}) {
    try {
      RemoveMatchingEntries(pattern, "FailedSiteGather");
    } catch (...) {
      LogMessage(MakeRef("critical")) << std::string(AsStringView(CurrentExceptionMessage().Ref()));
    }
  }
}

void GatherState::RelaySiteClean(std::uint32_t days) {
  try {
    std::map<std::uint32_t, SiteStatus> marked;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const TimePoint threshold =
          CurrentLocalTimePoint() - static_cast<std::int64_t>(days) * 86'400'000'000LL;
      const ZoneOffset zone = LocalZoneOffset();
      for (const auto& [siteID, record] : sites_) {
        Debug("RelaySiteClean Site ID: " + std::to_string(siteID));
        Debug("RelaySiteClean Site folder: " + PathText(record.committedLocation));
        Debug(std::string("RelaySiteClean Site failing polling: ") + (record.failingPolling ? "1" : "0"));
        Debug("RelaySiteClean Site last requested gather: " +
              std::string(FormatTimePoint(record.lastRequestedTime, zone.seconds, zone.interval).View()));
        if (record.failingPolling && record.lastRequestedTime < threshold) {
          Debug("RelaySiteClean Marked for remove: " + std::string(AsStringView(urlMap_.GetURLText(siteID).Ref())));
          marked.emplace(siteID, record);
        }
      }
      // A site that cannot be removed (its URL pair is gone) ends the
      // removals, but the sites already removed still lose their directories
      // and the state is saved: nothing would name those directories later.
      for (auto it = marked.begin(); it != marked.end(); ++it) {
        try {
          RemoveSite(it->first);
        } catch (...) {
          LogMessage(MakeRef("critical")) << std::string(AsStringView(CurrentExceptionMessage().Ref()));
          // Its record is gone all the same, so its directories go too.
          marked.erase(std::next(it), marked.end());
          break;
        }
      }
      Save();
    }
    for (const auto& [siteID, record] : marked) RemoveMirrorDirectories(siteID, record.committedLocation, "RelaySiteClean");
  } catch (...) {
    LogMessage(MakeRef("critical")) << std::string(AsStringView(CurrentExceptionMessage().Ref()));
  }
}

void GatherState::CleanSiteNow(UStringRef<UTF8> url) {
  try {
    const std::string urlText(AsStringView(url));
    std::uint32_t siteID = 0;
    FileLocation committed;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      siteID = urlMap_.GetID(url);
      if (siteID == 0) {
        Debug("CleanSiteNow no site ID for URL: " + urlText);
        return;
      }
      auto found = sites_.find(siteID);
      if (found == sites_.end()) {
        Debug("CleanSiteNow no site status for URL: " + urlText);
        return;
      }
      committed = found->second.committedLocation;
      Debug("CleanSiteNow Site ID: " + std::to_string(siteID) + " Site folder: " + PathText(committed));
      Debug("CleanSiteNow Marked for remove: " + std::string(AsStringView(urlMap_.GetURLText(siteID).Ref())));
      RemoveSite(siteID);
      Save();
    }
    RemoveMirrorDirectories(siteID, committed, "CleanSiteNow");
  } catch (...) {
    LogMessage(MakeRef("critical")) << std::string(AsStringView(CurrentExceptionMessage().Ref()));
  }
}

void CleanupCorrupted(const FileLocation& manyDirListsFolder) {
  std::vector<FileLocation> doomed;
  for (UnixPlatform::FileLoop loop(manyDirListsFolder); loop.HasEntry(); loop.Next()) {
    const FileStats& stats = loop.GetCurrent();
    // GetKind raises FileItemError for an entry that is gone.
    stats.GetKind();
    if (stats.IsRegularFile()) doomed.push_back(stats.Location());
  }
  for (const FileLocation& file : doomed) {
    try {
      ForceNonexistence(file);
    } catch (...) {
      Debug("CleanupCorrupted: error deleting " + PathText(file) + ": " +
            std::string(AsStringView(CurrentExceptionMessage().Ref())));
    }
  }
}

void DeleteOldManyMirrorDirectories(const FileLocation& manyDirListsFolder, const FileLocation& sitesFolder,
                                    std::uint32_t siteID, std::uint32_t versionsToKeep) {
  std::vector<std::string> names;
  for (UnixPlatform::FileLoop loop(manyDirListsFolder); loop.HasEntry(); loop.Next()) {
    const FileStats& stats = loop.GetCurrent();
    stats.GetKind();
    if (stats.IsRegularFile()) names.emplace_back(AsStringView(stats.Location().GetName().Text().Ref()));
  }
  std::map<ManyVersion, std::uint32_t, bool (*)(const ManyVersion&, const ManyVersion&)> versions(
      [](const ManyVersion& a, const ManyVersion& b) {
        return !ManyVersion::LessOrEqual(b.Components(), a.Components());
      });
  for (const std::string& name : names) {
    if (name.size() <= 10 || name.find("__mdirlist_") == std::string::npos) continue;
    try {
      STDFileList list(true);
      ReadFileListFile(FileLocation::Child(manyDirListsFolder, MakeRef(name)), list, nullptr);
      versions[list.SourceVersions()] = list.GetVersion();
    } catch (...) {
    }
  }
  // Keeping none would remove the version just gathered, which is served next.
  const std::uint32_t keepCount = versionsToKeep == 0 ? 1 : versionsToKeep;
  std::vector<std::string> keep;
  std::uint32_t newest = 0;
  std::uint32_t i = 1;
  for (auto it = versions.rbegin(); it != versions.rend() && i <= keepCount; ++it, ++i) {
    keep.push_back(PathText(GetSiteMirrorDirectory(sitesFolder, siteID, it->second, &it->first)));
    if (newest == 0) newest = it->second;
    const std::string digest = HashNumberList(it->first);
    std::erase_if(names, [&](const std::string& name) { return name.find(digest) != std::string::npos; });
  }
  for (const std::string& name : names) {
    const FileLocation file = FileLocation::Child(manyDirListsFolder, MakeRef(name));
    try {
      ForceNonexistence(file);
    } catch (...) {
      Debug("Cleanup: error deleting " + PathText(file) + ": " + std::string(AsStringView(CurrentExceptionMessage().Ref())));
    }
  }
  // Content only the removed lists named is no longer needed.
  if (!names.empty()) {
    try {
      DeleteUnreferencedCacheFiles(sitesFolder);
    } catch (...) {
      Debug("DeleteUnreferencedCacheFiles error: " + std::string(AsStringView(CurrentExceptionMessage().Ref())));
    }
  }
  const std::string prefix = "manymirror_" + std::to_string(siteID) + "_";
  std::vector<FileLocation> doomed;
  for (UnixPlatform::FileLoop loop(sitesFolder); loop.HasEntry(); loop.Next()) {
    const FileStats& stats = loop.GetCurrent();
    stats.GetKind();
    if (!stats.IsDirectory()) continue;
    const std::string name(AsStringView(stats.Location().GetName().Text().Ref()));
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string path = PathText(stats.Location());
    if (std::find(keep.begin(), keep.end(), path) != keep.end()) continue;
    if (newest == 0) {
      doomed.push_back(stats.Location());
      continue;
    }
    const std::string rest = name.substr(prefix.size());
    if (rest.empty() || rest[0] < '0' || rest[0] > '9') throw IllegalFileName();
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    const std::uint32_t version = NumeralToUInt32OrDefault(MakeRef(std::string_view(rest).substr(0, digits)), 0);
    if (version < newest) doomed.push_back(stats.Location());
  }
  for (const FileLocation& directory : doomed) {
    // Another gather of the site may be writing this version right now.
    MirrorDirectoryLockToken inUse;
    try {
      inUse.AcquireLock(directory);
    } catch (...) {
      Debug("DeleteOldManyMirrorDirectories: " + PathText(directory) + " is in use by a gather; left in place");
      continue;
    }
    try {
      DeleteRecursive(directory);
    } catch (...) {
      Debug("DeleteOldManyMirrorDirectories: error deleting " + PathText(directory) + ": " +
            std::string(AsStringView(CurrentExceptionMessage().Ref())));
    }
  }
}

namespace {

bool SweepNameStartsWith(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::string SweepEntryName(const FileStats& stats) { return std::string(AsStringView(stats.Location().GetName().Text().Ref())); }

// The directories directly in the folder, links to directories included;
// FileItemError for an entry that vanished.
std::vector<FileLocation> SweepDirectories(const FileLocation& folder) {
  std::vector<FileLocation> found;
  for (UnixPlatform::FileLoop loop(folder); loop.HasEntry(); loop.Next()) {
    const FileStats& stats = loop.GetCurrent();
    stats.GetKind();
    if (stats.IsDirectory()) found.push_back(stats.Location());
  }
  return found;
}

bool SweepFindsDirectory(const FileLocation& location) { return Exists(location) && IsDirectory(location); }

void AddSweptSingleList(const FileLocation& directory, std::vector<FileLocation>& listFiles) {
  const FileLocation list = FileLocation::Child(directory, MakeRef(MirrorNames::SiteDirList));
  if (Exists(list)) listFiles.push_back(list);
}

}  // namespace

void DeleteUnreferencedCacheFiles(const FileLocation& sitesFolder) {
  GatherCacheLock::Sweeping hold(GatherCacheLock::Instance());
  std::vector<FileLocation> listFiles;
  for (const FileLocation& directory : SweepDirectories(sitesFolder)) {
    if (SweepNameStartsWith(AsStringView(directory.GetName().Text().Ref()), "manydirlists")) {
      for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
        if (SweepNameStartsWith(SweepEntryName(loop.GetCurrent()), MirrorNames::ManyDirList))
          listFiles.push_back(loop.GetCurrent().Location());
      }
    } else {
      // A many-version site's version directory holds its single list, which
      // names the same content.
      AddSweptSingleList(directory, listFiles);
    }
  }
  const FileLocation served = FileLocation::Child(GetWWWRootFolder(), MakeRef("vxsites"));
  if (SweepFindsDirectory(served)) {
    for (const FileLocation& directory : SweepDirectories(served)) AddSweptSingleList(directory, listFiles);
  }

  std::set<std::string> referenced;
  for (const FileLocation& file : listFiles) {
    STDFileList list(true);
    try {
      ReadFileListFile(file, list, nullptr);
    } catch (...) {
      continue;
    }
    for (const STDFile& entry : list.Entries()) {
      for (const OpenSSLHashValue& hash : entry.hashes)
        referenced.insert(StoreName(hash.ToHexString(), hash.AlgorithmName().Ref()));
    }
  }

  const FileLocation store = FileLocation::Child(sitesFolder, MakeRef(MirrorNames::GatherCache));
  if (!SweepFindsDirectory(store)) return;
  std::vector<FileLocation> doomed;
  for (UnixPlatform::FileLoop loop(store); loop.HasEntry(); loop.Next()) {
    const FileStats& stats = loop.GetCurrent();
    stats.GetKind();
    if (stats.RawKind() == FileStats::kDanglingLink || !stats.IsRegularFile()) continue;
    if (referenced.count(SweepEntryName(stats)) == 0) doomed.push_back(stats.Location());
  }
  for (const FileLocation& file : doomed) DeleteFile(file);
}
