/*
 * Forwards the tracker's calls to the two stores and adds the little logic that spans them. The
 * SetFile methods differ only in the status they pass on. The served-file events share
 * MoveServedRows, which turns a connection's address into a computer id through the registrations
 * and then moves that computer's row from NEW to DOWNLOADING, and from there to DOWNLOADED or
 * FAILED.
 */
#include "peershare/SkeinRequestManager.h"

#include "registration/ClientRegistrationList.h"

SkeinRequestManager::SkeinRequestManager(ClientRegistrationList& registrations, ClientsFileTrackerAccessor& tracker)
    : registrations_(registrations), tracker_(tracker) {
  registrations_.AttachTracker();
}

std::vector<FileRequestRecord> SkeinRequestManager::GetFileRequests(UStringRef<UTF8> hash, const IPSubnet& subnet) {
  return tracker_.GetFileRequests(hash, subnet);
}

std::vector<SkeinClientInfo> SkeinRequestManager::GetPeersRequestingFile(UStringRef<UTF8> hash,
                                                                         const IPSubnet& subnet) {
  return tracker_.GetPeersRequestingFile(hash, subnet);
}

void SkeinRequestManager::InsertCachedFiles(std::uint64_t computerID, std::uint32_t priority,
                                            const std::vector<CopiedUString<UTF8>>& hashes) {
  tracker_.InsertCachedFiles(computerID, priority, hashes);
}

void SkeinRequestManager::DeleteCachedFiles(std::uint64_t computerID, const std::vector<CopiedUString<UTF8>>& hashes) {
  tracker_.DeleteCachedFiles(computerID, hashes);
}

void SkeinRequestManager::SetFileRequested(std::uint64_t computerID, std::uint32_t priority, UStringRef<UTF8> hash,
                                           std::int32_t version, const ManyVersion& manyVersion) {
  tracker_.SetFileStatus(computerID, priority, hash, version, manyVersion, TrackerDownloadStatus::NEW);
}

void SkeinRequestManager::SetFileAvailable(std::uint64_t computerID, std::uint32_t priority, UStringRef<UTF8> hash,
                                           std::int32_t version, const ManyVersion& manyVersion) {
  tracker_.SetFileStatus(computerID, priority, hash, version, manyVersion, TrackerDownloadStatus::AVAILABLE);
}

void SkeinRequestManager::SetFileTimedOut(std::uint64_t computerID, std::uint32_t priority, UStringRef<UTF8> hash,
                                          std::int32_t version, const ManyVersion& manyVersion) {
  tracker_.SetFileStatus(computerID, priority, hash, version, manyVersion, TrackerDownloadStatus::TIMEDOUT);
}

void SkeinRequestManager::DeleteFileRequest(std::uint64_t computerID, UStringRef<UTF8> hash) {
  tracker_.DeleteFileRequest(computerID, hash);
}

void SkeinRequestManager::DeletePassiveClientRequests(UStringRef<UTF8> hash) {
  tracker_.DeletePassiveClientRequests(hash);
}

bool SkeinRequestManager::HasPassiveClientDownload(UStringRef<UTF8> hash) {
  return tracker_.HasPassiveClientDownload(hash);
}

void SkeinRequestManager::DeletePassiveClientDownloads(UStringRef<UTF8> hash) {
  tracker_.DeletePassiveClientDownloads(hash);
}

IPAddress SkeinRequestManager::GetClientAddress(std::uint64_t computerID) {
  IPAddress address(MakeRef("0.0.0.0"));
  (void)registrations_.GetAddress(computerID, address, true);
  return address;
}

std::optional<IPSubnet> SkeinRequestManager::FindClientSubnet(std::uint64_t computerID) {
  std::optional<IPSubnet> reported;
  std::optional<IPSubnet> persistent;
  // An empty result has two causes: the lookup fails, or it succeeds with neither subnet filled
  // in.
  if (!registrations_.GetSubnets(computerID, reported, persistent)) return std::nullopt;
  return persistent ? persistent : reported;
}

void SkeinRequestManager::MoveServedRows(const ServedFileList& files, std::uint32_t expected, std::uint32_t status) {
  for (const ServedFileRecord& file : files) {
    const std::uint64_t computer = registrations_.FindComputerByPersistentAddress(file.client);
    // An id of 0 stands for no matching computer; that file is skipped and the rest of the list is
    // still handled.
    if (computer == 0) continue;
    // The expected status goes along with the update, so a late start event does not turn a row
    // that is already TIMEDOUT into DOWNLOADING.
    tracker_.UpdateFileStatusIfCurrent(computer, file.name.Ref(), expected, status);
  }
}

void SkeinRequestManager::OnFileDownloadStarted(const ServedFileList& files) {
  MoveServedRows(files, TrackerDownloadStatus::NEW, TrackerDownloadStatus::DOWNLOADING);
}

void SkeinRequestManager::OnFileDownloadCompleted(const ServedFileList& files) {
  // A completion counts only after a start: a row still in NEW is not moved to DOWNLOADED.
  MoveServedRows(files, TrackerDownloadStatus::DOWNLOADING, TrackerDownloadStatus::DOWNLOADED);
}

void SkeinRequestManager::OnFileDownloadFailed(const ServedFileList& files) {
  // The FAILED row is acted on by a later ask for the hash, when ProcessFileRequests deletes it
  // and removes the outcome if this client was the winner.
  MoveServedRows(files, TrackerDownloadStatus::DOWNLOADING, TrackerDownloadStatus::FAILED);
}
