#pragma once
// The tracker database: one SQLite table, CLIENTS_FILE_TRACKER, with one row
// per client and hash telling whether the client asked for the file (or site
// version) and waits, is being served it, got it, holds it in its peer cache,
// failed, or timed out. ClientsFileTrackerAccessor is the interface the
// tracker works through; RelayFileTrackerAccessor is the SQLite one.
//
//   RelayFileTrackerAccessor tracker(registrations, TrackerDatabaseFolder());
//   tracker.SetFileStatus(id, 5, hash, -1, {}, TrackerDownloadStatus::NEW);
//   tracker.GetFileRequests(hash, subnet);      // rows of that subnet, highest status first
//
// No operation raises: each catches its failure, logs it in "debug" with
// its own text and returns what it has (nothing, false, 0, or the rows read
// so far). Every statement commits by itself; the connection is shared by
// the tracker's request threads and the served-file worker (SQLite
// serialises calls on one connection).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "database/SQLite.h"
#include "foundation/net/IPSubnet.h"
#include "foundation/numbers/ManyVersion.h"
#include "foundation/text/UString.h"
#include "peershare/messages/SkeinMessage.h"
#include "platform/locations/FileLocation.h"

class ClientRegistrationList;

namespace TrackerDownloadStatus {
inline constexpr std::uint32_t NEW = 0;
inline constexpr std::uint32_t DOWNLOADING = 1;
inline constexpr std::uint32_t DOWNLOADED = 2;
inline constexpr std::uint32_t AVAILABLE = 3;
inline constexpr std::uint32_t FAILED = 4;
inline constexpr std::uint32_t TIMEDOUT = 5;
}  // namespace TrackerDownloadStatus

// The status's name as the status log line writes it; empty for other values.
UStringRef<UTF8> TrackerStatusName(std::uint32_t status);

// Microseconds since 1970 UTC; the tracker stamps rows and ages them by it.
using SkeinClock = std::function<std::int64_t()>;
SkeinClock SystemSkeinClock();

struct FileRequestRecord {
  CopiedUString<UTF8> Hash;
  std::uint64_t ComputerID = 0;
  std::uint32_t Priority = 0;
  std::uint32_t DownloadStatus = 0;
  std::int64_t LastUpdate = 0;
  std::int32_t Version = -1;
  ::ManyVersion ManyVersion;
};

class ClientsFileTrackerAccessor {
 public:
  virtual ~ClientsFileTrackerAccessor() = default;
  virtual void CleanupTrackerDB() = 0;
  virtual std::vector<SkeinClientInfo> GetPeersRequestingFile(UStringRef<UTF8> hash, const IPSubnet& subnet) = 0;
  virtual std::vector<FileRequestRecord> GetFileRequests(UStringRef<UTF8> hash, const IPSubnet& subnet) = 0;
  virtual void InsertCachedFiles(std::uint64_t computerID, std::uint32_t priority,
                                 const std::vector<CopiedUString<UTF8>>& hashes) = 0;
  virtual void DeleteCachedFiles(std::uint64_t computerID, const std::vector<CopiedUString<UTF8>>& hashes) = 0;
  virtual void DeleteFileRequest(std::uint64_t computerID, UStringRef<UTF8> hash) = 0;
  virtual void DeletePassiveClientRequests(UStringRef<UTF8> hash) = 0;
  virtual bool HasPassiveClientDownload(UStringRef<UTF8> hash) = 0;
  virtual void DeletePassiveClientDownloads(UStringRef<UTF8> hash) = 0;
  virtual bool IsRequestNewOrDownloaded(std::uint64_t computerID, UStringRef<UTF8> hash) = 0;
  virtual bool HasRequestInStatus(std::uint64_t computerID, UStringRef<UTF8> hash, std::uint32_t status) = 0;
  virtual void SetFileStatus(std::uint64_t computerID, std::uint32_t priority, UStringRef<UTF8> hash,
                             std::int32_t version, const ManyVersion& manyVersion, std::uint32_t status) = 0;
  virtual void UpdateFileStatusIfCurrent(std::uint64_t computerID, UStringRef<UTF8> hash, std::uint32_t expected,
                                         std::uint32_t status) = 0;
  virtual std::uint32_t GetPriority(std::uint64_t computerID, UStringRef<UTF8> hash, std::uint32_t status) = 0;
};

// "SkeinTracker" in the relay's storage folder (MissingRegistrySetting when
// the storage path setting is empty).
FileLocation TrackerDatabaseFolder();

