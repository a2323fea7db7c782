#pragma once
// The registry and dispatcher of download plug-ins: external programs that
// fetch the files of URL schemes the relay cannot fetch itself.
//
// Plug-ins are registered per scheme (exact, case-sensitive) in the SQLite
// database "DownloadPlugins.db". During one pass the service download manager
// routes the downloads of registered schemes here (HasPluginForURL,
// AddDownloadToBatch) and ends with StartPluginsForBatch, which runs one
// program per scheme over that pass's batch. The programs report through
// "plugin_*" JSON files in the inbox directory; the gather thread's pass runs
// RunInboxPass (mark ended plug-ins, read and delete every message, fail the
// downloads of plug-ins that ended without reporting them).
//
//   DownloadPluginManager plugins(databaseFile, inbox, outcomes);
//   if (plugins.HasPluginForURL(url)) plugins.AddDownloadToBatch(target, destination);
//   plugins.StartPluginsForBatch();
//   ... each gather pass: plugins.RunInboxPass();
//   ... at stop: plugins.StopAllPlugins();
//
// Used by one thread at a time; no lock of its own.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "database/SQLite.h"
#include "downloads/upstream/DownloadPluginBatch.h"


// The interface a download attempt needs: whether a URL goes to a plug-in,
// and handing it over.
class DownloadPluginRouter {
 public:
  virtual ~DownloadPluginRouter() = default;
  virtual bool HasPluginForURL(UStringRef<UTF8> url) = 0;
  virtual void AddDownloadToBatch(const DownloadRequestTarget& target, const FileLocation& destination) = 0;
  virtual void StartPluginsForBatch() = 0;
};

// One inbox message. Kinds: "add" (protocol, location), "remove" (protocol),
// "status" (batch id, reports); anything else is unrecognized.
struct DownloadPluginMessage {
  CopiedUString<UTF8> kind;
  CopiedUString<UTF8> protocol;
  CopiedUString<UTF8> location;
  std::int64_t batchID = 0;
  std::vector<PluginStatusReport> reports;
};

// Reads a message from the file's bytes. InvalidJSON, NoSuchJSONValue,
// JSON type mismatches, and DownloadPluginException for a member that is
// null where the kind needs a value.
DownloadPluginMessage ParseDownloadPluginMessage(const std::uint8_t* begin, const std::uint8_t* end);

// Byte-wise order of protocol texts, a proper prefix first.
struct ProtocolLess {
  bool operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const;
};

class DownloadPluginManager : public DownloadPluginRouter {
 public:
  using Clock = std::int64_t (*)();

  // Opens (creating) the database and checks its schema version; every
  // failure escapes. `clock` (microseconds) times the grace of killed
  // plug-ins; MonotonicMicroseconds without one.
  DownloadPluginManager(const FileLocation& database, const FileLocation& inbox, DownloadPluginOutcomes& outcomes,
                        Clock clock = nullptr);
  ~DownloadPluginManager() override;
  DownloadPluginManager(const DownloadPluginManager&) = delete;
  DownloadPluginManager& operator=(const DownloadPluginManager&) = delete;

  bool HasPluginForURL(UStringRef<UTF8> url) override;
  std::optional<FileLocation> GetPluginForURL(UStringRef<UTF8> url);
  std::optional<FileLocation> GetPluginForProtocol(UStringRef<UTF8> protocol);
  // Refuses (DownloadPluginException) a program CheckPluginProgram refuses.
  void AddPlugin(UStringRef<UTF8> protocol, const FileLocation& program);
  void RemovePlugin(UStringRef<UTF8> protocol);
  void HandleStatusUpdate(std::int64_t batchID, const std::vector<PluginStatusReport>& reports);
  // Reads one inbox file (a regular file of the relay's user or root, not a
  // link) and applies it.
  void ReadInbox(const FileLocation& file);
  void AddDownloadToBatch(const DownloadRequestTarget& target, const FileLocation& destination) override;
  void StartPluginsForBatch() override;
  void MarkDeadPlugins();
  void SweepDeadPlugins();
  void StopAllPlugins();

  // The gather pass's share: MarkDeadPlugins, every "plugin_*" file of the
  // inbox read and deleted, SweepDeadPlugins; failures are logged.
  void RunInboxPass();

  std::size_t RunningBatchCount() const { return running_.size(); }
  std::size_t PendingBatchCount() const { return pending_.size(); }
  std::int64_t NextBatchID() const { return nextBatchID_; }
  // Killed plug-ins not yet reaped.
  std::size_t UnreapedCount() const { return killed_.size(); }

 private:
  void KillBatch(DownloadPluginBatch& batch);
  // Reaps killed plug-ins; one that ignores SIGTERM gets SIGKILL after a
  // grace period.
  void ReapKilled();

  struct Killed {
    pid_t process;
    std::int64_t at;
    bool forced;
  };

  FileLocation inbox_;
  DownloadPluginOutcomes& outcomes_;
  Clock clock_;
  SQLite::DatabaseHandle database_;
  std::map<CopiedUString<UTF8>, DownloadPluginBatch, ProtocolLess> pending_;
  std::map<std::int64_t, DownloadPluginBatch> running_;
  std::int64_t nextDownloadID_ = 0;
  std::int64_t nextBatchID_;
  std::vector<Killed> killed_;
};
