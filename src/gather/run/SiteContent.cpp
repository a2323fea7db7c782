#include "gather/run/SiteContent.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/digests/FileDigests.h"
#include "crypto/digests/HashValue.h"
#include "crypto/setup/CurrentTime.h"
#include "formats/url/URLResolution.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/streams/DifferenceData.h"
#include "foundation/text/AsciiText.h"
#include "gather/GatherOptions.h"
#include "gather/MirrorLayout.h"
#include "gather/run/DiffSites.h"
#include "gather/run/GatherTransfers.h"
#include "platform/files/DifferenceExpander.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileSinks.h"
#include "platform/files/FileStats.h"
#include "platform/files/OpenFolder.h"
#include "platform/locations/TemporaryLocations.h"
#include "platform/threads/SpreadOverThreads.h"
#include "sites/archives/ArchiveExtraction.h"
#include "sites/archives/Archives.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/FileListMessages.h"
#include "sites/filelists/SitePaths.h"

namespace {

constexpr const char* NoCorrectSet = "Unable to get site content (failed to pass sha1 hash value checks).";

// The content check reads files on at most this many threads, one more for
// every this many files, so a small site is checked on the gather's own.
constexpr std::size_t CheckThreads = 8;
constexpr std::size_t FilesPerCheckThread = 64;

void ContentLog(const char* category, const std::string& line) {
  if (IsLogCategoryEnabled(MakeRef(category))) LogMessage(MakeRef(category)) << line;
}

std::string ContentText(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }
std::string Path(const FileLocation& location) { return ContentText(location.ToText().Ref()); }

FileLocation Under(const FileLocation& directory, std::string_view name) {
  return FileLocation::Child(directory, MakeRef(name));
}

// Scratch space for unpacking: the configured unpack folder, else the
// temporary directory.
FileLocation ScratchParent() {
  FileLocation folder = GetUnpackDirectoryPath();
  if (folder.IsEmpty()) return GetTemporaryDirectory();
  ForceDirectoryExistence(folder);
  return folder;
}

// What unpacking one of the parent's archives may expand to: the site's
// size several times over (an all-diffs archive holds one diff site per
// older version) and room for entry headers. Beyond it the archive is
// refused rather than filling the disk.
std::uint64_t UnpackLimit(const STDFileList& list) { return SizeBound(list, std::uint64_t{256} << 20); }

bool IsDiffSiteName(std::string_view name, std::string_view prefix, bool digits) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  if (!digits) return FileLocation::IsSafeFileName(MakeRef(name));
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The regular files directly in a directory, links that point nowhere left out.
std::vector<FileLocation> RegularFiles(const FileLocation& directory) {
  std::vector<FileLocation> files;
  for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    if (entry.RawKind() == FileStats::kDanglingLink || !entry.IsRegularFile()) continue;
    files.push_back(entry.Location());
  }
  return files;
}

// Unpacks the parent's archive into the directory. Entries land in a
// scratch folder inside it first and only site files move up, so an archive
// can neither replace the stored lists nor reach outside the directory.
void ExtractSiteArchive(const FileLocation& archive, const FileLocation& directory, std::uint64_t limit) {
  TemporaryDirectoryLocation scratch(directory);
  ExtractArchiveFile(archive, scratch.Location(), limit);
  std::vector<FileLocation> entries;
  for (UnixPlatform::FileLoop loop(scratch.Location()); loop.HasEntry(); loop.Next()) {
    entries.push_back(loop.GetCurrent().Location());
  }
  for (const FileLocation& entry : entries) {
    const CopiedUString<UTF8> name = entry.GetName().Text();
    if (IsMirrorControlFile(name.Ref())) continue;
    const FileLocation target = FileLocation::Child(directory, name.Ref());
    // What a diff site or the held version put there before goes: a file
    // (unlinked, so a file shared with a committed version stays intact)
    // or a whole folder.
    FileStats there;
    if (FileStats::Query(there, target) == 0) {
      if (there.RawKind() == FileStats::kEntry && there.IsDirectory()) {
        DeleteRecursive(target);
      } else {
        DeleteFile(target);
      }
    }
    MoveFile(entry, target);
  }
}

