// The answer to an ask when the tracker already holds rows of the hash in the
// asker's subnet: tidy the rows (time-outs, failures, unusable holders),
// collect the peers that can serve the file, then join the running phase,
// name the peers, send the asker to the relay, tell it to wait, or start a
// new phase.
#include <string>

#include "foundation/errors/LogSeam.h"
#include "peershare/SkeinLogText.h"
#include "peershare/SkeinRequestManager.h"
#include "peershare/SkeinTracker.h"

namespace {

bool IsUsable(const IPAddress& address) {
  if (!address.IsValid()) return false;
  const std::uint8_t* bytes = address.Bytes();
  const int first = address.IsIPv6() ? 0 : 12;
  for (int i = first; i < 16; ++i) {
    if (bytes[i] != 0) return true;
  }
  return false;
}

// The row's age in whole seconds, cut to 32 bits as the clients' own
// time-outs are: a row stamped in the future reads as very old.
bool TimedOut(std::int64_t nowSeconds, const FileRequestRecord& row, std::uint32_t timeout) {
  // With a timeout of 60, an age of 60 is still in time and 61 is not. A row stamped one second
  // ahead gives -1, which becomes 4294967295.
  const auto elapsed = static_cast<std::uint32_t>(static_cast<std::uint64_t>(nowSeconds - row.LastUpdate));
  return elapsed > timeout;
}

std::string N(std::uint64_t n) { return std::to_string(n); }

}  // namespace

