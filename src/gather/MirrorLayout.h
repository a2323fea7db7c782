#pragma once
// Names of the mirror of gathered sites under the sites folder
// (GetMirrorSitesFolder):
//
//   keystonemirror_{site}_{version}             one version of a site with an integral version
//   manymirror_{site}_{version}_{hash}          one version of a many-version site
//   manydirlists_{site}                         the many-version site's lists and diff archives
//   gathercache                                 content shared by all many-version sites
//
// {hash} is ManyVersion::Hash in decimal. Files in "manydirlists_" carry the
// version digest: the lowercase SHA-1 of the significant components joined by
// "," (HashNumberList). Bookkeeping files in a mirror directory start with "__".
//
//   FileLocation dir = GetSiteMirrorDirectory(sites, 12, 7, nullptr);   // keystonemirror_12_7
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/numbers/ManyVersion.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

// Mirror directory names and bookkeeping file names.
namespace MirrorNames {
inline constexpr const char* KeystonePrefix = "keystonemirror_";
inline constexpr const char* ManyPrefix = "manymirror_";
inline constexpr const char* ManyDirListsPrefix = "manydirlists_";
inline constexpr const char* GatherCache = "gathercache";
inline constexpr const char* SiteDirListCompressed = "__sdirlistc";
inline constexpr const char* SiteDirList = "__sdirlist";
inline constexpr const char* FullSite = "__fullsite";
inline constexpr const char* AllDiffs = "__alldiffs";
inline constexpr const char* DiffSite = "__diffsite";
inline constexpr const char* ManyDirList = "__mdirlist_";
inline constexpr const char* ManyDirListCompressed = "__mdirlistc_";
inline constexpr const char* ManyFullSite = "__fullsite_";
inline constexpr const char* ManyAllDiffs = "__alldiffs_";
inline constexpr const char* ManyDiffSite = "__diffsite_";
}  // namespace MirrorNames

// A bookkeeping file of the gather: the name starts with "__" (ASCII case
// ignored), except "__ok…" (case ignored) and "__metadata", which are site content.
bool IsMirrorControlFile(UStringRef<UTF8> name);

// The directory of one site version in `folder`; an absent many-version
// counts as zero. Nothing is created or tested.
FileLocation GetSiteMirrorDirectory(const FileLocation& folder, std::uint32_t siteID, std::uint32_t version,
                                    const ManyVersion* manyVersion);

// Children of a site's "manydirlists_" folder, named by version digest.
FileLocation GetManyDirListPath(const FileLocation& folder, const ManyVersion& version);
FileLocation GetManyDirListCompressedPath(const FileLocation& folder, const ManyVersion& version);
FileLocation GetManyFullSitePath(const FileLocation& folder, const ManyVersion& version);
FileLocation GetManyAllDiffsPath(const FileLocation& folder, const ManyVersion& version);
FileLocation GetManyDiffSitePath(const FileLocation& folder, const ManyVersion& from, const ManyVersion& to);

// Removes the keystone mirror directories of the site whose version lies
// outside [current + 1 - keep, current]. The current version's directory is
// always kept, also when `keep` is 0. Names whose rest is not a numeral, and
// entries that are not directories, are left alone.
void DeleteOldMirrorDirectories(const FileLocation& folder, std::uint32_t siteID, std::uint32_t currentVersion,
                                std::uint32_t keep);

class OpenSSLHashValue;

// The name of content in the gathercache store: "{hex}.{algorithm}", the
// hex digits in lower case.
std::string StoreName(const CopiedUString<UTF8>& hex, UStringRef<UTF8> algorithm);

// Where a file-list entry's content lies in the gathercache store: its cache
// name (kept inside the store) when something is there, else the first
// "{hex}.{algorithm}" of its hashes whose algorithm is a download algorithm
// and which the store holds, else the cache-name location, where nothing is.
FileLocation FindGatherCacheFile(const FileLocation& store, UStringRef<UTF8> cacheName,
                                 const std::vector<OpenSSLHashValue>& hashes);

// Copies every content file of a mirror directory (regular files that are
// not bookkeeping files) into the store once per download algorithm, named
// "{hex}.{algorithm}"; a name already there is never rewritten.
void StoreInGatherCache(const FileLocation& store, const FileLocation& directory);
