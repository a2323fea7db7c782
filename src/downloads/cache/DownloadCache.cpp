/*
 * Keeps an in-memory index of downloaded files by path and by digest, so that a download can be
 * answered from disk when any of its three hashes is known. The constructor prepares the SQLite
 * table and loads its rows into the maps; from then on the maps are what gets read and changed,
 * and the destructor writes them back as a whole. SynchronizeTask brings the index in line with
 * the folders, and CleanupTask deletes the least recently used files once the size limit is
 * passed. The maps are guarded by lock_, while fileLock_ keeps AddFile and CleanupTask from
 * working on files at the same time; where both are held, fileLock_ is taken first. Each added or
 * marked entry gets a fresh generation number, by which the tasks notice that an entry changed
 * after they took their copy.
 */
#include "downloads/cache/DownloadCache.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "crypto/setup/CurrentTime.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/MappedHashes.h"
#include "database/SQLite.h"
#include "foundation/streams/Codecs.h"
#include "foundation/errors/LogSeam.h"
#include "platform/threads/Event.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileFeeding.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"

// Hook called by name at the steps where index and disk can briefly disagree; null makes these
// steps do nothing. Some calls come while fileLock_ is held, so a hook that waits for another
// thread needing that lock would block both.
void (*DownloadCache::crashPoint)(const char* step) = nullptr;

namespace {

constexpr std::int64_t kUnlimitedBusy = std::numeric_limits<std::int64_t>::max();

const char kCreateFiles[] =
    "CREATE TABLE FILES(    Path         TEXT    NOT NULL,    SHA1         TEXT    NOT NULL,    SHA256       TEXT    "
    "NOT NULL,    SHA512       TEXT    NOT NULL,    Size         INTEGER NOT NULL,    LastIndexed  INTEGER NOT NULL,    "
    "LastAccessed INTEGER NOT NULL);";

void CrashPoint(const char* step) {
  if (DownloadCache::crashPoint != nullptr) DownloadCache::crashPoint(step);
}

// The view points into the digest's own bytes, so it must not outlive the digest. Code that stores
// a key makes a std::string of it first.
std::string_view DigestKey(const OpenSSLHashValue& digest) {
  return std::string_view(reinterpret_cast<const char*>(digest.Bytes()), digest.Length());
}

bool SomethingAt(const FileLocation& location) {
  FileStats stats;
  FileStats::Query(stats, location);
  return stats.Exists();
}

void OpenIndexDatabase(SQLite::DatabaseHandle& db, const FileLocation& location) {
  SQLite::OpenDatabase(db, location, kUnlimitedBusy, 0);
}

// Digests are stored as hex text and kept in memory as raw bytes: a SHA-1 of 20 bytes takes 40
// characters in its column. BindDigest is the reverse, and the two must keep the same format.
OpenSSLHashValue ReadDigestColumn(sqlite3_stmt* st, std::int32_t column, const char* algorithm) {
  ByteRange hex = SQLite::Statement::ColumnBlob(st, column);
  const std::string bytes = HexDecode(UStringRef<UTF8>(hex.begin, hex.end));
  OpenSSLHashValue value;
  value.Assign(ByteRange(std::string_view(bytes)), MakeRef(algorithm));
  return value;
}

void BindDigest(sqlite3_stmt* st, std::int32_t index, const OpenSSLHashValue& digest) {
  const CopiedUString<UTF8> hex = digest.ToHexString();
  SQLite::Statement::BindBlob(st, index, hex.Begin(), hex.End());
}

std::uint64_t FileSize(const FileStats& stats) { return static_cast<std::uint64_t>(stats.Target().st_size); }

}  // namespace

// ---- receivers ----

void DataTee3::Begin() {
  a_->Begin();
  b_->Begin();
  c_->Begin();
}
// The three receivers get the same block in turn, which lets IndexFile compute three hashes from a
// single read of the file. An exception from one keeps the block from those after it.
void DataTee3::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  a_->ReceiveRange(begin, end);
  b_->ReceiveRange(begin, end);
  c_->ReceiveRange(begin, end);
}
void DataTee3::End() {
  a_->End();
  b_->End();
  c_->End();
}