// The answer is written only in the branches that name peers, the relay or a download in progress;
// when the asker joins or starts a phase it keeps the value the caller passed in. The store flag
// is only ever cleared, for a passive asker that is given peers. The rows are a snapshot:
// deletions and status changes below go to the database and not to this vector.
void SkeinTracker::ProcessFileRequests(const SkeinMessagePayload& ask, const SkeinExchange& exchange,
                                       const SkeinRequestInfo& info, const std::vector<FileRequestRecord>& rows,
                                       SkeinMessagePayload& answer, bool& store) {
  const bool site = ask.payloadType == SkeinPayloadType::GatherSite;
  const SkeinPayloadType form = site ? SkeinPayloadType::GatherSite : SkeinPayloadType::DownloadFile;
  const std::string hash = SkeinLogText(ask.hash.Ref());
  const UStringRef<UTF8> hashRef = ask.hash.Ref();
  if (IsLogCategoryEnabled("debug")) LogLine("debug", std::string("Skein: Processing existing file requests for ") + (site ? "site " : "file ") + hash +
                       " from client " + N(ask.computerID) + " with priority " + N(ask.priority) + ", found " +
                       N(rows.size()) + " existing request(s)");

  // This return comes before the rows are looked at, so time-outs and failures are left to an ask
  // that arrives after the phase.
  if (phases_.IsEligibilityPhaseOngoing(info)) {
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Eligibility phase is ongoing for " + hash + ", adding client " + N(ask.computerID) +
                         " to eligible clients list");
    phases_.AddEligibleClient(info, AskerEntry(ask, exchange.clientAddress));
    return;
  }

  const std::uint32_t newTimeout = options_.newTimeout();
  const std::uint32_t downloadedTimeout = options_.downloadedTimeout();
  const std::int64_t now = options_.now() / 1000000;
  std::vector<SkeinClientInfo> peers;
  bool askerTimedOut = false;
  for (const FileRequestRecord& row : rows) {
    const std::uint64_t id = row.ComputerID;
    switch (row.DownloadStatus) {
      case TrackerDownloadStatus::TIMEDOUT:
        if (id == ask.computerID) {
          askerTimedOut = true;
          if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Request from " + N(ask.computerID) +
                               (site ? " for site " + hash + " version " + std::to_string(ask.siteVersion)
                                     : " for file " + hash) +
                               " is a timed out request");
        }
        break;
      case TrackerDownloadStatus::FAILED:
        if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Found DownloadFailed status for file " + hash + " from client " + N(id) +
                             ", deleting file request");
        // While a failed winner's outcome stayed, other askers would be told to wait for it. Once
        // it is removed, HasNoWinnerInfo is true below and this same ask can start a new phase.
        if (phases_.IsWinner(info, id)) {
          if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Removing winner client " + N(id) + " due to download failure");
          phases_.RemoveWinner(info);
        }
        requests_.DeleteFileRequest(id, hashRef);
        break;
      case TrackerDownloadStatus::AVAILABLE: {
        const IPAddress holder = requests_.GetClientAddress(id);
        if (!IsUsable(holder) || row.Priority == 0) {
          if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Removing unusable FileAvailable entry for client " + N(id) +
                               " (invalid IP or zero priority) for file " + hash);
          requests_.DeleteFileRequest(id, hashRef);
          if (phases_.IsWinner(info, id)) phases_.RemoveWinner(info);
        } else if (site && ask.siteVersion >= 0 && row.Version <= ask.siteVersion) {
          // The peer holds no newer version than the asker's.
        } else {
          // When the asker holds site version 5, rows of version 5 or lower are passed over but
          // kept, and a row of version 6 gets here. A negative asker version accepts every row,
          // and for a file no versions are compared.
          if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Adding FileAvailable client " + N(id) + " with priority " + N(row.Priority) +
                               " and site version " + std::to_string(row.Version) + " for file " + hash);
          SkeinClientInfo& peer = peers.emplace_back();
          peer.id = id;
          peer.address = CopiedUString<UTF8>(holder.ToText().Text());
          peer.priority = row.Priority;
          peer.siteVersion = row.Version;
          peer.siteManyVersion = row.ManyVersion;
        }
        break;
      }
      case TrackerDownloadStatus::DOWNLOADED:
        // A downloaded row does not make its client a peer; only AVAILABLE does. Rows of priority
        // 0 are left alone here whatever their age.
        if (row.Priority != 0 && TimedOut(now, row, downloadedTimeout)) {
          if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Download timeout _VLTRelay_Skein_FileDownloadedTimeoutSecs exceeded for file " +
                               hash + " in status DOWNLOADED on client " + N(id) +
                               ". Removing the download record from the database.");
          requests_.DeleteFileRequest(id, hashRef);
          if (phases_.IsWinner(info, id)) phases_.RemoveWinner(info);
        }
        break;
      case TrackerDownloadStatus::NEW:
        if (TimedOut(now, row, newTimeout)) {
          if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Download timeout _VLTRelay_Skein_FileNewTimeoutSecs exceeded for file " + hash +
                               " in status NEW on client " + N(id));
          // The asker's own overdue row is only remembered. If the asker is the recorded winner,
          // its outcome stays and, with no peers found, the IsWinner branch below sends it to the
          // relay again.
          if (id == ask.computerID) {
            askerTimedOut = true;
          } else {
            // Another client's overdue row costs it the win, so the askers waiting for it are no
            // longer held back.
            if (phases_.IsWinner(info, id)) phases_.RemoveWinner(info);
            requests_.SetFileTimedOut(id, row.Priority, hashRef, ask.siteVersion, ask.siteManyVersion);
          }
        }
        break;
      default:
        // Other states, such as DOWNLOADING, leave the row as it is and add no peer.
        break;
    }
  }

  if (!peers.empty()) {
    // Peers come before every other answer, even for an asker that timed out or is the recorded
    // winner.
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Responding with FileAvailable (U-FAV-4) for " + hash + ", " + N(peers.size()) +
                         " client(s) have the file");
    if (ask.priority == 0) store = false;
    answer = MakeFileAvailableMessage(form, 0, hashRef, 0, peers, ask.siteVersion, ask.siteManyVersion);
  } else if (phases_.HasNoWinnerInfo(info)) {
    // Reached when no outcome was recorded, when it has expired or when the loop above has just
    // removed it.
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: No winner info for " + hash + ", deleting passive client requests");
    requests_.DeletePassiveClientRequests(hashRef);
    if (askerTimedOut) {
      if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Requester timed out, responding with DownloadFromRelay for " + hash);
      answer = MakeDownloadFromRelayMessage(form, hashRef);
    } else {
      if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Starting new eligibility phase for " + hash);
      StartEligibilityPhase(ask, exchange, info);
    }
  } else if (phases_.AreAllEligibleClientsPassive(info)) {
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: All eligible clients are passive for " + hash);
    // A new phase is started only for an asker that could win it: alone in the list, a client of
    // priority 0 would just lead to another all-passive outcome.
    if (ask.priority != 0 && !askerTimedOut) {
      if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Request from non-passive client, starting new eligibility phase");
      phases_.RemoveWinner(info);
      requests_.DeletePassiveClientRequests(hashRef);
      StartEligibilityPhase(ask, exchange, info);
    } else {
      if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Request from passive/timedout client, responding with DownloadFromRelay (U-DFR-2)");
      answer = MakeDownloadFromRelayMessage(form, hashRef);
    }
  } else if (phases_.IsWinner(info, ask.computerID)) {
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Client " + N(ask.computerID) +
                         " is the winner, responding with DownloadFromRelay (U-DFR-2) for " + hash);
    answer = MakeDownloadFromRelayMessage(form, hashRef);
  } else {
    // An outcome with another winner exists. The wait ends at a later ask, once a usable peer is
    // found or that outcome has been removed or has expired.
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: Client " + N(ask.computerID) +
                         " is not the winner, responding with DownloadInProgress (U-DIP-3) for " + hash);
    answer = MakeDownloadInProgressMessage(form, hashRef);
  }
}
