/*
 * Answers digest and URL lookups from two in-memory maps that are refreshed from their XML files
 * at the start of a lookup. FindLocalFile is the path a download takes: the hash index first, with
 * one indexer run and a second try on a miss, then the URL index. Both ways end in hashing the
 * file found. One mutex covers the maps and stamps, and it is released before any hashing or
 * waiting starts.
 */
#include "gather/plugins/LocalFileIndex.h"

#include <sys/stat.h>

#include "crypto/digests/FileDigests.h"
#include "crypto/digests/HashAlgorithms.h"
#include "encoding/TextFiles.h"
#include "formats/xml/XMLTreeElement.h"
#include "formats/xml/XMLTreeParser.h"
#include "gather/GatherOptions.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/threads/Event.h"

namespace {

constexpr std::int64_t kSecond = 1'000'000;

// The raw digest bytes, taken with their length because a digest may contain zero bytes. A SHA-1
// key has 20 bytes and a SHA-256 key 32, so both kinds share one map without clashing.
std::string DigestKey(const OpenSSLHashValue& hash) {
  return std::string(reinterpret_cast<const char*>(hash.Bytes()), static_cast<std::size_t>(hash.Length()));
}

// The file's text, parsed; none when nothing is there or the file is too
// large to read.
XMLTreeElementPtr ParseIndexFile(const FileLocation& path) {
  FileStats stats;
  if (FileStats::Query(stats, path) != 0 || !stats.Exists()) return nullptr;
  if (static_cast<std::uint64_t>(stats.Target().st_size) > MaxLocalIndexFileSize) return nullptr;
  const CopiedUString<UTF8> text = ReadTextFile(path, IANANamedTextEncoding(MakeRef("UTF-8")));
  return ParseXMLTree(ByteRange(text.Begin(), text.End()), nullptr);
}

// An element with both attributes yields two entries for the same file. When two elements list the
// same digest, the later one wins.
void ReadHashRecords(const XMLTreeElement& root, LocalHashIndex& into) {
  LocalHashIndex built;
  for (const XMLTreeElement& element : root.Children()) {
    const FileLocation file(element.Text());
    if (element.HasAttribute("sha1")) {
      built.insert_or_assign(DigestKey(HashValueFromHex(element.GetAttribute("sha1"), DigestNID::SHA1)), file);
    }
    if (element.HasAttribute("sha256")) {
      built.insert_or_assign(DigestKey(HashValueFromHex(element.GetAttribute("sha256"), DigestNID::SHA256)), file);
    }
  }
  into = std::move(built);
}

void ReadURLRecords(const XMLTreeElement& root, LocalURLIndex& into) {
  for (const XMLTreeElement& element : root.Children()) {
    const UStringRef<UTF8> url = element.GetAttribute("url");
    const CopiedUString<UTF8> key = URLText(url.Begin(), url.End());
    into.insert_or_assign(std::string(AsStringView(key.Ref())), FileLocation(element.Text()));
  }
}

}  // namespace

void ReadLocalHashIndexText(ByteRange text, LocalHashIndex& into) {
  const XMLTreeElementPtr root = ParseXMLTree(text, nullptr);
  if (root) ReadHashRecords(*root, into);
}

void ReadLocalURLIndexText(ByteRange text, LocalURLIndex& into) {
  const XMLTreeElementPtr root = ParseXMLTree(text, nullptr);
  if (root) ReadURLRecords(*root, into);
}

// The event is captured by reference, so it must outlive this object, as must the options.
LocalFileIndex::LocalFileIndex(const HashIndexOptions& options, Event& stopEvent)
    : LocalFileIndex(options, [&stopEvent](std::int64_t microseconds) { return stopEvent.Wait(microseconds); }) {}

LocalFileIndex::LocalFileIndex(const HashIndexOptions& options, WaitFunction wait)
    : options_(options),
      wait_(std::move(wait)),
      hashIndexPath_(options.GetHashIndexPath()),
      urlIndexPath_(options.GetUrlIndexPath()) {}

namespace {
// The stamp of what is at the path; none when nothing is there.
template <class Stamp>
std::optional<Stamp> StampOf(const FileLocation& path) {
  // The stamp type is a template parameter because FileStamp is private to LocalFileIndex and
  // cannot be named here.
  FileStats stats;
  if (FileStats::Query(stats, path) != 0 || !stats.Exists()) return std::nullopt;
  const struct stat& st = stats.Target();
  Stamp stamp;
  stamp.seconds = st.st_mtim.tv_sec;
  stamp.nanoseconds = st.st_mtim.tv_nsec;
  stamp.size = st.st_size;
  stamp.inode = st.st_ino;
  return stamp;
}
}  // namespace

