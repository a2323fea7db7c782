#include "gather/run/DiffSites.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "encoding/DateTime.h"
#include "foundation/streams/DifferenceData.h"
#include "foundation/text/AsciiText.h"
#include "http/server/HTTPResponseWriter.h"
#include "platform/files/DifferenceExpander.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileReadingLoop.h"
#include "platform/files/FileSinks.h"
#include "platform/files/FileStats.h"
#include "platform/files/OpenFolder.h"
#include "platform/locations/TemporaryLocations.h"
#include "platform/threads/SpreadOverThreads.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/LastURLComponent.h"

namespace {

// Whole files are copied in pieces of this size.
constexpr std::size_t CopyPiece = 32768;

FileLocation SafeChildOf(const FileLocation& directory, std::string_view name) {
  if (!FileLocation::IsSafeFileName(MakeRef(name))) throw UnsafeEntryName();
  return FileLocation::Child(directory, MakeRef(name));
}

std::uint8_t ReadByte(DataReader& stream) {
  std::uint8_t b = 0;
  stream.ReadExactly(&b, &b + 1);
  return b;
}

std::string DiffBytes(DataReader& stream, std::size_t n) {
  std::string out(n, '\0');
  auto* data = reinterpret_cast<std::uint8_t*>(out.data());
  stream.ReadExactly(data, data + n);
  return out;
}

// Reads `remaining` content bytes off the stream into a receiver; what the
// receiver refuses is still read, so the next entry header is found.
class EntryContent {
 public:
  EntryContent(DataReader& stream, std::uint32_t size) : stream_(stream), remaining_(size) {}
  void SendTo(DataReceiver& receiver) {
    std::vector<std::uint8_t> piece(CopyPiece);
    receiver.Begin();
    while (remaining_ > 0) {
      const std::size_t n = remaining_ < piece.size() ? remaining_ : piece.size();
      stream_.ReadExactly(piece.data(), piece.data() + n);
      remaining_ -= static_cast<std::uint32_t>(n);
      receiver.ReceiveRange(piece.data(), piece.data() + n);
    }
    receiver.End();
  }
  void Discard() {
    IgnoreDataReceiver::Instance().Begin();
    std::vector<std::uint8_t> piece(CopyPiece);
    while (remaining_ > 0) {
      const std::size_t n = remaining_ < piece.size() ? remaining_ : piece.size();
      stream_.ReadExactly(piece.data(), piece.data() + n);
      remaining_ -= static_cast<std::uint32_t>(n);
    }
  }