class RelayFileTrackerAccessor : public ClientsFileTrackerAccessor {
 public:
  static constexpr std::uint32_t SchemaVersion = 3;
  // A computer keeps at most this many rows; a write past it drops the
  // computer's rows written longest ago.
  static constexpr std::uint32_t MaximumRowsPerComputer = 16384;

  // Creates or migrates "ClientsFileTracker.db" in the folder (made when
  // missing). Never throws: a failure is logged at "critical" and every
  // later operation then fails and logs.
  RelayFileTrackerAccessor(ClientRegistrationList& registrations, const FileLocation& folder,
                           SkeinClock clock = SystemSkeinClock(),
                           std::uint32_t rowsPerComputer = MaximumRowsPerComputer);
  ~RelayFileTrackerAccessor() override;
  RelayFileTrackerAccessor(const RelayFileTrackerAccessor&) = delete;
  RelayFileTrackerAccessor& operator=(const RelayFileTrackerAccessor&) = delete;

  const FileLocation& DatabaseFile() const { return file_; }

  // Deletes the rows of computers the registration list no longer holds and
  // every TIMEDOUT row in one exclusive transaction, then compacts the file.
  // Does nothing when the file does not exist.
  void CleanupTrackerDB() override;
  std::vector<SkeinClientInfo> GetPeersRequestingFile(UStringRef<UTF8> hash, const IPSubnet& subnet) override;
  std::vector<FileRequestRecord> GetFileRequests(UStringRef<UTF8> hash, const IPSubnet& subnet) override;
  void InsertCachedFiles(std::uint64_t computerID, std::uint32_t priority,
                         const std::vector<CopiedUString<UTF8>>& hashes) override;
  void DeleteCachedFiles(std::uint64_t computerID, const std::vector<CopiedUString<UTF8>>& hashes) override;
  void DeleteFileRequest(std::uint64_t computerID, UStringRef<UTF8> hash) override;
  void DeletePassiveClientRequests(UStringRef<UTF8> hash) override;
  bool HasPassiveClientDownload(UStringRef<UTF8> hash) override;
  void DeletePassiveClientDownloads(UStringRef<UTF8> hash) override;
  bool IsRequestNewOrDownloaded(std::uint64_t computerID, UStringRef<UTF8> hash) override;
  bool HasRequestInStatus(std::uint64_t computerID, UStringRef<UTF8> hash, std::uint32_t status) override;
  void SetFileStatus(std::uint64_t computerID, std::uint32_t priority, UStringRef<UTF8> hash, std::int32_t version,
                     const ManyVersion& manyVersion, std::uint32_t status) override;
  void UpdateFileStatusIfCurrent(std::uint64_t computerID, UStringRef<UTF8> hash, std::uint32_t expected,
                                 std::uint32_t status) override;
  std::uint32_t GetPriority(std::uint64_t computerID, UStringRef<UTF8> hash, std::uint32_t status) override;

 private:
  // A statement of the connection prepared once and lent to one request at
  // a time: preparing took a fifth of an ask's instructions. Handed back
  // when the borrower ends; kept unless MaxIdleStatements of its text wait
  // already or it ended with an exception.
  class LentStatement {
   public:
    LentStatement(RelayFileTrackerAccessor& owner, const char* sql);
    ~LentStatement();
    LentStatement(const LentStatement&) = delete;
    LentStatement& operator=(const LentStatement&) = delete;
    const SQLite::StatementHandle& Handle() const { return handle_; }
    sqlite3_stmt* Get() const { return handle_.Get(); }

   private:
    RelayFileTrackerAccessor& owner_;
    const char* sql_;
    int exceptions_;
    SQLite::StatementHandle handle_;
  };
  static constexpr std::size_t MaxIdleStatements = 16;

  void InitializeDatabase(const FileLocation& folder);
  // Whether the computer's subnet (persistent first) equals the given one.
  bool InSubnet(std::uint64_t computerID, const IPSubnet& subnet);
  bool Exists(const char* sql, const std::function<void(sqlite3_stmt*)>& bind);
  void Run(const char* sql, const std::function<void(sqlite3_stmt*)>& bind);
  std::int64_t NowSeconds() const { return clock_() / 1000000; }
  // Drops the computer's oldest rows past rowsPerComputer_.
  void KeepNewestRows(std::uint64_t computerID);

  ClientRegistrationList& registrations_;
  SkeinClock clock_;
  std::uint32_t rowsPerComputer_;
  FileLocation file_;
  SQLite::DatabaseHandle connection_;
  // Idle prepared statements by their text (a fixed set of texts), each
  // list at most MaxIdleStatements long; finalized before the connection
  // closes.
  std::mutex idleLock_;
  std::map<std::string, std::vector<SQLite::StatementHandle>, std::less<>> idle_;  // idleLock_
};