// A regular file is there (a missing one is no error here).
bool IsFileAt(const FileLocation& location) {
  FileStats stats;
  return FileStats::Query(stats, location) == 0 && stats.IsRegularFile();
}

void CopyInto(const FileLocation& source, const FileLocation& target) {
  ForceDirectoryExistence(target.Parent());
  CopyContentFile(source, target);
}

const OpenSSLHashValue* UsableHash(const SiteGatherRun& run, const STDFile& entry) {
  const OpenSSLHashValue* hash = run.downloadHashAlgorithms.FindPreferredHash(entry.hashes);
  if (hash == nullptr || !AllowedHashAlgorithms::Instance().IsAllowedDownloadAlgorithm(*hash)) return nullptr;
  return hash;
}

bool HasHash(const FileLocation& file, const OpenSSLHashValue& hash) {
  return ComputeFileHash(file, DigestForNID(hash.GetAlgorithm())) == hash;
}

void ReadStoredList(const FileLocation& location, STDFileList& list) { ReadFileListFile(location, list, nullptr); }

// Folder entries for the folders above an archive name, outermost first and
// each once per archive ("a/b/c" adds "a/" and "a/b/"): a child whose
// extractor makes no folders of its own finds each one before its files.
void AddFolderEntries(ArchiveWriter& writer, std::string_view name, TimePoint time, std::set<std::string>& added) {
  std::string folder;
  std::size_t start = 0;
  for (std::size_t end; (end = name.find_first_of("/\\", start)) != std::string_view::npos; start = end + 1) {
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == ".") continue;
    if (!folder.empty()) folder += '/';
    folder += part;
    if (added.insert(folder).second) writer.AddDirectory(MakeRef(folder), time);
  }
}

// The paths RemoveUnlistedFiles keeps below a version directory, relative
// to it ("a.txt", "docs/b.txt"), as text compared whole: a site of tens of
// thousands of files spent most of the walk building and comparing
// std::filesystem paths.
struct ListedPaths {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
};

// The relative path in normal form: empty and "." components dropped (the
// location was made from checked names, so there is no "..").
std::string NormalRelative(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

[[noreturn]] void RaiseWalkError(const std::string& path, int error) {
  throw std::filesystem::filesystem_error("cannot read the folder", std::filesystem::path(path),
                                          std::error_code(error, std::generic_category()));
}

// Removes what the open folder `fd` (at `path`, `relative` below the
// version directory, empty for the directory itself, where the bookkeeping
// files lie) holds beyond the listed paths. The kinds come from the listing
// itself where it gives them; links are removed as links, never followed.
std::uint64_t RemoveUnlisted(int fd, const std::string& path, const std::string& relative, const ListedPaths& listed) {
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  {
    const int listingFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listingFd < 0) RaiseWalkError(path, errno);
    DIR* listing = ::fdopendir(listingFd);
    if (listing == nullptr) {
      const int error = errno;
      ::close(listingFd);
      RaiseWalkError(path, error);
    }
    errno = 0;
    for (const dirent* entry; (entry = ::readdir(listing)) != nullptr; errno = 0) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), entry->d_type});
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) RaiseWalkError(path, error);
  }
  std::uint64_t removed = 0;
  for (Entry& entry : entries) {
    if (entry.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.type = S_ISLNK(st.st_mode)   ? DT_LNK
                     : S_ISDIR(st.st_mode) ? DT_DIR
                     : S_ISREG(st.st_mode) ? DT_REG
                                           : DT_UNKNOWN;
      }
    }
    const bool regular = entry.type == DT_REG;
    const bool folder = entry.type == DT_DIR;
    const std::string inside = relative.empty() ? entry.name : relative + "/" + entry.name;
    // The mirror's bookkeeping is files only, directly in the directory.
    if (relative.empty() && regular && IsMirrorControlFile(MakeRef(entry.name))) continue;
    if (regular && listed.files.count(inside) != 0) continue;
    const std::string full = path + "/" + entry.name;
    if (folder && listed.folders.count(inside) != 0) {
      const OpenFolder inner(fd, entry.name.c_str(), O_NOFOLLOW);
      if (!inner.IsOpen()) RaiseWalkError(full, errno);
      removed += RemoveUnlisted(inner.Descriptor(), full, inside, listed);
      continue;
    }
    // A file or a link goes by its name alone; a folder, or whatever could
    // not be removed so (to raise its error), as a whole.
    if (folder || ::unlinkat(fd, entry.name.c_str(), 0) != 0) std::filesystem::remove_all(full);
    ++removed;
  }
  return removed;
}

