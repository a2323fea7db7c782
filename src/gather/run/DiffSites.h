#pragma once
// Placing site files by file-list entry, and the diff sites that turn a held
// version of a site into the next one.
//
// A diff site ("__diffsite{N}", "##SC001"-compressed) is a run of entries,
// each a whole new file or, under "__dif_{name}", a delta against the held
// version's file of that name, closed by the two bytes "_" 0x00:
//
//   "_"  name length L (1 byte, 0 ends)  name  time length T (1 byte, not 0)
//   time text  content size (4 bytes, little-endian)  content
//
// The diff site comes from the parent unsigned, so only what the signed list
// vouches for is written: an entry must name a file of the list (one plain
// name, never a path), and what it rebuilds stays only when its digest
// matches the list's hash. A damaged entry costs that entry alone; a damaged
// entry header ends the diff site.
//
//   ExpandDiffSite(diffSite, oldVersion, newVersion, list);
//   CopyUnchangedFiles(oldVersion, newVersion, list, &links);
//   FlushVersionToDisk(newVersion, links.files);
#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/streams/ByteStreams.h"
#include "platform/locations/FileLocation.h"
#include "sites/filelists/SiteFileList.h"

class HashAlgorithmList;

// A list entry whose name or URL would place its file outside the directory
// (an empty name, ".", "..", a separator, also one percent-encoded, a NUL).
VLT_DECLARE_EXCEPTION(UnsafeEntryName, DebuggableException);

// Where the content check finds an entry's file: the decoded last component
// of its URL; for a "NONCLIENTFILEPATH" entry its path, "/" and that
// component. UnsafeEntryName for anything that would leave the directory.
FileLocation ContentLocation(const FileLocation& directory, const STDFile& entry);
// The entry's file under its list name. UnsafeEntryName as above.
FileLocation ListNameLocation(const FileLocation& directory, const STDFile& entry);

// The name a diff-site entry's bytes give: without a final zero byte, and
// after the first '/' or '\' when there is one ("a/b/c" gives "b/c").
std::string DiffSiteEntryName(std::string_view bytes);

// Writes the diff site's files into the new directory, each checked against
// the list's hash as it is written (chosen by the download preference list).
// FormatError or NoMoreData for a damaged entry header.
void ExpandDiffSite(const FileLocation& diffSite, const FileLocation& oldDirectory, const FileLocation& newDirectory,
                    const STDFileList& list);
// The same from the uncompressed diff-site stream.
void ExpandDiffSiteStream(DataReader& stream, const FileLocation& oldDirectory, const FileLocation& newDirectory,
                          const STDFileList& list, const HashAlgorithmList& preference);
// Copies a file into a version directory that is not served yet: through a
// temporary file beside the target and a rename (the target never holds a
// part), with the source's modification time, but not forced to the disk
// file by file. Thousands of files each waiting for the disk made a gather
// slow; the whole version is forced once before it is committed.
void CopyContentFile(const FileLocation& source, const FileLocation& target);
// Forces everything written to the file system that holds the directory to
// the disk (syncfs). FileIOError when it fails.
void FlushToDisk(const FileLocation& directory);

// The files (device and inode) a new version shares, by hard link, with a
// version that was committed: their content reached the disk before that
// version was committed and no one writes a committed version's files
// again, so only the new names for them still need flushing.
using SharedFiles = std::set<std::pair<dev_t, ino_t>>;

// What a new version took over from the committed version by hard link.
// A committed version's files were checked against their hashes before it
// was committed and are never written again, so the new version's content
// check need not read them a second time; only what arrived (written,
// copied or unpacked) is read.
struct CommittedLinks {
  // Device and inode of each shared file, for the flush.
  SharedFiles files;
  // By index in the list CopyUnchangedFiles was given: true when the
  // entry's list name is such a link. Only true while nothing else has
  // written the version directory since: whoever writes there next clears
  // it.
  std::vector<bool> entries;
};

// Forces a version directory to the disk before it is committed: every
// regular file in it and below it except the shared ones, every folder
// (so the names in it last), and the folder that holds it. Unlike syncfs it
// waits for this version's data only, not for what every other process on
// the file system has written meanwhile. FileIOError when a flush fails.
void FlushVersionToDisk(const FileLocation& directory, const SharedFiles& shared);
// Forces one folder's names to the disk (a rename into it, say). FileIOError
// when the flush fails.
void FlushFolderToDisk(const FileLocation& folder);

// Gives the new directory the held version's files whose size the list
// still gives, where it has nothing yet. A held file that already carries
// the list's time is hard-linked, so a diff gather costs the change rather
// than the whole site; one whose time differs, or that cannot be linked
// (another file system, the link count at its limit), is copied. The two
// versions then share the file, which is why nothing may write a version's
// file in place: writers replace a name (a new file and a rename, or an
// unlink first). `links` (may be null): the held directory was committed;
// the files linked from it and their entries are recorded (the entries
// afresh, the files added).
void CopyUnchangedFiles(const FileLocation& oldDirectory, const FileLocation& newDirectory, const STDFileList& list,
                        CommittedLinks* links = nullptr);
// ExpandDiffSite, then CopyUnchangedFiles.
void ApplyDiffSiteFile(const FileLocation& diffSite, const FileLocation& oldDirectory, const FileLocation& newDirectory,
                       const STDFileList& list, CommittedLinks* links = nullptr);