void InterruptibleReceiver::Begin() {
  interruptor_->Check();
  inner_->Begin();
}
// The check comes before the block is passed on, so a stop takes effect between blocks and a long
// file need not be read to its end.
void InterruptibleReceiver::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  interruptor_->Check();
  inner_->ReceiveRange(begin, end);
}
void InterruptibleReceiver::End() {
  interruptor_->Check();
  inner_->End();
  // Both pointers are dropped at the end of a run, so Set has to be called again before the
  // receiver is used for another one.
  inner_ = nullptr;
  interruptor_ = nullptr;
}

// ---- life ----

DownloadCache::DownloadCache(const FileLocation& cacheFolder, const FileLocation& databaseLocation,
                             std::uint64_t sizeLimit, std::int64_t minimumAge,
                             std::optional<FileLocation> activeDownloadsFolder)
    : cacheFolder_(cacheFolder),
      activeDownloadsFolder_(std::move(activeDownloadsFolder)),
      databaseLocation_(databaseLocation),
      sizeLimit_(sizeLimit),
      minimumAge_(minimumAge) {
  try {
    InitializeDatabase();
    LoadIndex();
  } catch (const SQLite::Error& failure) {
    // The database is only an index of the cache folder, which the
    // synchronization hashes anew; a damaged one costs that work, never the
    // relay's start.
    if (!failure.IsDamagedDatabase()) throw;
    SetAsideDamagedDatabase();
    // The old file is gone from this location by now, so this second attempt starts on a new
    // database. An error from LoadIndex here is no longer caught and ends the construction.
    InitializeDatabase();
    LoadIndex();
  }
}

// An exception must not leave a destructor, so a failed write is only logged. The changes since
// the last written index are then missing from the database, and a later SynchronizeTask has to
// find them again in the folder.
DownloadCache::~DownloadCache() {
  try {
    Event never;
    WriteIndex(never);
  } catch (...) {
    if (IsLogCategoryEnabled("debug")) {
      LogMessage("debug") << "DownloadCache: Failed to commit to database " << CurrentExceptionMessage().Ref();
    }
  }
}

void DownloadCache::SetAsideDamagedDatabase() {
  // The message is read first, while the exception that led here is still the current one; this
  // method must therefore be called from within a catch block.
  const CopiedUString<UTF8> reason = CurrentExceptionMessage();
  {
    RecursiveLockGuard hold(lock_);
    // LoadIndex may have added some rows before it met the damage. The digest map goes first
    // because its sets hold pointers to the keys inside entries_.
    byDigest_.clear();
    entries_.clear();
  }
  const FileLocation aside(MakeRef(std::string(AsStringView(databaseLocation_.ToText().Ref())) + ".damaged"));
  ForceMoveFile(databaseLocation_, aside);
  LogMessage("critical") << "DownloadCache: the index database could not be read: " << reason.Ref()
                         << "; it was moved aside to " << aside.ToText().Ref() << " and is rebuilt from the cache folder";
}

void DownloadCache::InitializeDatabase() {
  SQLite::DatabaseHandle db;
  OpenIndexDatabase(db, databaseLocation_);
  // Opening and reading the schema stay outside the try block, so their errors reach the
  // constructor, which can set a damaged database aside. Errors after this point are logged and
  // swallowed, and the constructor goes on to LoadIndex.
  const CopiedUString<UTF8> schema = SQLite::DumpSchema(db.Get());
  try {
    // Creating or migrating the table and setting the version number share one transaction, so the
    // version cannot say 3 while the table still has the old columns.
    SQLite::Transaction transaction(db.Get(), SQLite::TransactionMode::Deferred);
    if (schema.IsEmpty()) {
      if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "DownloadCache: initializing database";
      SQLite::Execute(db.Get(), kCreateFiles);
    } else {
      std::uint32_t version = 0;
      {
        // The inner block closes this query before MigrateDatabase renames and drops tables, which
        // SQLite can refuse while a read is still open on the connection.
        SQLite::StatementHandle st;
        SQLite::Prepare(st, db.Get(), "PRAGMA user_version");
        SQLite::ScopedReset cursor(st);
        while (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
          version = SQLite::Statement::ColumnUInt32(st.Get(), 0);
        }
      }
      if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "Cache DB Version: " << version;
      if (version <= 2) MigrateDatabase(db.Get());
    }
    SQLite::Execute(db.Get(), "PRAGMA user_version = 3");
    transaction.Commit();
  } catch (...) {
    LogMessage("critical") << "DownloadCache: Failed to initialize database: " << CurrentExceptionMessage().Ref();
  }
}