// The hashes a committed version's list gives the files directly in its
// directory, by name: the files its content check read under that name.
using CheckedHashes = std::unordered_map<std::string, std::vector<OpenSSLHashValue>>;

CheckedHashes ReadCheckedHashes(const FileLocation& directory) {
  STDFileList stored(false);
  ReadStoredList(Under(directory, MirrorNames::SiteDirList), stored);
  CheckedHashes hashes;
  hashes.reserve(stored.Entries().size());
  for (const STDFile& entry : stored.Entries()) {
    try {
      if (FileLocation::Compare(ContentLocation(directory, entry), ListNameLocation(directory, entry)) != 0) continue;
    } catch (const UnsafeEntryName&) {
      continue;
    }
    hashes.emplace(entry.name, entry.hashes);
  }
  return hashes;
}

// Leaves marked as already checked only the linked entries to which both
// lists give the same hashes (whichever of them the committed version was
// checked by, the new list asks for the same content); all of them are
// read again when the committed list cannot be read.
void KeepLinksOfTheSameContent(SiteGatherRun& run, const STDFileList& list, std::future<CheckedHashes>& committedList) {
  std::vector<bool>& linked = run.committedLinks.entries;
  CheckedHashes checked;
  try {
    checked = committedList.get();
  } catch (...) {
    linked.clear();
    return;
  }
  if (linked.size() != list.Entries().size()) return;
  for (std::size_t i = 0; i < linked.size(); ++i) {
    if (!linked[i]) continue;
    const STDFile& entry = list.Entries()[i];
    const auto found = checked.find(entry.name);
    if (found == checked.end() || found->second.empty() || found->second.size() != entry.hashes.size()) {
      linked[i] = false;
      continue;
    }
    linked[i] = UsableHash(run, entry) != nullptr &&
                std::all_of(found->second.begin(), found->second.end(), [&](const OpenSSLHashValue& value) {
                  return std::find(entry.hashes.begin(), entry.hashes.end(), value) != entry.hashes.end();
                });
  }
}

}  // namespace

void RemoveUnlistedFiles(const FileLocation& directory, const STDFileList& list) {
  const std::string root = Path(directory);
  ListedPaths listed;
  listed.files.reserve(list.Entries().size());
  for (const STDFile& entry : list.Entries()) {
    std::string file;
    try {
      // The location is the directory's own text, a separator and the
      // entry's place below it.
      const std::string location = Path(ContentLocation(directory, entry));
      file = NormalRelative(std::string_view(location).substr(std::min(root.size(), location.size())));
    } catch (const UnsafeEntryName&) {
      continue;
    }
    for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
      listed.folders.insert(file.substr(0, slash));
    }
    listed.files.insert(std::move(file));
  }
  const LocalPathString path = directory.ToPathString();
  const OpenFolder top(path.CStr());
  if (!top.IsOpen()) RaiseWalkError(root, errno);
  const std::uint64_t removed = RemoveUnlisted(top.Descriptor(), std::string(path.CStr()), std::string(), listed);
  if (removed != 0) {
    ContentLog("debug", "Removed " + std::to_string(removed) +
                            " file(s) or folder(s) that the site's list does not name from " + Path(directory));
  }
}

std::uint64_t SizeBound(const STDFileList& list, std::uint64_t slack) {
  constexpr std::uint64_t Most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (const STDFile& entry : list.Entries()) {
    const std::uint64_t size = entry.size > Most - 512 ? Most : entry.size + 512;
    total = size > Most - total ? Most : total + size;
  }
  const std::uint64_t times4 = total > Most / 4 ? Most : total * 4;
  return slack > Most - times4 ? Most : times4 + slack;
}

