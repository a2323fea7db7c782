#pragma once
// SkeinTracker: one peer-sharing exchange from the message read to the
// answer chosen, without the HTTP around it (SkeinTrackerPlugIn adds that).
//
// An Ask for a file or site version that no client of the asker's subnet
// holds starts an eligibility phase; asks during the phase join it; after it
// the elected client is told to download from the relay and the others that
// the download is in progress, until a client reports the file available and
// the waiting clients are notified to fetch it from the peers. A site ask
// whose version the relay has already gathered is answered at once.
//
//   SkeinTracker tracker(requests, notifier, gatheredSites);
//   SkeinExchange exchange{body, /*site form*/ false, clientAddress, isBound};
//   SkeinOutcome outcome = tracker.ProcessMessage(exchange);
//   outcome.status, outcome.statusText, outcome.answer
//
// Every request runs on its own thread; the tracker keeps no per-request
// state, and its stores and phase tables carry their own locks.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/net/IPAddress.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/text/UString.h"
#include "peershare/FileTrackerDatabase.h"
#include "peershare/SkeinEligibilityHandler.h"
#include "peershare/messages/SkeinMessage.h"
#include "peershare/SkeinRequestInfo.h"

class SkeinNotifier;
class SkeinRequestManager;

// The relay's gathered copy of the site whose URL's SHA-1 hex equals the
// hash: its version and many-part version. Throws (NoSiteMatchesHash) when
// no gathered site matches.
using GatheredSiteLookup = std::function<std::pair<std::uint32_t, ManyVersion>(UStringRef<UTF8> hash)>;

struct SkeinTrackerOptions {
  // Wall clock for the age of tracker rows.
  SkeinClock now = SystemSkeinClock();
  SkeinEligibilityHandler::MonotonicClock phaseClock = SkeinEligibilityHandler::SteadyClock();
  SkeinEligibilityHandler::PhaseLength phaseLength = SkeinEligibilityHandler::PhaseLengthSetting;
  // Without it phases end only through EndDuePhases.
  bool phaseThread = true;
  // _VLTRelay_Skein_FileNewTimeoutSecs (600, at least 30) and
  // _VLTRelay_Skein_FileDownloadedTimeoutSecs (300, at least 30).
  std::function<std::uint32_t()> newTimeout;
  std::function<std::uint32_t()> downloadedTimeout;
};

// One POSTed message and what is known of its connection.
struct SkeinExchange {
  ByteRange body;
  // The body is in the site form (path "site-request-tracker").
  bool siteForm = false;
  // The connection's peer address.
  IPAddress clientAddress;
  // Whether the computer ID is the one bound to the connection (its verified
  // client certificate, or its registered address).
  std::function<bool(std::uint64_t computerID)> isBoundComputer;
};

struct SkeinOutcome {
  std::uint32_t status = 200;
  CopiedUString<UTF8> statusText = CopiedUString<UTF8>(MakeRef("OK"));
  SkeinMessagePayload answer{SkeinPayloadType::DownloadFile};
};

class SkeinTracker {
 public:
  SkeinTracker(SkeinRequestManager& requests, SkeinNotifier& notifier, GatheredSiteLookup gatheredSites,
               SkeinTrackerOptions options = SkeinTrackerOptions());
  ~SkeinTracker();
  SkeinTracker(const SkeinTracker&) = delete;
  SkeinTracker& operator=(const SkeinTracker&) = delete;

  SkeinOutcome ProcessMessage(const SkeinExchange& exchange);
  SkeinEligibilityHandler& Phases() { return phases_; }

 private:
  bool DeserializeMessage(const SkeinExchange& exchange, SkeinMessagePayload& request, SkeinOutcome& outcome);
  static bool ValidateMessage(const SkeinMessagePayload& request, SkeinOutcome& outcome);
  void HandleAsk(const SkeinMessagePayload& request, const SkeinExchange& exchange, SkeinOutcome& outcome);
  void RegisterPeerCache(const SkeinMessagePayload& request, SkeinOutcome& outcome);
  void HandleFileNotAvailable(const SkeinMessagePayload& request);
  void StartEligibilityPhase(const SkeinMessagePayload& request, const SkeinExchange& exchange,
                             const SkeinRequestInfo& info);
  void NotifyWaitingClients(const std::vector<SkeinClientInfo>& clients, const SkeinRequestInfo& info);
  void ProcessFileRequests(const SkeinMessagePayload& ask, const SkeinExchange& exchange,
                           const SkeinRequestInfo& info, const std::vector<FileRequestRecord>& rows,
                           SkeinMessagePayload& answer, bool& store);

  SkeinRequestManager& requests_;
  SkeinNotifier& notifier_;
  GatheredSiteLookup gatheredSites_;
  SkeinTrackerOptions options_;
  SkeinEligibilityHandler phases_;
};

// The client entry of an asker: its id, the connection's address as text, its
// priority and site versions.
SkeinClientInfo AskerEntry(const SkeinMessagePayload& ask, const IPAddress& clientAddress);
