#pragma once
// SkeinRequestManager: the tracker's one door to its two stores, the tracker
// database and the registration list. It fixes which download status each
// event writes and answers where a computer is (its subnet, its address).
//
//   SkeinRequestManager requests(registrations, tracker);
//   requests.SetFileRequested(id, 5, hash, -1, ManyVersion());   // row NEW
//   requests.OnFileDownloadStarted(served);                       // NEW -> DOWNLOADING
//
// It owns neither store and takes no lock: both guard themselves. The
// served-file operations change a row only while it is in the status the
// event expects, so they never undo a change the tracker made meanwhile.
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/net/IPAddress.h"
#include "foundation/net/IPSubnet.h"
#include "http/server/HTTPResponseSender.h"
#include "peershare/FileTrackerDatabase.h"

class ClientRegistrationList;

class SkeinRequestManager {
 public:
  SkeinRequestManager(ClientRegistrationList& registrations, ClientsFileTrackerAccessor& tracker);

  ClientRegistrationList& Registrations() { return registrations_; }

  std::vector<FileRequestRecord> GetFileRequests(UStringRef<UTF8> hash, const IPSubnet& subnet);
  std::vector<SkeinClientInfo> GetPeersRequestingFile(UStringRef<UTF8> hash, const IPSubnet& subnet);
  void InsertCachedFiles(std::uint64_t computerID, std::uint32_t priority,
                         const std::vector<CopiedUString<UTF8>>& hashes);
  void DeleteCachedFiles(std::uint64_t computerID, const std::vector<CopiedUString<UTF8>>& hashes);
  void SetFileRequested(std::uint64_t computerID, std::uint32_t priority, UStringRef<UTF8> hash,
                        std::int32_t version, const ManyVersion& manyVersion);
  void SetFileAvailable(std::uint64_t computerID, std::uint32_t priority, UStringRef<UTF8> hash,
                        std::int32_t version, const ManyVersion& manyVersion);
  void SetFileTimedOut(std::uint64_t computerID, std::uint32_t priority, UStringRef<UTF8> hash,
                       std::int32_t version, const ManyVersion& manyVersion);
  void DeleteFileRequest(std::uint64_t computerID, UStringRef<UTF8> hash);
  void DeletePassiveClientRequests(UStringRef<UTF8> hash);
  bool HasPassiveClientDownload(UStringRef<UTF8> hash);
  void DeletePassiveClientDownloads(UStringRef<UTF8> hash);

  // The persistent address when one is recorded, else the registered one;
  // 0.0.0.0 for a computer without a current registration.
  IPAddress GetClientAddress(std::uint64_t computerID);
  // The persistent subnet when one is recorded, else the registered one.
  std::optional<IPSubnet> FindClientSubnet(std::uint64_t computerID);

  // Served download files, by the receiving connection's address.
  void OnFileDownloadStarted(const ServedFileList& files);
  void OnFileDownloadCompleted(const ServedFileList& files);
  void OnFileDownloadFailed(const ServedFileList& files);

 private:
  void MoveServedRows(const ServedFileList& files, std::uint32_t expected, std::uint32_t status);

  ClientRegistrationList& registrations_;
  ClientsFileTrackerAccessor& tracker_;
};