std::string GatherCacheName(const SiteGatherRun& run, const STDFile& entry) {
  const OpenSSLHashValue* hash = run.downloadHashAlgorithms.FindPreferredHash(entry.hashes);
  if (hash == nullptr) return std::string();
  return StoreName(hash->ToHexString(), hash->AlgorithmName().Ref());
}

bool RemoveCorruptedFiles(SiteGatherRun& run, const STDFileList& list, bool store) {
  // Every file must be there with a usable hash before any is read: a
  // missing one answers false at once and nothing is removed.
  std::vector<FileLocation> locations;
  std::vector<const OpenSSLHashValue*> hashes;
  locations.reserve(list.Entries().size());
  hashes.reserve(list.Entries().size());
  // Files linked from the committed version were checked when it was
  // committed, and no one writes a committed version's files: they are
  // neither looked at nor read again, which in a large site with a few
  // changes is nearly the whole check.
  const std::vector<bool>& linked = run.committedLinks.entries;
  const bool anyLinked = !store && linked.size() == list.Entries().size();
  std::size_t index = 0;
  for (const STDFile& entry : list.Entries()) {
    const std::size_t i = index++;
    FileLocation location;
    if (store) {
      location = FindGatherCacheFile(run.gatherCacheFolder, MakeRef(GatherCacheName(run, entry)), entry.hashes);
    } else {
      try {
        location = ContentLocation(run.versionDirectory, entry);
      } catch (const UnsafeEntryName&) {
        return false;
      }
      // The link is under the entry's list name; its content is read from
      // where the URL puts it, which is usually the same place.
      if (anyLinked && linked[i] &&
          FileLocation::Compare(location, ListNameLocation(run.versionDirectory, entry)) == 0) {
        continue;
      }
    }
    if (!IsFileAt(location)) return false;
    const OpenSSLHashValue* hash = UsableHash(run, entry);
    if (hash == nullptr) return false;
    locations.push_back(std::move(location));
    hashes.push_back(hash);
  }
  // The files are read on several threads: a site of tens of thousands of
  // small files spends its check opening and reading them one at a time.
  // A file that cannot be read fails the check as it did read in list
  // order: the first such file's error is raised.
  std::vector<char> wrong(locations.size(), 0);
  std::vector<std::exception_ptr> failures(locations.size());
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  SpreadOverThreads(locations.size(), std::min({CheckThreads, cores, locations.size() / FilesPerCheckThread + 1}),
                    [&](std::size_t i) {
                      try {
                        wrong[i] = HasHash(locations[i], *hashes[i]) ? 0 : 1;
                      } catch (...) {
                        failures[i] = std::current_exception();
                      }
                    });
  std::vector<FileLocation> corrupted;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    if (failures[i]) std::rethrow_exception(failures[i]);
    if (wrong[i] != 0) corrupted.push_back(locations[i]);
  }
  if (corrupted.empty()) return true;
  std::sort(corrupted.begin(), corrupted.end());
  ContentLog("debug", "Removing corrupted files: ");
  for (const FileLocation& location : corrupted) {
    ContentLog("debug", Path(location));
    DeleteFile(location);
  }
  return false;
}

