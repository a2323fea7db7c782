#pragma once
// The download cache: verified downloads kept in one folder under the
// lower-case hex text of their SHA-1 digest, found by any of their three
// digests (SHA-1, SHA-256, SHA-512) through an in-memory index that is
// written whole to "DownloadCache.db" (table FILES) by the periodic commit.
//
//   DownloadCache cache(folder, database, limitBytes, oneDay, activeDownloads);
//   cache.AddFile(verifiedFile, digests);      // moved in, indexed
//   if (auto path = cache.GetFile(sha256)) ... // served, LastAccessed now
//   cache.SynchronizeTask(stop); cache.CleanupTask(stop); cache.WriteIndex(stop);
//
// The index in memory is the truth; the synchronization brings it back in
// line with the folders (files dropped in by hand are hashed and indexed,
// entries of vanished files dropped), so a crash at any moment leaves a
// state that the next start and its first synchronization make whole.
// Lookups never touch the database. The clean-up never deletes a file that
// was handed out or added after it took its copy of the index, nor one that
// is being moved into the cache.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/system/Interruptor.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/Locks.h"

class Event;
class FileStats;
class MappedHashes;

struct DownloadCacheEntry {
  FileLocation path;
  OpenSSLHashValue sha1;
  OpenSSLHashValue sha256;
  OpenSSLHashValue sha512;  // empty for entries carried over from a version-2 database
  std::uint64_t size = 0;
  std::int64_t lastIndexed = 0;   // the file's modification time when indexed (microseconds)
  std::int64_t lastAccessed = 0;  // when last added or served (microseconds)
  // Bumped by every change of the entry; lets the clean-up see that an entry
  // was served or replaced after it took its copy.
  std::uint64_t generation = 0;
};

// Forwards every call to three receivers in turn.
class DataTee3 : public DataReceiver {
 public:
  DataTee3(DataReceiver& a, DataReceiver& b, DataReceiver& c) : a_(&a), b_(&b), c_(&c) {}
  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  DataReceiver* a_;
  DataReceiver* b_;
  DataReceiver* c_;
};

// Asks an interruptor before passing each call on, so a long read stops with
// StopRequest.
class InterruptibleReceiver : public DataReceiver {
 public:
  void Set(DataReceiver& inner, Interruptor& interruptor) {
    inner_ = &inner;
    interruptor_ = &interruptor;
  }
  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  DataReceiver* inner_ = nullptr;
  Interruptor* interruptor_ = nullptr;
};

class DownloadCache {
 public:
  // Creates or upgrades the database and loads the index. A damaged
  // database (or a file that is none) is moved aside with the suffix
  // ".damaged", with one critical line, and an empty one takes its place:
  // the synchronization indexes the folder's files again. Any other database
  // failure ends the construction with its error.
  DownloadCache(const FileLocation& cacheFolder, const FileLocation& databaseLocation, std::uint64_t sizeLimit,
                std::int64_t minimumAge, std::optional<FileLocation> activeDownloadsFolder = std::nullopt);
  // Writes the index a last time; a failure is logged.
  ~DownloadCache();
  DownloadCache(const DownloadCache&) = delete;
  DownloadCache& operator=(const DownloadCache&) = delete;

  // Whether some indexed file with that digest is there (never for an empty digest).
  bool HasFile(const OpenSSLHashValue& digest);
  // The first such file in path order, marked as accessed now; none when no
  // indexed file with that digest is there.
  std::optional<FileLocation> GetFile(const OpenSSLHashValue& digest);
  // Moves a verified file into the cache under its SHA-1 name and indexes it
  // with the given digests (SHA-512, SHA-256 and SHA-1 all needed:
  // NoSuchMappedHash otherwise, nothing changed). File errors reach the caller.
  void AddFile(const FileLocation& source, const MappedHashes& digests);
  // Hashes a partial file where it lies and indexes it under its own path.
  void AddExpiredProgressFile(const FileLocation& location, Event& stop);
  // Drops the path's entry; the file is not touched.
  void RemoveFile(const FileLocation& location);

  // The three periodic tasks.
  void SynchronizeTask(Event& stop);
  void CleanupTask(Event& stop);
  // Replaces FILES by the index in one transaction; always runs to its end.
  void WriteIndex(Event& stop);

  std::vector<DownloadCacheEntry> GetEntries() const;
  std::optional<std::int64_t> GetLastIndexed(const FileLocation& path) const;
  // Copies of the digest's paths, in path order.
  std::vector<FileLocation> FindPathsByHash(const OpenSSLHashValue& digest) const;
  const FileLocation& CacheFolder() const { return cacheFolder_; }

  // Test seam: called at the steps of an insert and a clean-up where a crash
  // would leave folder and index apart ("AddFile:indexed", "AddFile:moved",
  // "Cleanup:copied", "Cleanup:unindexed", "Cleanup:deleted"). Null in the
  // product.
  static void (*crashPoint)(const char* step);

 private:
  void InitializeDatabase();
  // Within a handler of the failure: empties the index and moves the
  // database file aside.
  void SetAsideDamagedDatabase();
  void MigrateDatabase(struct sqlite3* connection);
  void LoadIndex();
  void IndexFile(const FileStats& stats, Event& stop, const char* failureText);

  void AddEntry(const FileLocation& path, const OpenSSLHashValue& sha1, const OpenSSLHashValue& sha256,
                const OpenSSLHashValue& sha512, std::uint64_t size, std::int64_t lastIndexed, std::int64_t lastAccessed);
  void RemoveEntry(const FileLocation& path);
  void UnlinkHash(const FileLocation* path, const OpenSSLHashValue& digest);
  // True when the path has an entry (now marked).
  bool MarkAccessed(const FileLocation& path);

  FileLocation cacheFolder_;
  std::optional<FileLocation> activeDownloadsFolder_;
  FileLocation databaseLocation_;
  std::uint64_t sizeLimit_;
  std::int64_t minimumAge_;

  struct PathPointerLess {
    bool operator()(const FileLocation* a, const FileLocation* b) const { return *a < *b; }
  };
  // Digest bytes (unsigned, byte by byte; a prefix first) -> paths. The
  // paths are the keys of entries_ (map nodes never move), so a file costs
  // one copy of its path however many digests name it.
  std::map<std::string, std::set<const FileLocation*, PathPointerLess>, std::less<>> byDigest_;
  std::map<FileLocation, DownloadCacheEntry> entries_;
  std::uint64_t nextGeneration_ = 1;
  mutable RecursiveLock lock_;  // guards the two maps and the generation counter
  // Held while a file is moved into the cache folder or deleted by the
  // clean-up, so the clean-up never deletes a file that is arriving under
  // the same name. Never taken inside lock_.
  RecursiveLock fileLock_;
};