// Builds the new table beside the renamed old one, copies the rows and drops the old one. It opens
// no transaction of its own: it relies on the one in InitializeDatabase, without which a failure
// halfway could leave the rows only in FILES_OLD.
void DownloadCache::MigrateDatabase(sqlite3* connection) {
  const bool debug = IsLogCategoryEnabled("debug");
  if (debug) {
    LogMessage("debug") << "DownloadCache: migrating database from version 2 to version 3: Adding SHA512 column";
  }
  // A leftover table of this name would make the rename below fail.
  SQLite::Execute(connection, "DROP TABLE IF EXISTS FILES_OLD;");
  SQLite::Execute(connection, "ALTER TABLE FILES RENAME TO FILES_OLD");
  if (debug) LogMessage("debug") << "DownloadCache: re-initializing database";
  SQLite::Execute(connection, kCreateFiles);
  SQLite::Execute(connection,
                  "insert into FILES ( Path, SHA1, SHA256, SHA512, Size, LastIndexed, LastAccessed ) select Path, "
                  "SHA1, SHA256, '', Size, LastIndexed, LastAccessed from FILES_OLD");
  SQLite::Execute(connection, "DROP TABLE FILES_OLD");
}

void DownloadCache::LoadIndex() {
  SQLite::DatabaseHandle db;
  OpenIndexDatabase(db, databaseLocation_);
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db.Get(), "select Path, SHA1, SHA256, SHA512, Size, LastIndexed, LastAccessed from FILES");
  SQLite::ScopedReset cursor(st);
  while (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
    ByteRange path = SQLite::Statement::ColumnBlob(st.Get(), 0);
    AddEntry(FileLocation(UStringRef<UTF8>(path.begin, path.end)), ReadDigestColumn(st.Get(), 1, "sha1"),
             ReadDigestColumn(st.Get(), 2, "sha256"), ReadDigestColumn(st.Get(), 3, "sha512"),
             static_cast<std::uint64_t>(SQLite::Statement::ColumnInt64(st.Get(), 4)),
             SQLite::Statement::ColumnInt64(st.Get(), 5), SQLite::Statement::ColumnInt64(st.Get(), 6));
  }
}

void DownloadCache::WriteIndex(Event& /*stop: a commit always runs to its end*/) {
  // Works on a copy, so lock_ is not held during the database work and lookups can go on
  // meanwhile.
  const std::vector<DownloadCacheEntry> entries = GetEntries();
  SQLite::DatabaseHandle db;
  OpenIndexDatabase(db, databaseLocation_);
  {
    SQLite::Transaction transaction(db.Get(), SQLite::TransactionMode::Deferred);
    // The table is replaced as a whole rather than updated row by row. Since the delete and the
    // inserts are in one transaction, a failure before the commit leaves the previous rows in
    // place.
    SQLite::Execute(db.Get(), "delete from FILES");
    SQLite::StatementHandle st;
    SQLite::Prepare(st, db.Get(),
                    "insert into FILES ( Path, SHA1, SHA256, SHA512, Size, LastIndexed, LastAccessed ) values ( ?, ?, "
                    "?, ?, ?, ?, ? )");
    for (const auto& e : entries) {
      SQLite::Statement::BindText(st.Get(), 1, e.path.ToText().Ref());
      BindDigest(st.Get(), 2, e.sha1);
      BindDigest(st.Get(), 3, e.sha256);
      BindDigest(st.Get(), 4, e.sha512);
      // SQLite integers are signed, so the size is cast here and cast back in LoadIndex, which
      // restores the same value.
      SQLite::Statement::BindInt64(st.Get(), 5, static_cast<std::int64_t>(e.size));
      SQLite::Statement::BindInt64(st.Get(), 6, e.lastIndexed);
      SQLite::Statement::BindInt64(st.Get(), 7, e.lastAccessed);
      // Resets the statement at the end of each pass; SQLite does not accept new bindings on a
      // statement that has been stepped and not reset.
      SQLite::ScopedReset cursor(st);
      SQLite::Statement::Step(cursor);
    }
    st.Reset();
    transaction.Commit();
  }
}

// ---- the maps ----

