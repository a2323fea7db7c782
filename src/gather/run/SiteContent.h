#pragma once
// Putting a gathered site version's content in place. The run has stored the
// verified file list in the new version's directory; these operations bring
// the files there, cheapest source first, and check every file against the
// list's hash before the version may be committed:
//
//   integral-version site (CheckSha1):
//     the all-diffs archive, then the newest held version with its diff site,
//     then the full site; a full-site archive is left beside the content;
//   many-version site (CheckSha1Many):
//     the all-diffs archive, then a held version's list with its diff site,
//     then the full site, all through the shared gathercache store.
//
// Each either returns with every file present and correct or raises
// ExceptionPL "Unable to get site content (failed to pass sha1 hash value
// checks)."; what it wrote stays in the new directory, which is never served
// until committed.
//
// Everything that arrives (archives, diff sites) is unsigned: files are
// written only under names the signed list gives, and archive entries never
// outside the directory they are unpacked into.
#include "gather/run/SiteGatherRun.h"
#include "sites/filelists/FileListHeaders.h"
#include "sites/filelists/SiteFileList.h"

void CheckSha1(SiteGatherRun& run, const STDFileList& list, const FileListHeaders& headers);
void CheckSha1Many(SiteGatherRun& run, const STDFileList& list);

// True when every file of the list is present with its hash; removes the
// files whose hash is wrong (store: in the gathercache store, else in the
// new directory). A missing file, or an entry without a hash this relay
// accepts, answers false at once.
bool RemoveCorruptedFiles(SiteGatherRun& run, const STDFileList& list, bool store);

// Removes from a version directory every file and folder that is neither
// the content of an entry of the list (ContentLocation, and the folders
// above it) nor a bookkeeping file directly in the directory: an archive
// from the parent is unsigned and may hold more than the list names, and
// nothing the list does not name may be served. Links are removed, never
// followed.
void RemoveUnlistedFiles(const FileLocation& directory, const STDFileList& list);

// The integral-version steps. Archives from the parent are unpacked up to a
// limit derived from the list's sizes, so a damaged or hostile archive cannot
// fill the disk.
void ApplyAllDiffs(SiteGatherRun& run, const STDFileList& list, const FileListHeaders& headers);
void ApplyDiffSite(SiteGatherRun& run, const STDFileList& list, const FileListHeaders& headers);
void FetchFullSite(SiteGatherRun& run, const STDFileList& list, const FileListHeaders& headers);
// Writes the archive of the list's files unless something is there already;
// the files come from the new directory (directory set) or the store.
void BuildFullSiteArchive(SiteGatherRun& run, const FileLocation& archive, const STDFileList& list, bool directory);

// The many-version steps.
void ApplyManyAllDiffs(SiteGatherRun& run, const STDFileList& list);
void FollowManyDirList(SiteGatherRun& run, const STDFileList& list);
bool ApplyDiffFile(SiteGatherRun& run, const FileLocation& diffSite, const STDFileList& oldList,
                   const STDFileList& newList);
void FetchManyFullSite(SiteGatherRun& run, const STDFileList& list);

// Four times the sizes the list declares (each with 512 bytes for its entry
// header) plus the slack, saturating: what an archive or download of the
// list's content may take at most.
std::uint64_t SizeBound(const STDFileList& list, std::uint64_t slack);

// The gathercache name of an entry's content: its preferred hash as
// "{hex}.{algorithm}"; empty when it has none.
std::string GatherCacheName(const SiteGatherRun& run, const STDFile& entry);
