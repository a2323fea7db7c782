#include "gather/loop/ArchivedSites.h"

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/MirrorLayout.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/run/DiffSites.h"
#include "platform/files/FileErrors.h"
#include "platform/files/MirrorDirectoryLocks.h"
#include "platform/locations/TemporaryLocations.h"
#include "sites/archives/ArchiveExtraction.h"

namespace {

// Decimal digits with tabs and spaces anywhere; anything else, or a value
// beyond 32 bits, gives 0.
std::uint32_t ManifestNumber(std::string_view text) {
  std::uint64_t value = 0;
  bool digit = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return 0;
    digit = true;
  }
  return digit ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace

SiteManifest ParseSiteManifest(std::string_view text) {
  SiteManifest manifest;
  std::string_view lines[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < 3 && start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    lines[count++] = text.substr(start, end - start);
    if (end == text.size()) break;
    // CR LF is one line end.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    if (start == text.size()) break;
  }
  const std::string_view versionLine = lines[1];
  const std::size_t comma = versionLine.find(',');
  manifest.version = ManifestNumber(versionLine.substr(0, comma));
  if (comma != std::string_view::npos) {
    // The many-version is written dotted; the parser reads comma lists.
    std::string components(versionLine.substr(comma + 1));
    std::replace(components.begin(), components.end(), '.', ',');
    manifest.manyVersion = ParseManyVersion(MakeRef(components));
  }
  manifest.siteURL = CopiedUString<UTF8>(MakeRef(lines[2]));
  return manifest;
}

void UnpackArchivedSite(const FileLocation& archive, GatherOptionsManager& options, GatherState& state,
                        URLToGatherIDMap& urlMap, const std::function<void()>& pause) {
  const FileLocation sites = GetMirrorSitesFolder();
  // Beside the mirror directories, so the finished copy moves into place by
  // a rename; removed with everything in it on every way out.
  TemporaryDirectoryLocation scratch(sites);
  ExtractArchiveFile(archive, scratch.Location(), 0);

  std::string text;
  {
    const FileLocation manifestFile = FileLocation::Child(scratch.Location(), MakeRef("Manifest"));
    std::ifstream in(manifestFile.ToPathString().CStr(), std::ios::binary);
    if (!in) FileIOError::FromErrno(manifestFile, errno != 0 ? errno : ENOENT);
    text.resize(ManifestReadLimit);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  const SiteManifest manifest = ParseSiteManifest(text);
  const UStringRef<UTF8> url = manifest.siteURL.Ref();

  const std::uint32_t siteID = urlMap.GetOrCreateID(url);
  if (siteID == 0) throw UnableToGenerateSiteID();
  const FileLocation mirror = GetSiteMirrorDirectory(sites, siteID, manifest.version, nullptr);
  MirrorDirectoryLockToken lock;
  lock.AcquireLock(mirror);

  bool install = true;
  if (state.HasCommittedLocation(url)) {
    const std::uint32_t committed = state.GetCommittedVersion(url, nullptr);
    // The same version again only repairs a site whose last gather failed.
    install = manifest.version > committed ||
              (manifest.version == committed && state.GetStatus(url, nullptr).code == 18);
  }
  if (!install) {
    if (IsLogCategoryEnabled("debug")) {
      LogMessage(MakeRef("debug")) << "Archive for site: " << url << " version: " << std::to_string(manifest.version)
                                   << " not processed.";
    }
    return;
  }
  // The extracted files were written without waiting for the disk. Once
  // committed the version counts as on the disk: the next diff gather links
  // its files and does not flush them again. So the tree reaches the disk
  // before its name replaces the mirror directory, and the name before the
  // version is committed.
  FlushVersionToDisk(scratch.Location(), SharedFiles());
  state.MarkSitePendingForArchive(siteID, pause);
  try {
    scratch.ReplaceDestination(mirror);
    FlushFolderToDisk(sites);
    DeleteOldMirrorDirectories(sites, siteID, manifest.version, options.GetNumVersionsToServe());
    state.SuccessfulSiteGather(siteID, MakeRef("Successfully unpacked archived site."), manifest.version,
                               manifest.manyVersion, ExpectedVersion(), mirror);
  } catch (...) {
    state.FailedSiteGather(siteID, ExpectedVersion(), CurrentExceptionMessage().Ref(), nullptr);
    throw;
  }
}