void ApplyAllDiffs(SiteGatherRun& run, const STDFileList& list, const FileListHeaders& headers) {
  const FileLocation target = Under(run.versionDirectory, MirrorNames::AllDiffs);
  const std::string base = run.singleFullSiteURL.IsEmpty() ? headers.DiffBaseURL : ContentText(run.singleFullSiteURL.Ref());
  try {
    run.Download(ResolveURL(MakeRef(MirrorNames::AllDiffs), MakeRef(base)).Ref(), target, run.AlternateBaseURL().Ref());
    TemporaryDirectoryLocation scratch(ScratchParent());
    ExtractArchiveFile(target, scratch.Location(), UnpackLimit(list));
    for (const FileLocation& file : RegularFiles(scratch.Location())) {
      const CopiedUString<UTF8> name = file.GetName().Text();
      // Only diff sites: the archive may not replace the stored lists.
      if (!IsDiffSiteName(AsStringView(name.Ref()), MirrorNames::DiffSite, true)) continue;
      CompressFile(file, FileLocation::Child(run.versionDirectory, name.Ref()));
    }
    return;
  } catch (const GatherCancelled&) {
    throw;
  } catch (...) {
  }
  // The parent has no all-diffs archive: build it from the single diff sites.
  try {
    const std::uint32_t version = headers.Version;
    UnixPlatform::FileWritingPath out;
    out.OpenTruncated(target);
    ArchiveWriter archive(out, false, false);
    for (std::size_t i = 0; i < headers.DiffList.size() && i < version; ++i) {
      if (headers.DiffList[i] != '1') continue;
      const std::string name = MirrorNames::DiffSite + std::to_string(version - 1 - i);
      const FileLocation single = Under(run.versionDirectory, name);
      run.Download(ResolveURL(MakeRef(name), MakeRef(base)).Ref(), single, run.AlternateBaseURL().Ref());
      TemporaryFileLocation expanded(ScratchParent());
      DecompressFile(single, expanded.Location());
      archive.AddFile(expanded.Location(), MakeRef(name), CurrentLocalTimePoint());
    }
    archive.Finish();
    out.Close();
  } catch (const GatherCancelled&) {
    ForceNonexistence(target);
    throw;
  } catch (...) {
    ForceNonexistence(target);
  }
}

void ApplyDiffSite(SiteGatherRun& run, const STDFileList& list, const FileListHeaders& headers) {
  const std::uint32_t version = headers.Version;
  const FileLocation sites = GetMirrorSitesFolder();
  for (std::size_t i = 0; i < headers.DiffList.size() && i < version; ++i) {
    if (headers.DiffList[i] != '1') continue;
    const std::uint32_t held = version - 1 - static_cast<std::uint32_t>(i);
    const FileLocation old = GetSiteMirrorDirectory(sites, run.params.siteID, held, nullptr);
    if (!Exists(old)) continue;
    // Files linked from the committed version are on the disk already; a
    // held directory that was never committed (a gather that failed) may
    // not be, so what comes from it is flushed with the rest.
    bool committed = false;
    try {
      committed = FileLocation::Compare(run.gatherState.GetCommittedLocation(run.params.siteID, nullptr), old) == 0;
    } catch (...) {
    }
    // What an earlier try linked may be written over by this one.
    run.committedLinks.entries.clear();
    // The committed version's files were checked against its own list: a
    // linked file stands for the new entry only when both lists give it the
    // same hash (a file can change and keep its size and time, and the diff
    // site that would have rewritten it is unsigned). That list is read
    // while the diff site is applied.
    std::future<CheckedHashes> committedList;
    if (committed) committedList = std::async(std::launch::async, [old] { return ReadCheckedHashes(old); });
    try {
      ApplyDiffSiteFile(Under(run.versionDirectory, MirrorNames::DiffSite + std::to_string(held)), old,
                        run.versionDirectory, list, committed ? &run.committedLinks : nullptr);
      if (committed) KeepLinksOfTheSameContent(run, list, committedList);
      return;
    } catch (...) {
      ContentLog("critical",
          "Unable to apply diffsite " + std::to_string(held) + ": " + ContentText(CurrentExceptionMessage().Ref()));
    }
  }
}

void FetchFullSite(SiteGatherRun& run, const STDFileList& list, const FileListHeaders& headers) {
  const FileLocation target = Under(run.versionDirectory, MirrorNames::FullSite);
  const std::string url = run.singleFullSiteURL.IsEmpty() ? headers.FullSiteURL : ContentText(run.singleFullSiteURL.Ref());
  // The archive's files replace the linked ones: every file is read again.
  run.committedLinks.entries.clear();
  run.Download(MakeRef(url), target, run.AlternateBaseURL().Ref());
  ExtractSiteArchive(target, run.versionDirectory, UnpackLimit(list));
}

