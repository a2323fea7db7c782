#pragma once
// LocalFileIndex: files that already lie on this machine, found by content
// digest or by download URL in the two XML index files a separate indexer
// program writes. The relay only reads them:
//
//   <Files><File sha1="2fd4e1c6..." sha256="d7a8fbb3...">/srv/files/a.bin</File></Files>   hash index
//   <Files><File url="http://example.com/a.bin">/srv/files/a.bin</File></Files>            URL index
//
//   LocalFileIndex index(options, stopEvent);
//   std::optional<FileLocation> file = index.FindLocalFile(target);
//
// An index file is parsed again only when it changes (its modification time,
// size or identity); between changes a lookup costs one status query and one
// map search. A file is used only when its content has the digest that was
// asked for, read afresh at every hit, so a stale or planted index entry
// never stands in for the real content. When a digest is not found, the
// relay asks the indexer for a new run by creating its trigger file and
// waits for the indexer to remove it: 1, 2, 4, ... seconds while the sum
// stays within the indexer wait time (32: 63 seconds in all), cut short by
// the stop event. That wait runs on the asking download's thread and holds
// no lock, so it stalls neither other lookups nor the download manager's
// work pass.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/digests/HashValue.h"
#include "downloads/manager/Downloader.h"
#include "formats/url/URLInfo.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

class Event;
class HashIndexOptions;

// Index files above this size are not read (their index stays empty): the
// whole text is held in memory twice while it is parsed.
inline constexpr std::uint64_t MaxLocalIndexFileSize = 256ULL << 20;

struct URLIndexOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return URLInfo::Less(MakeRef(a), MakeRef(b));
  }
};
// Digest bytes (of any algorithm) to the listed file.
using LocalHashIndex = std::map<std::string, FileLocation>;
using LocalURLIndex = std::map<std::string, FileLocation, URLIndexOrder>;

// The records of an index text. A hash index is read whole or not at all:
// any bad record (a digit that is not hexadecimal, ...) throws and `into`
// is left as it was. A URL index is filled in place: the records before a
// bad one (a missing "url", a byte above 127) stay, the rest is not read.
void ReadLocalHashIndexText(ByteRange text, LocalHashIndex& into);
void ReadLocalURLIndexText(ByteRange text, LocalURLIndex& into);

class LocalFileIndex : public LocalFileSource {
 public:
  // Waits up to the given microseconds; true when the wait was cut short
  // because the relay stops.
  using WaitFunction = std::function<bool(std::int64_t)>;

  // The index paths are read now; the switches, the trigger path and the
  // wait time at every lookup. `wait` replaces the stop event's own wait.
  LocalFileIndex(const HashIndexOptions& options, Event& stopEvent);
  LocalFileIndex(const HashIndexOptions& options, WaitFunction wait);

  // The hash index's file for the hash; the file's digest with the hash's
  // algorithm is checked. Throws what reading the listed file throws.
  std::optional<FileLocation> FindByHash(const OpenSSLHashValue& hash);
  // The URL index's file for the URL, unchecked: the caller checks it.
  std::optional<FileLocation> FindByURL(UStringRef<UTF8> url);

  // LocalFileSource: by the target's first hash, then by its URL. A file
  // found by URL is used only when it has the target's first digest, so a
  // target without a hash is never taken from the URL index.
  std::optional<FileLocation> FindLocalFile(const DownloadRequestTarget& target) override;

  // Asks the indexer for a run and waits for it (see above).
  void TriggerIndexer();

 private:
  // What tells two versions of an index file apart.
  struct FileStamp {
    std::int64_t seconds = INT64_MIN;
    std::int64_t nanoseconds = 0;
    std::int64_t size = -1;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
  };
  void RefreshHashIndex();
  void RefreshUrlIndex();
  std::optional<FileLocation> CheckedHashRecord(const OpenSSLHashValue& hash);

  const HashIndexOptions& options_;
  WaitFunction wait_;
  const FileLocation hashIndexPath_;
  const FileLocation urlIndexPath_;
  // Guards the maps and stamps; never held while a file is hashed or while
  // the indexer is waited for.
  std::mutex lock_;
  LocalHashIndex hashIndex_;
  LocalURLIndex urlIndex_;
  FileStamp hashIndexStamp_;
  FileStamp urlIndexStamp_;
};