void DownloadCache::AddEntry(const FileLocation& path, const OpenSSLHashValue& sha1, const OpenSSLHashValue& sha256,
                             const OpenSSLHashValue& sha512, std::uint64_t size, std::int64_t lastIndexed,
                             std::int64_t lastAccessed) {
  // Adds an entry or replaces the one at this path. Replacing unlinks the old digests first, as
  // the path would otherwise still be found under hashes its content no longer has.
  RecursiveLockGuard guard(lock_);
  auto it = entries_.find(path);
  if (it != entries_.end()) {
    UnlinkHash(&it->first, it->second.sha1);
    UnlinkHash(&it->first, it->second.sha256);
    UnlinkHash(&it->first, it->second.sha512);
  } else {
    it = entries_.emplace(path, DownloadCacheEntry()).first;
  }
  DownloadCacheEntry& e = it->second;
  e.path = path;
  e.sha1 = sha1;
  e.sha256 = sha256;
  e.sha512 = sha512;
  e.size = size;
  e.lastIndexed = lastIndexed;
  e.lastAccessed = lastAccessed;
  e.generation = nextGeneration_++;
  // All three hash types share one map. Their keys cannot be confused, because SHA-1, SHA-256 and
  // SHA-512 give 20, 32 and 64 bytes.
  for (const OpenSSLHashValue* digest : {&sha1, &sha256, &sha512}) {
    const std::string_view key = DigestKey(*digest);
    auto paths = byDigest_.find(key);
    if (paths == byDigest_.end()) paths = byDigest_.emplace(std::string(key), decltype(paths->second)()).first;
    // The set stores the address of the key inside entries_, not of the path argument, which may
    // be a temporary as in LoadIndex. UnlinkHash must be given that same address to find it again.
    paths->second.insert(&it->first);
  }
}