void BuildFullSiteArchive(SiteGatherRun& run, const FileLocation& archive, const STDFileList& list, bool directory) {
  if (Exists(archive)) return;
  // Written aside and renamed, so a cut-short archive is never taken for a whole one.
  TemporaryFileLocation part(archive.Parent());
  {
    UnixPlatform::FileWritingPath out;
    out.OpenTruncated(part.Location());
    ArchiveWriter writer(out, false, false);
    // The archive is rebuilt whole after every gather that did not fetch it,
    // before the version is committed, so its cost is paid on each diff.
    // Children and the health check only inflate it and check each file by
    // its own hash, so the fast effort serves them as well.
    writer.SetEffort(CompressedFileWriter::Effort::Fast);
    std::set<std::string> folders;
    // Tens of thousands of small files: opened and read a few hundred ahead
    // on other threads, so this one only frames and compresses them. A file
    // that cannot be located or added still fails at its turn in the list.
    const std::vector<STDFile>& entries = list.Entries();
    FilesReadAhead files(entries.size(), [&](std::size_t i) {
      const STDFile& entry = entries[i];
      return directory ? ContentLocation(run.versionDirectory, entry)
                       : FindGatherCacheFile(run.gatherCacheFolder, MakeRef(GatherCacheName(run, entry)), entry.hashes);
    });
    for (const STDFile& entry : entries) {
      const FilesReadAhead::File source = files.Take();
      const std::string name = entry.GetFullName();
      AddFolderEntries(writer, name, entry.modified, folders);
      writer.AddFile(source, MakeRef(name), entry.modified);
    }
    writer.Finish();
    out.Close();
  }
  MoveFile(part.Location(), archive);
}

void CheckSha1(SiteGatherRun& run, const STDFileList& list, const FileListHeaders& headers) {
  ApplyAllDiffs(run, list, headers);
  if (!RemoveCorruptedFiles(run, list, false)) {
    ApplyDiffSite(run, list, headers);
    if (!RemoveCorruptedFiles(run, list, false)) {
      FetchFullSite(run, list, headers);
      if (!RemoveCorruptedFiles(run, list, false)) throw ExceptionPL(MakeRef(NoCorrectSet));
    }
  }
  RemoveUnlistedFiles(run.versionDirectory, list);
  // The list verified at the start of the gather is the one stored as
  // __sdirlist: the same entries in the same order, so it is not read again.
  BuildFullSiteArchive(run, Under(run.versionDirectory, MirrorNames::FullSite), list, true);
}

// ---- many-version sites ----

void ApplyManyAllDiffs(SiteGatherRun& run, const STDFileList& list) {
  try {
    const FileLocation target = GetManyAllDiffsPath(run.manyDirListsFolder, list.SourceVersions());
    run.Download(run.allDiffsURL.Ref(), target, MakeRef(""));
    TemporaryDirectoryLocation scratch(ScratchParent());
    ExtractArchiveFile(target, scratch.Location(), UnpackLimit(list));
    for (const FileLocation& file : RegularFiles(scratch.Location())) {
      const CopiedUString<UTF8> name = file.GetName().Text();
      if (Ascii::EqualIgnoringCase(name.Ref(), MakeRef(MirrorNames::AllDiffs))) continue;
      if (!IsDiffSiteName(AsStringView(name.Ref()), MirrorNames::ManyDiffSite, false)) continue;
      const FileLocation stored = FileLocation::Child(run.manyDirListsFolder, name.Ref());
      if (!Exists(stored)) CompressFile(file, stored);
    }
  } catch (const GatherCancelled&) {
    throw;
  } catch (...) {
  }
}

