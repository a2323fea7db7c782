#include "peershare/SkeinTracker.h"

#include <exception>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "peershare/messages/ByteRangeReader.h"
#include "peershare/SkeinLogText.h"
#include "peershare/SkeinNotifier.h"
#include "peershare/SkeinRequestManager.h"
#include "settings/SettingsSections.h"

namespace {

std::uint32_t ReadTimeout(const char* name, std::uint32_t defaultValue) {
  std::uint32_t seconds = defaultValue;
  (void)ReadClientSettingNumber(MakeRef(name), seconds, 30, 4294967295u, defaultValue);
  return seconds;
}

void Refuse(SkeinOutcome& outcome, std::uint32_t status, const std::string& text) {
  outcome.status = status;
  outcome.statusText = CopiedUString<UTF8>(MakeRef(text));
}

}  // namespace

SkeinClientInfo AskerEntry(const SkeinMessagePayload& ask, const IPAddress& clientAddress) {
  SkeinClientInfo entry;
  entry.id = ask.computerID;
  entry.address = CopiedUString<UTF8>(clientAddress.ToText().Text());
  entry.priority = ask.priority;
  entry.siteVersion = ask.siteVersion;
  entry.siteManyVersion = ask.siteManyVersion;
  return entry;
}

SkeinTracker::SkeinTracker(SkeinRequestManager& requests, SkeinNotifier& notifier, GatheredSiteLookup gatheredSites,
                           SkeinTrackerOptions options)
    : requests_(requests),
      notifier_(notifier),
      gatheredSites_(std::move(gatheredSites)),
      options_(std::move(options)),
      phases_(notifier, options_.phaseClock, options_.phaseLength, options_.phaseThread,
              [this] { return options_.downloadedTimeout(); }) {
  if (!options_.newTimeout) options_.newTimeout = [] { return ReadTimeout("_VLTRelay_Skein_FileNewTimeoutSecs", 600); };
  if (!options_.downloadedTimeout) {
    options_.downloadedTimeout = [] { return ReadTimeout("_VLTRelay_Skein_FileDownloadedTimeoutSecs", 300); };
  }
}

SkeinTracker::~SkeinTracker() = default;

SkeinOutcome SkeinTracker::ProcessMessage(const SkeinExchange& exchange) {
  SkeinOutcome outcome;
  SkeinMessagePayload request;
  if (!DeserializeMessage(exchange, request, outcome)) return outcome;
  if (IsLogCategoryEnabled("debug")) LogLine("debug", "Received: " + SkeinLogText(FormatSkeinMessage(request).Ref()));
  outcome.answer = SkeinMessagePayload(request.payloadType);
  if (!ValidateMessage(request, outcome)) return outcome;
  // Only the computer bound to the connection may speak for itself: no client
  // creates, deletes or wins rows under another's computer ID.
  const bool speaks = request.type == SkeinMessageCode::Ask || request.type == SkeinMessageCode::FileAvailable ||
                      request.type == SkeinMessageCode::FileNotAvailable;
  if (speaks && (!exchange.isBoundComputer || !exchange.isBoundComputer(request.computerID))) {
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "Skein: computer " + std::to_string(request.computerID) + " is not the computer of client " +
                         std::string(AsStringView(exchange.clientAddress.ToText().Text())));
    Refuse(outcome, 403, "Computer ID does not match the connection");
    return outcome;
  }
  switch (request.type) {
    case SkeinMessageCode::Ask: HandleAsk(request, exchange, outcome); break;
    case SkeinMessageCode::FileAvailable: RegisterPeerCache(request, outcome); break;
    case SkeinMessageCode::FileNotAvailable: HandleFileNotAvailable(request); break;
    default: break;
  }
  return outcome;
}

bool SkeinTracker::DeserializeMessage(const SkeinExchange& exchange, SkeinMessagePayload& request,
                                      SkeinOutcome& outcome) {
  ByteRangeReader reader(exchange.body);
  try {
    DeserializeSkeinMessage(reader, request, exchange.siteForm);
    return true;
  } catch (const DebuggableException&) {
    const std::string what(AsStringView(CurrentExceptionMessage().Ref()));
    LogLine("critical", "Exception caught: \"" + what + "\"");
    Refuse(outcome, 400, "Error deserializing payload: " + what);
  } catch (const std::exception& e) {
    LogLine("critical", std::string("Generic exception caught: \"") + e.what() + "\"");
    Refuse(outcome, 400, std::string("Error deserializing payload: ") + e.what());
  } catch (...) {
    LogLine("critical", "Unknown exception caught");
    Refuse(outcome, 400, "Error deserializing payload");
  }
  return false;
}