void DownloadCache::RemoveEntry(const FileLocation& path) {
  RecursiveLockGuard guard(lock_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  // The digest sets must let go of the path before the entry is erased, or they would keep
  // pointers to a destroyed key.
  UnlinkHash(&it->first, it->second.sha1);
  UnlinkHash(&it->first, it->second.sha256);
  UnlinkHash(&it->first, it->second.sha512);
  entries_.erase(it);
}

void DownloadCache::UnlinkHash(const FileLocation* path, const OpenSSLHashValue& digest) {
  RecursiveLockGuard guard(lock_);
  auto it = byDigest_.find(DigestKey(digest));
  if (it == byDigest_.end()) return;
  it->second.erase(path);
  // Sets left empty are removed, so a digest is present in the map only while some path has it.
  if (it->second.empty()) byDigest_.erase(it);
}

bool DownloadCache::MarkAccessed(const FileLocation& path) {
  const std::int64_t now = CurrentLocalTimePoint();
  RecursiveLockGuard guard(lock_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  it->second.lastAccessed = now;
  // The new generation makes a CleanupTask that copied the entry earlier leave this file alone,
  // even if its copy shows an old access time.
  it->second.generation = nextGeneration_++;
  return true;
}

// Returns copies, because the stored pointers are only good while lock_ is held. The caller must
// expect that an entry or its file is gone by the time it uses the path.
std::vector<FileLocation> DownloadCache::FindPathsByHash(const OpenSSLHashValue& digest) const {
  RecursiveLockGuard guard(lock_);
  std::vector<FileLocation> paths;
  auto it = byDigest_.find(DigestKey(digest));
  if (it == byDigest_.end()) return paths;
  paths.reserve(it->second.size());
  for (const FileLocation* path : it->second) paths.push_back(*path);
  return paths;
}

std::vector<DownloadCacheEntry> DownloadCache::GetEntries() const {
  RecursiveLockGuard guard(lock_);
  std::vector<DownloadCacheEntry> copy;
  copy.reserve(entries_.size());
  for (const auto& [path, entry] : entries_) copy.push_back(entry);
  return copy;
}

std::optional<std::int64_t> DownloadCache::GetLastIndexed(const FileLocation& path) const {
  RecursiveLockGuard guard(lock_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second.lastIndexed;
}

// ---- operations for the download code ----

bool DownloadCache::HasFile(const OpenSSLHashValue& digest) {
  // Entries carried over from a version-2 database share the empty SHA-512
  // key; an empty digest names no file.
  if (digest.IsEmpty()) return false;
  // An index entry alone is not enough: the file must be on disk too. Unlike GetFile, this does
  // not renew the access time, so asking does not postpone the clean-up.
  for (const auto& path : FindPathsByHash(digest)) {
    if (SomethingAt(path)) return true;
  }
  return false;
}

std::optional<FileLocation> DownloadCache::GetFile(const OpenSSLHashValue& digest) {
  // A path whose entry the clean-up removed in the meantime is not handed
  // out: the mark succeeds only while the entry is there, and the clean-up
  // skips an entry marked after it took its copy.
  if (digest.IsEmpty()) return std::nullopt;
  for (const auto& path : FindPathsByHash(digest)) {
    if (SomethingAt(path) && MarkAccessed(path)) return path;
  }
  return std::nullopt;
}

void DownloadCache::AddFile(const FileLocation& source, const MappedHashes& digests) {
  // The size and modification time are read before the move, since afterwards nothing is left at
  // the source.
  const FileStats stats(source);
  const OpenSSLHashValue sha1 = digests.GetSHA1();
  // The file is named by its SHA-1, so adding the same content again replaces the entry and file
  // instead of storing a second copy.
  const FileLocation destination = FileLocation::Child(cacheFolder_, sha1.ToHexString().Ref());
  const std::int64_t now = CurrentLocalTimePoint();
  const std::int64_t lastIndexed = stats.GetModificationTime();
  const std::uint64_t size = FileSize(stats);
  const OpenSSLHashValue sha512 = digests.GetSHA512();
  const OpenSSLHashValue sha256 = digests.GetSHA256();

  // Held over both steps, so CleanupTask cannot delete the file under this name between the
  // indexing and the move.
  RecursiveLockGuard arriving(fileLock_);
  AddEntry(destination, sha1, sha256, sha512, size, lastIndexed, now);
  CrashPoint("AddFile:indexed");
  // Within one file system a rename, across file systems a copy that
  // appears under its name only once complete: the name never shows a part.
  ForceMoveFile(source, destination);
  CrashPoint("AddFile:moved");
}

void DownloadCache::AddExpiredProgressFile(const FileLocation& location, Event& stop) {
  // The file is indexed where it lies and is not moved into the cache folder.
  const FileStats stats(location);
  IndexFile(stats, stop, "DownloadCache::AddExpiredProgressFile Failed to index file ");
}

// Only the index forgets the file; nothing is deleted from disk. If it lies in the cache folder,
// the next complete synchronization indexes it again.
void DownloadCache::RemoveFile(const FileLocation& location) { RemoveEntry(location); }

void DownloadCache::IndexFile(const FileStats& stats, Event& stop, const char* failureText) {
  try {
    OpenSSLHashReceiver sha1(DigestNID::SHA1);
    OpenSSLHashReceiver sha256(DigestNID::SHA256);
    OpenSSLHashReceiver sha512(DigestNID::SHA512);
    DataTee3 tee(sha1, sha256, sha512);
    EventInterruptor interruptor(stop);
    InterruptibleReceiver receiver;
    receiver.Set(tee, interruptor);
    ReadFileInto(stats.Location(), receiver);
    const std::int64_t now = CurrentLocalTimePoint();
    if (!stats.Exists()) throw FileItemError(stats.Location(), 0);
    // The entry is written only after the whole file was read. A stop or a read error therefore
    // leaves an earlier entry for this path as it was, and the caller sees no exception.
    AddEntry(stats.Location(), sha1.GetHashValue(), sha256.GetHashValue(), sha512.GetHashValue(), FileSize(stats),
             stats.GetModificationTime(), now);
  } catch (const StopRequest&) {
  } catch (...) {
    if (IsLogCategoryEnabled("debug")) {
      LogMessage("debug") << failureText << stats.Location().ToText().Ref() << ": " << CurrentExceptionMessage().Ref();
    }
  }
}

// ---- periodic tasks ----

void DownloadCache::SynchronizeTask(Event& stop) {
  // Only entries that were there before the walk can be judged by it: one
  // added meanwhile (a file being moved in) waits for the next run.
  const std::vector<DownloadCacheEntry> before = GetEntries();
  std::set<FileLocation> seen;
  for (UnixPlatform::FileLoop loop(cacheFolder_); loop.HasEntry(); loop.Next()) {
    // A stop leaves before the removal at the end. With only part of the folder seen, that step
    // would drop entries whose files are still there.
    if (stop.Wait(0)) return;
    const FileStats& entry = loop.GetCurrent();
    if (!entry.Exists()) throw FileItemError(entry.Location(), 0);
    if (entry.RawKind() == FileStats::kDanglingLink || !entry.IsRegularFile()) continue;
    const FileStats stats = entry;
    const std::optional<std::int64_t> indexed = GetLastIndexed(stats.Location());
    // Only new or changed files are hashed: an entry with lastIndexed 500 is skipped while the
    // file's modification time is 500, and read again once it is 501.
    if (!indexed || *indexed != stats.GetModificationTime()) {
      IndexFile(stats, stop, "DownloadCache: Failed to index file ");
    }
    // Counts as seen even when the indexing failed, so a file that cannot be read for now keeps
    // the entry it had.
    seen.insert(stats.Location());
  }
  if (activeDownloadsFolder_) {
    // Files here are not hashed, only marked as seen, which keeps entries such as those
    // AddExpiredProgressFile makes in this folder from being removed below.
    for (UnixPlatform::FileLoop loop(*activeDownloadsFolder_); loop.HasEntry(); loop.Next()) {
      if (stop.Wait(0)) return;
      const FileStats& entry = loop.GetCurrent();
      if (!entry.Exists()) throw FileItemError(entry.Location(), 0);
      if (entry.RawKind() == FileStats::kDanglingLink || !entry.IsRegularFile()) continue;
      seen.insert(entry.Location());
    }
  }
  for (const auto& e : before) {
    if (seen.count(e.path) != 0) continue;
    RecursiveLockGuard guard(lock_);
    auto it = entries_.find(e.path);
    // An entry made again since the copy (a file added under that name) stays.
    if (it != entries_.end() && it->second.generation == e.generation) RemoveEntry(e.path);
  }
}

void DownloadCache::CleanupTask(Event& stop) {
  std::vector<DownloadCacheEntry> entries = GetEntries();
  CrashPoint("Cleanup:copied");
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  if (total < sizeLimit_) return;
  std::sort(entries.begin(), entries.end(),
            [](const DownloadCacheEntry& a, const DownloadCacheEntry& b) { return a.lastAccessed < b.lastAccessed; });
  const std::int64_t now = CurrentLocalTimePoint();
  for (const auto& e : entries) {
    // Entries run from the oldest access to the newest, so the first one that is too young ends
    // the loop: those after it are younger still. With a limit of 100 and old files of 60, 50 and
    // 30, the total of 140 drops to 80 after the first deletion and the loop stops.
    if (!(total > sizeLimit_ && now - e.lastAccessed >= minimumAge_)) break;
    if (stop.Wait(0)) break;
    // Taken before lock_, as in AddFile; the opposite order could deadlock. It is held until the
    // file is deleted, so AddFile cannot move a new file to this path in between and lose it.
    RecursiveLockGuard files(fileLock_);
    {
      RecursiveLockGuard guard(lock_);
      auto it = entries_.find(e.path);
      // Served, replaced or dropped since the copy: not this run's to delete.
      if (it == entries_.end() || it->second.generation != e.generation) continue;
      // The entry goes before the file, so GetFile can no longer mark it and hand out a path about
      // to be deleted. lock_ is released before the disk work, which keeps lookups from waiting
      // for it.
      RemoveEntry(e.path);
    }
    CrashPoint("Cleanup:unindexed");
    try {
      ForceNonexistence(e.path);
      CrashPoint("Cleanup:deleted");
      // Only a successful deletion counts; after a failure the total stays and the loop tries
      // further files.
      total -= e.size;
    } catch (...) {
      if (IsLogCategoryEnabled("debug")) {
        LogMessage("debug") << "DownloadCache: failed to delete file " << e.path.ToText().Ref() << ": "
                            << CurrentExceptionMessage().Ref();
      }
      // The file is still there: it keeps its entry.
      RecursiveLockGuard guard(lock_);
      // Indexing does not take fileLock_, so a synchronization may have added the path again in
      // the meantime; its newer values are kept. Otherwise the old access time is restored, so the
      // file is again among the first candidates next time.
      if (entries_.find(e.path) == entries_.end()) {
        AddEntry(e.path, e.sha1, e.sha256, e.sha512, e.size, e.lastIndexed, e.lastAccessed);
      }
    }
  }
}