namespace {
// Reloads an index when its file changed: a missing file empties it (the
// stamp stays, so a file that comes back unchanged is not read again); a
// file that cannot be read or parsed leaves it empty until the file changes
// again, and a lookup then finds nothing and the download goes on as usual.
template <class Stamp, class Index, class Reader>
void RefreshIndex(const FileLocation& path, Stamp& kept, Index& index, Reader read) {
  const std::optional<Stamp> stamp = StampOf<Stamp>(path);
  if (!stamp) {
    index.clear();
    return;
  }
  if (*stamp == kept) return;
  // Stored before the read, so a file that fails to parse is not parsed again at every lookup.
  kept = *stamp;
  index.clear();
  try {
    if (const XMLTreeElementPtr root = ParseIndexFile(path)) read(*root, index);
  } catch (...) {
  }
}
}  // namespace

void LocalFileIndex::RefreshHashIndex() { RefreshIndex(hashIndexPath_, hashIndexStamp_, hashIndex_, ReadHashRecords); }

void LocalFileIndex::RefreshUrlIndex() { RefreshIndex(urlIndexPath_, urlIndexStamp_, urlIndex_, ReadURLRecords); }

std::optional<FileLocation> LocalFileIndex::CheckedHashRecord(const OpenSSLHashValue& hash) {
  std::optional<FileLocation> file;
  {
    std::lock_guard<std::mutex> hold(lock_);
    RefreshHashIndex();
    const auto found = hashIndex_.find(DigestKey(hash));
    if (found == hashIndex_.end()) return std::nullopt;
    // Copied out, since another thread's refresh may clear the map once the lock is gone.
    file = found->second;
  }
  // Read outside the lock: a large file takes a while.
  if (ComputeFileHash(*file, DigestForNID(hash.GetAlgorithm())) == hash) return file;
  return std::nullopt;
}

// A miss covers both a digest that is not listed and a listed file whose content no longer
// matches, so either one starts the indexer. The second try refreshes the index again and
// therefore sees what the run wrote.
std::optional<FileLocation> LocalFileIndex::FindByHash(const OpenSSLHashValue& hash) {
  if (!options_.HasHashIndex() || hash.IsEmpty()) return std::nullopt;
  if (auto file = CheckedHashRecord(hash)) return file;
  TriggerIndexer();
  return CheckedHashRecord(hash);
}

std::optional<FileLocation> LocalFileIndex::FindByURL(UStringRef<UTF8> url) {
  if (!options_.HasUrlIndex()) return std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  RefreshUrlIndex();
  // The map compares with URLInfo::Less, so a URL matches when neither side orders before the
  // other, not only when the bytes are equal.
  const auto found = urlIndex_.find(std::string(AsStringView(url)));
  if (found == urlIndex_.end()) return std::nullopt;
  return found->second;
}

std::optional<FileLocation> LocalFileIndex::FindLocalFile(const DownloadRequestTarget& target) {
  if (!target.HasHash()) return std::nullopt;
  const OpenSSLHashValue& hash = target.FirstHash();
  if (auto file = FindByHash(hash)) return file;
  if (!target.URL()) return std::nullopt;
  // Reached after any indexer wait above, so this lookup can already see a rewritten URL index.
  const std::optional<FileLocation> file = FindByURL(target.URL()->Ref());
  if (file && ComputeFileHash(*file, DigestForNID(hash.GetAlgorithm())) == hash) return file;
  return std::nullopt;
}

void LocalFileIndex::TriggerIndexer() {
  const FileLocation trigger = options_.GetIndexerTriggerPath();
  // A leftover trigger is removed first, so the new file marks this request. If creation fails and
  // nothing lies at the path, the first check below returns without waiting.
  try {
    ForceNonexistence(trigger);
    // Only the indexer's removal matters; nobody needs to write into it.
    CreateFile(trigger, 0644);
  } catch (...) {
  }
  const std::uint32_t waitTime = options_.GetIndexerWaitTime();
  // Each single wait is compared with the limit, not the sum: a limit of 5 gives waits of 1, 2 and
  // 4 seconds, and 8 ends the loop. A limit of 0 gives no wait. The 64-bit counter keeps the
  // doubling from wrapping below a 32-bit limit.
  for (std::uint64_t seconds = 1;; seconds *= 2) {
    if (!StampOf<FileStamp>(trigger)) return;  // the indexer has finished
    if (seconds > waitTime) return;
    if (wait_(static_cast<std::int64_t>(seconds) * kSecond)) return;
  }
}