 private:
  DataReader& stream_;
  std::uint32_t remaining_;
};

void RemoveQuietly(const FileLocation& location) {
  try {
    ForceNonexistence(location);
  } catch (...) {
  }
}

const STDFile* FindByListName(const STDFileList& list, std::string_view name) {
  for (const STDFile& entry : list.Entries()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Writes one entry's file: the bytes go to the target and to the digest.
// Whatever the target names goes first: it may be a file shared with a
// committed version (CopyUnchangedFiles), which truncating would damage.
void WriteEntry(EntryContent& content, bool delta, const FileLocation& oldFile, const FileLocation& target,
                OpenSSLHashReceiver& digest) {
  ForceNonexistence(target);
  UnixPlatform::FileWritingPath out;
  out.OpenTruncated(target);
  FileDataSink sink(1);
  sink.SetPath(out, 0);
  DataTee2 tee(sink, digest);
  if (!delta) {
    content.SendTo(tee);
  } else {
    UnixPlatform::FileReadingPath old(oldFile);
    FileReader oldReader(old, 0);
    DifferenceExpander expander(oldReader, tee);
    DifferenceMaker maker(expander);
    content.SendTo(maker);
  }
  out.Close();
}

// Flushes of a version's files run on this many threads at most: a flush
// of a new file waits for a journal commit of its own, and the file
// system joins flushes that wait at the same time into one commit. A full
// gather of 3,000 files took seconds flushed one after the other, and a
// fraction of a second this way.
constexpr std::size_t FlushThreads = 16;
// Past this many files to flush (a full gather of a large site), one
// syncfs costs less than flushing them one by one, even though it also
// waits for what other processes wrote: 30,000 new small files took some
// 0.6 s to 1 s with syncfs and 1.4 s to 3 s file by file.
constexpr std::size_t MostFilesFlushedOneByOne = 1024;

int OpenToFlush(const LocalPathString& path, int flags) {
  int fd;
  do {
    fd = ::open(path.CStr(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// 0, or the error number of the open or the flush.
int Flush(const LocalPathString& path, int flags) {
  const int fd = OpenToFlush(path, flags);
  if (fd < 0) return errno;
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  const int error = result != 0 ? errno : 0;
  ::close(fd);
  return error;
}

// What a version directory holds that must reach the disk: its regular
// files except the shared ones, and its folders, deepest first. Links are
// neither followed nor flushed.
struct FlushList {
  std::vector<FileLocation> files;
  std::vector<FileLocation> folders;
};

void CollectToFlush(const FileLocation& directory, const SharedFiles& shared, FlushList& out) {
  const LocalPathString path = directory.ToPathString();
  DIR* listing = ::opendir(path.CStr());
  if (listing == nullptr) FileIOError::FromErrno(directory, errno);
  std::vector<FileLocation> folders;
  const int fd = ::dirfd(listing);
  // The listing gives each name's kind and inode; the files of a folder are
  // on its device. A large site's version is nearly all shared files, and
  // looking each one up took most of the flush. An inode of the shared set
  // is still the committed file, never reused for another: the committed
  // name or this version's link keeps it alive, and the committed version
  // is pruned only after this version's files are all in place.
  struct stat folder;
  if (::fstat(fd, &folder) != 0) {
    const int error = errno;
    ::closedir(listing);
    FileIOError::FromErrno(directory, error);
  }
  for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    st.st_dev = folder.st_dev;
    st.st_ino = entry->d_ino;
    st.st_mode = entry->d_type == DT_DIR ? S_IFDIR : entry->d_type == DT_REG ? S_IFREG : 0;
    if (entry->d_type == DT_UNKNOWN && ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      ::closedir(listing);
      FileIOError::FromErrno(FileLocation::Child(directory, MakeRef(name)), error);
    }
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(FileLocation::Child(directory, MakeRef(name)));
    } else if (S_ISREG(st.st_mode) && shared.count({st.st_dev, st.st_ino}) == 0) {
      out.files.push_back(FileLocation::Child(directory, MakeRef(name)));
    }
  }
  ::closedir(listing);
  for (const FileLocation& folder : folders) CollectToFlush(folder, shared, out);
  out.folders.push_back(directory);
}

}  // namespace

FileLocation ContentLocation(const FileLocation& directory, const STDFile& entry) {
  CopiedUString<UTF8> component;
  try {
    component = DecodedLastURLComponent(MakeRef(entry.url));
  } catch (...) {
    throw UnsafeEntryName();
  }
  const std::string_view name = AsStringView(component.Ref());
  if (!FileLocation::IsSafeFileName(MakeRef(name))) throw UnsafeEntryName();
  if (entry.kind != "NONCLIENTFILEPATH" || entry.path.empty()) return FileLocation::Child(directory, MakeRef(name));
  try {
    return FileLocation::SafeDescendant(directory, MakeRef(entry.path + "/" + std::string(name)));
  } catch (...) {
    throw UnsafeEntryName();
  }
}

FileLocation ListNameLocation(const FileLocation& directory, const STDFile& entry) {
  return SafeChildOf(directory, entry.name);
}

std::string DiffSiteEntryName(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  const std::size_t separator = bytes.find_first_of("/\\");
  if (separator != std::string_view::npos) bytes = bytes.substr(separator + 1);
  return std::string(bytes);
}

void ExpandDiffSiteStream(DataReader& stream, const FileLocation& oldDirectory, const FileLocation& newDirectory,
                          const STDFileList& list, const HashAlgorithmList& preference) {
  for (;;) {
    if (ReadByte(stream) != '_') throw FormatError();
    const std::uint8_t nameLength = ReadByte(stream);
    if (nameLength == 0) return;
    const std::string name = DiffSiteEntryName(DiffBytes(stream, nameLength));
    const std::uint8_t timeLength = ReadByte(stream);
    if (timeLength == 0) throw FormatError();
    const std::string timeText = DiffBytes(stream, timeLength);
    try {
      (void)DateTime::Parse(MakeRef(timeText));
    } catch (...) {
      throw FormatError();
    }
    const std::string sizeBytes = DiffBytes(stream, 4);
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<std::uint8_t>(sizeBytes[static_cast<std::size_t>(i)]);
    EntryContent content(stream, size);

    const bool delta =
        name.size() >= 6 && Ascii::EqualIgnoringCase(MakeRef(std::string_view(name).substr(0, 6)), MakeRef("__dif_"));
    const std::string fileName = delta ? name.substr(6) : name;
    // Only a file the signed list names, under its own plain name, with a
    // hash this relay accepts, is written at all.
    const STDFile* entry = FileLocation::IsSafeFileName(MakeRef(fileName)) ? FindByListName(list, fileName) : nullptr;
    const OpenSSLHashValue* hash = entry != nullptr ? preference.FindPreferredHash(entry->hashes) : nullptr;
    if (hash == nullptr) {
      content.Discard();
      continue;
    }
    const FileLocation target = FileLocation::Child(newDirectory, MakeRef(fileName));
    try {
      OpenSSLHashReceiver digest(hash->GetAlgorithm());
      WriteEntry(content, delta, FileLocation::Child(oldDirectory, MakeRef(fileName)), target, digest);
      if (digest.GetHashValue() == *hash) {
        FileStats stats(target);
        FileStats::SetModificationTime(stats, entry->modified);
      } else {
        RemoveQuietly(target);
      }
    } catch (...) {
      RemoveQuietly(target);
      content.Discard();
    }
  }
}

void ExpandDiffSite(const FileLocation& diffSite, const FileLocation& oldDirectory, const FileLocation& newDirectory,
                    const STDFileList& list) {
  const HashAlgorithmList preference = AllowedHashAlgorithms::Instance().GetDownloadAlgorithms();
  UnixPlatform::FileReadingPath path(diffSite);
  CompressedFileReader stream(path);
  ExpandDiffSiteStream(stream, oldDirectory, newDirectory, list, preference);
}

void CopyContentFile(const FileLocation& source, const FileLocation& target) {
  TemporaryFileLocation part(target.Parent());
  {
    UnixPlatform::FileReadingPath in(source, false);
    UnixPlatform::FileWritingPath out;
    out.OpenTruncated(part.Location());
    std::vector<std::uint8_t> piece(CopyPiece * 8);
    FileWriter writer(out, 0);
    for (FileReadingLoop loop(piece.data(), piece.data() + piece.size(), in, 0); loop.Remaining() != 0;
         loop.Advance()) {
      writer.Receive(loop.ChunkBegin(), loop.ChunkEnd());
    }
    out.Close();
  }
  FileStats copied(part.Location());
  FileStats::SetModificationTime(copied, FileStats(source).GetModificationTime());
  MoveFile(part.Location(), target);
}

void FlushToDisk(const FileLocation& directory) {
  const LocalPathString path = directory.ToPathString();
  const int fd = ::open(path.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) FileIOError::FromErrno(directory, errno);
  const int result = ::syncfs(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) FileIOError::FromErrno(directory, error);
}

void FlushVersionToDisk(const FileLocation& directory, const SharedFiles& shared) {
  FlushList list;
  CollectToFlush(directory, shared, list);
  if (list.files.size() > MostFilesFlushedOneByOne) {
    FlushToDisk(directory);
    return;
  }
  std::vector<LocalPathString> files;
  files.reserve(list.files.size());
  for (const FileLocation& file : list.files) files.push_back(file.ToPathString());
  // Writing starts for every file before any flush waits, so the flushes
  // find their data on the way and mostly wait for the journal.
  for (const LocalPathString& file : files) {
    const int fd = OpenToFlush(file, 0);
    if (fd < 0) continue;  // the flush below reports it
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
  std::vector<int> errors(files.size(), 0);
  SpreadOverThreads(files.size(), FlushThreads, [&](std::size_t i) { errors[i] = Flush(files[i], 0); });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (errors[i] != 0) FileIOError::FromErrno(list.files[i], errors[i]);
  }
  // The names in each folder last only once the folder itself is flushed;
  // the version directory's own name, made when the gather began, is in the
  // folder above it.
  list.folders.push_back(directory.Parent());
  for (const FileLocation& folder : list.folders) {
    if (const int error = Flush(folder.ToPathString(), O_DIRECTORY); error != 0) FileIOError::FromErrno(folder, error);
  }
}

void FlushFolderToDisk(const FileLocation& folder) {
  if (const int error = Flush(folder.ToPathString(), O_DIRECTORY); error != 0) FileIOError::FromErrno(folder, error);
}

void CopyUnchangedFiles(const FileLocation& oldDirectory, const FileLocation& newDirectory, const STDFileList& list,
                        CommittedLinks* links) {
  if (links != nullptr) links->entries.assign(list.Entries().size(), false);
  // Names are looked up in the two folders held open: a large site spent
  // most of this walking both folders' whole paths once per file.
  const OpenFolder oldFolder(oldDirectory.ToPathString().CStr());
  const OpenFolder newFolder(newDirectory.ToPathString().CStr());
  const bool byFolder = oldFolder.IsOpen() && newFolder.IsOpen();
  std::size_t index = 0;
  for (const STDFile& entry : list.Entries()) {
    const std::size_t i = index++;
    if (!FileLocation::IsSafeFileName(MakeRef(entry.name))) continue;
    const char* name = entry.name.c_str();
    struct stat held;
    bool sameTime = false;
    if (byFolder && ::fstatat(oldFolder.Descriptor(), name, &held, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (byFolder && !S_ISLNK(held.st_mode)) {
      if (!S_ISREG(held.st_mode) || static_cast<std::uint64_t>(held.st_size) != entry.size) continue;
      sameTime = true;
    } else {
      // No open folders, or the held name a link (never linked, a copy
      // reads its target): by the path.
      FileStats oldStats;
      if (FileStats::Query(oldStats, FileLocation::Child(oldDirectory, MakeRef(entry.name))) != 0 ||
          !oldStats.IsRegularFile() || static_cast<std::uint64_t>(oldStats.Target().st_size) != entry.size)
        continue;
      held = oldStats.Target();
      sameTime = oldStats.RawKind() == FileStats::kEntry;
    }
    // A link shares the held file's times as well: only one that already has
    // the time a copy would get (whole seconds, as SetModificationTime sets
    // it) may be linked, so the held version's file keeps its own.
    sameTime = sameTime && held.st_mtim.tv_sec == static_cast<time_t>(entry.modified / 1000000) &&
               held.st_mtim.tv_nsec == 0;
    if (sameTime) {
      int linked;
      if (byFolder) {
        linked = ::linkat(oldFolder.Descriptor(), name, newFolder.Descriptor(), name, 0);
      } else {
        const LocalPathString from = FileLocation::Child(oldDirectory, MakeRef(entry.name)).ToPathString();
        const LocalPathString to = FileLocation::Child(newDirectory, MakeRef(entry.name)).ToPathString();
        linked = ::link(from.CStr(), to.CStr());
      }
      if (linked == 0) {
        if (links != nullptr) {
          links->files.emplace(held.st_dev, held.st_ino);
          links->entries[i] = true;
        }
        continue;
      }
      const int error = errno;
      // Whatever is there already (a file the diff wrote, a folder, even a
      // dangling link) is kept; the link tells without a look of its own.
      if (error == EEXIST) continue;
      // Another file system, the link count at its limit, or a file system
      // without links: a copy does the same.
      if (error != EXDEV && error != EMLINK && error != EPERM && error != ENOTSUP && error != EOPNOTSUPP) {
        FileIOError::FromErrno(FileLocation::Child(newDirectory, MakeRef(entry.name)), error);
      }
    }
    const FileLocation target = FileLocation::Child(newDirectory, MakeRef(entry.name));
    if (Exists(target)) continue;
    CopyContentFile(FileLocation::Child(oldDirectory, MakeRef(entry.name)), target);
    FileStats copied(target);
    FileStats::SetModificationTime(copied, entry.modified);
  }
}

void ApplyDiffSiteFile(const FileLocation& diffSite, const FileLocation& oldDirectory, const FileLocation& newDirectory,
                       const STDFileList& list, CommittedLinks* links) {
  // What a failed try of another held version linked may be written over.
  if (links != nullptr) links->entries.clear();
  ExpandDiffSite(diffSite, oldDirectory, newDirectory, list);
  CopyUnchangedFiles(oldDirectory, newDirectory, list, links);
}