bool ApplyDiffFile(SiteGatherRun& run, const FileLocation& diffSite, const STDFileList& oldList,
                   const STDFileList& newList) {
  TemporaryDirectoryLocation scratch(ScratchParent());
  ExtractArchiveFile(diffSite, scratch.Location(), UnpackLimit(newList));
  bool complete = true;
  for (const STDFile& entry : newList.Entries()) {
    const FileLocation store =
        FindGatherCacheFile(run.gatherCacheFolder, MakeRef(GatherCacheName(run, entry)), entry.hashes);
    FileLocation dest;
    try {
      dest = ContentLocation(run.versionDirectory, entry);
    } catch (const UnsafeEntryName&) {
      complete = false;
      continue;
    }
    if (IsFileAt(store)) {
      CopyInto(store, dest);
      continue;
    }
    const OpenSSLHashValue* hash = UsableHash(run, entry);
    if (hash == nullptr) throw NoValidHashAlgorithm();
    if (FileLocation::IsSafeFileName(MakeRef(entry.name))) {
      const FileLocation whole = Under(scratch.Location(), entry.name);
      if (IsFileAt(whole) && HasHash(whole, *hash)) {
        CopyInto(whole, store);
        CopyInto(whole, dest);
        continue;
      }
      const STDFile* old = oldList.FindEntry(entry.name, entry.path);
      const FileLocation delta = Under(scratch.Location(), "__dif_" + entry.name);
      if (old != nullptr && IsFileAt(delta)) {
        const FileLocation oldFile =
            FindGatherCacheFile(run.gatherCacheFolder, MakeRef(GatherCacheName(run, *old)), old->hashes);
        if (IsFileAt(oldFile)) {
          try {
            UnixPlatform::FileReadingPath oldPath(oldFile);
            FileReader oldReader(oldPath, 0);
            UnixPlatform::FileWritingPath out;
            out.OpenTruncated(whole);
            FileDataSink sink(1);
            sink.SetPath(out, 0);
            DifferenceExpander expander(oldReader, sink);
            DifferenceMaker maker(expander);
            UnixPlatform::FileReadingPath deltaPath(delta);
            FileReader deltaReader(deltaPath, 0);
            CopyData(deltaReader, maker);
            out.Close();
          } catch (...) {
            // A delta that does not apply leaves a file the hash check refuses.
          }
          if (IsFileAt(whole) && HasHash(whole, *hash)) {
            CopyInto(whole, store);
            CopyInto(whole, dest);
            continue;
          }
        }
      }
    }
    ContentLog("critical", "Unable to find file \"" + Path(dest) + "\" in diffsite \"" + Path(diffSite) + "\"");
    complete = false;
  }
  return complete;
}

void FollowManyDirList(SiteGatherRun& run, const STDFileList& list) {
  const ManyVersion& target = list.SourceVersions();
  const FileLocation current = GetManyDirListPath(run.manyDirListsFolder, target);
  STDFileList latest(false);
  ReadStoredList(current, latest);
  std::vector<FileLocation> lists;
  for (UnixPlatform::FileLoop loop(run.manyDirListsFolder, MakeRef("__mdirlist_*")); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    if (entry.RawKind() == FileStats::kDanglingLink || !entry.IsRegularFile()) continue;
    if (entry.Location() == current) continue;
    lists.push_back(entry.Location());
  }
  std::sort(lists.begin(), lists.end());
  for (const FileLocation& location : lists) {
    STDFileList older(false);
    ReadStoredList(location, older);
    const FileLocation diffSite = GetManyDiffSitePath(run.manyDirListsFolder, older.SourceVersions(), target);
    if (Exists(diffSite) && ApplyDiffFile(run, diffSite, older, latest)) return;
  }
}

void FetchManyFullSite(SiteGatherRun& run, const STDFileList& list) {
  const FileLocation target = Under(run.versionDirectory, MirrorNames::FullSite);
  run.Download(run.fullSiteURL.Ref(), target, MakeRef(""));
  ExtractSiteArchive(target, run.versionDirectory, UnpackLimit(list));
  // Only what the list names goes into the shared store.
  RemoveUnlistedFiles(run.versionDirectory, list);
  StoreInGatherCache(run.gatherCacheFolder, run.versionDirectory);
}

void CheckSha1Many(SiteGatherRun& run, const STDFileList& list) {
  ApplyManyAllDiffs(run, list);
  if (!RemoveCorruptedFiles(run, list, true)) {
    FollowManyDirList(run, list);
    if (!RemoveCorruptedFiles(run, list, true)) {
      FetchManyFullSite(run, list);
      if (!RemoveCorruptedFiles(run, list, true)) throw ExceptionPL(MakeRef(NoCorrectSet));
    }
  }
  STDFileList stored(false);
  ReadStoredList(GetManyDirListPath(run.manyDirListsFolder, list.SourceVersions()), stored);
  BuildFullSiteArchive(run, GetManyFullSitePath(run.manyDirListsFolder, list.SourceVersions()), stored, false);
}