bool SkeinTracker::ValidateMessage(const SkeinMessagePayload& request, SkeinOutcome& outcome) {
  if (!request.valid) {
    Refuse(outcome, 400, "Invalid payload");
    return false;
  }
  if (request.type == SkeinMessageCode::Unset) {
    Refuse(outcome, 400, "Invalid type parameter");
    return false;
  }
  if (!request.hash.Ref().IsEmpty()) return true;
  if ((request.type == SkeinMessageCode::FileAvailable || request.type == SkeinMessageCode::FileNotAvailable) &&
      !request.fileHashes.empty()) {
    return true;
  }
  Refuse(outcome, 400, "Missing hash parameter");
  return false;
}

void SkeinTracker::HandleAsk(const SkeinMessagePayload& request, const SkeinExchange& exchange,
                             SkeinOutcome& outcome) {
  if (request.payloadType == SkeinPayloadType::GatherSite) {
    try {
      const auto [version, manyVersion] = gatheredSites_(request.hash.Ref());
      if (request.IsSiteVersionAtLeast(static_cast<std::int32_t>(version), manyVersion)) {
        if (IsLogCategoryEnabled("debug")) LogLine("debug", "Version " + std::to_string(request.siteVersion) + " of Site " +
                             SkeinLogText(request.hash.Ref()) + " already gathered");
        outcome.statusText = CopiedUString<UTF8>(MakeRef("Site already gathered"));
        outcome.answer = MakeSiteVersionAtRelayMessage(request.hash.Ref());
        return;
      }
    } catch (...) {
      LogLine("critical", "Exception caught: unable to find the site");
      Refuse(outcome, 400, "Error unable to find the site");
      return;
    }
  }
  const std::optional<IPSubnet> subnet = requests_.FindClientSubnet(request.computerID);
  if (!subnet) {
    Refuse(outcome, 500, "Cannot retrieve peer subnet");
    return;
  }
  const SkeinRequestInfo info(request, *subnet);
  const std::vector<FileRequestRecord> rows = requests_.GetFileRequests(request.hash.Ref(), *subnet);
  bool store = true;
  if (rows.empty()) {
    // No row of the key remains: what an earlier phase decided is over.
    phases_.RemoveWinner(info);
    StartEligibilityPhase(request, exchange, info);
  } else {
    ProcessFileRequests(request, exchange, info, rows, outcome.answer, store);
  }
  if (store) {
    requests_.SetFileRequested(request.computerID, request.priority, request.hash.Ref(), request.siteVersion,
                               request.siteManyVersion);
  }
}

void SkeinTracker::RegisterPeerCache(const SkeinMessagePayload& request, SkeinOutcome& outcome) {
  if (!request.fileHashes.empty()) {
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "Registering PeerCache info.");
    requests_.InsertCachedFiles(request.computerID, request.priority, request.fileHashes);
    return;
  }
  const std::optional<IPSubnet> subnet = requests_.FindClientSubnet(request.computerID);
  if (!subnet) {
    Refuse(outcome, 500, "Cannot retrieve peer subnet");
    return;
  }
  requests_.SetFileAvailable(request.computerID, request.priority, request.hash.Ref(), request.siteVersion,
                             request.siteManyVersion);
  const SkeinRequestInfo info(request, *subnet);
  if (phases_.IsWinner(info, request.computerID)) phases_.RemoveWinner(info);
  const std::vector<SkeinClientInfo> waiting = requests_.GetPeersRequestingFile(request.hash.Ref(), *subnet);
  if (!waiting.empty()) {
    NotifyWaitingClients(waiting, info);
    requests_.DeletePassiveClientRequests(request.hash.Ref());
  }
}

void SkeinTracker::HandleFileNotAvailable(const SkeinMessagePayload& request) {
  if (!request.fileHashes.empty()) {
    requests_.DeleteCachedFiles(request.computerID, request.fileHashes);
    return;
  }
  requests_.DeleteFileRequest(request.computerID, request.hash.Ref());
  if (requests_.HasPassiveClientDownload(request.hash.Ref())) requests_.DeletePassiveClientDownloads(request.hash.Ref());
}

void SkeinTracker::StartEligibilityPhase(const SkeinMessagePayload& request, const SkeinExchange& exchange,
                                         const SkeinRequestInfo& info) {
  phases_.StartEligibilityTimer(info);
  phases_.AddEligibleClient(info, AskerEntry(request, exchange.clientAddress));
}

void SkeinTracker::NotifyWaitingClients(const std::vector<SkeinClientInfo>& clients, const SkeinRequestInfo& info) {
  for (const SkeinClientInfo& c : clients) {
    if (info.kind == SkeinRequestInfo::SiteKind) {
      notifier_.NotifySkeinSite(c.id, info.hash.Ref());
    } else {
      notifier_.NotifySkeinFile(c.id, info.hash.Ref());
    }
  }
}
